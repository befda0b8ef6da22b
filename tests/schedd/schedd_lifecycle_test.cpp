// The step lifecycle in a real Kelda_schedd among test execution daemons (tests/peers/test_startd): status
// reports that complete, remove, reject and vacate steps; the reports to the negotiator stand-in; the owner's
// mail through the test mail program; the history file; the end of a job; the transactions of the central
// manager (MachineFailure, JobRemove) and of the execution daemons (JobStatus, HierarchicalStatus), spoken by
// the test as they would; and restarts of the job manager under running steps.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/model/AttributedList.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"
#include "tests/schedd/startd_cluster.h"

namespace {

using schedd_test::kNoAnswer;
using schedd_test::kWaitMs;
using schedd_test::machine_name;

constexpr long long kDispatchTime = 1700000000;

class ScheddLifecycle : public schedd_test::StartdCluster {
protected:
    // The job manager with the test mail program, job history and any further settings.
    std::string settings(const std::string& extra = "") {
        return "MAIL = " + std::string(TEST_MAILER) + " -t " + mail.path() +
               "\nACCT = A_ON\nHISTORY = " + history() + "\n" + extra;
    }
    void start(int machines, const std::string& extra = "") {
        addMachines(machines);
        writeConfiguration(settings(extra));
        startNegotiator();
        startSchedd(settings(extra));
    }
    std::string history() const { return cluster.dir.file("history"); }

    int mails() const {
        int n = 0;
        if (DIR* d = ::opendir(mail.path().c_str())) {
            while (struct dirent* e = ::readdir(d)) {
                n += e->d_name[0] != '.' ? 1 : 0;
            }
            ::closedir(d);
        }
        return n;
    }
    std::string allMail() const { return schedd_test::files_text(mail.path()); }
    // The number of job history records.
    int historyRecords() const {
        FileDesc* fd = FileDesc::open(history().c_str(), O_RDONLY);
        if (fd == nullptr) {
            return 0;
        }
        NetRecordStream s(fd);
        s.set_command(Step::UNLOCKED_ROUTE);
        s.decode();
        int n = 0;
        while (s.skiprecord()) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) {
                break;
            }
            kz_discard_received(e);
            ++n;
        }
        return n;
    }

    bool cmSaw(const std::string& text, int times = 1) {
        return harness::eventually([&] { return cmCount(text) >= times; }, kWaitMs);
    }
    bool startdSaw(int i, const std::string& text, int times = 1) {
        return harness::eventually([&] { return startdCount(i, text) >= times; }, kWaitMs);
    }

    // JobRemove (6) from the central manager.
    int jobRemove(const std::string& step, const std::string& user) {
        return speak("localhost", KIND_CENTRAL_MANAGER, 6, [&](NetRecordStream& s) {
            string id(step.c_str());
            string who(user.c_str());
            return s.route(id) && s.route(who);
        });
    }

    // Purge (71) from the control command with the hosts as its words; the answer. As root of this host, or
    // (as_nobody) from a child process running as the user nobody.
    int purge(const std::vector<std::string>& hosts, bool as_nobody = false) {
        auto send = [&] {
            frame_test::Client c;
            int answer = kNoAnswer;
            CtlParms parms(0);
            for (const std::string& h : hosts) {
                parms.words().insert(string(h.c_str()));
            }
            Element* e = &parms;
            if (c.connectTcp(cluster.streamPort, KIND_COMMAND) && c.begin(71, KIND_COMMAND, KIND_SCHEDD) &&
                c.stream().route(e) && c.send() && c.reply()) {
                c.stream().decode();
                if (!c.stream().route(answer)) {
                    answer = kNoAnswer;
                }
            }
            c.endTransmission();
            return answer;
        };
        if (!as_nobody) {
            return send();
        }
        int out[2];
        if (::pipe(out) != 0) {
            return kNoAnswer;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            int answer = kNoAnswer;
            if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
                answer = send();
            }
            ssize_t n = ::write(out[1], &answer, sizeof answer);
            ::_exit(n == sizeof answer ? 0 : 1);
        }
        ::close(out[1]);
        int answer = kNoAnswer;
        if (pid < 0 || ::read(out[0], &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) {
            answer = kNoAnswer;
        }
        ::close(out[0]);
        if (pid > 0) {
            ::waitpid(pid, nullptr, 0);
        }
        return answer;
    }

    harness::TempDir mail{"kelda-lifecycle-mail", 0755};
};

// The main road: a serial step whose machine reports starting, running and completed ends Completed: one
// history record, one completion mail, the completion (10) with the code at the negotiator, the order to
// remove the status files (17) at the execution daemon, and the job gone from the job queue and the spool.
TEST_F(ScheddLifecycle, SerialStepReportingTwoFourElevenCompletesAndItsJobEnds) {
    start(1);
    startStartd(0, {"--report=2,4,11", "--exit-status=768"});
    int number = 0;
    std::string job =
        submit(1, Step::SERIAL_JOB, &number, "", [](Step* s) { s->stepVars()->notification(4); });
    std::string step = job + ".0";
    ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
    EXPECT_TRUE(cmSaw("Step report 10 for step " + step + " dispatched at " + std::to_string(kDispatchTime) +
                      " from "))
        << cmLog() << cluster.log();
    EXPECT_NE(cmLog().find(step + " dispatched at " + std::to_string(kDispatchTime) + " from "),
              std::string::npos);
    EXPECT_NE(cmLog().find(", completion 768."), std::string::npos) << cmLog();
    EXPECT_TRUE(startdSaw(0, "job order step=" + step + " command=17"))
        << harness::read_file(startds[0]->log);
    EXPECT_TRUE(cluster.waitForLog("TERMINATE_JOB: Job " + job + " is terminating.")) << cluster.log();
    EXPECT_TRUE(harness::eventually([&] { return mails() == 1; }, kWaitMs));
    std::string text = allMail();
    EXPECT_NE(text.find("Keldane Job Step: " + step), std::string::npos) << text;
    EXPECT_NE(text.find("Completed at: "), std::string::npos) << text;
    EXPECT_EQ(historyRecords(), 1);

    char name[64];
    std::snprintf(name, sizeof name, "/job%06d.jcf", number);
    EXPECT_TRUE(
        harness::eventually([&] { return ::access((cluster.spool + name).c_str(), F_OK) != 0; }, kWaitMs));
    std::snprintf(name, sizeof name, "/job%06d.ickpt.0", number);
    EXPECT_NE(::access((cluster.spool + name).c_str(), F_OK), 0);
    cluster.schedd.kill();
    int state = -1;
    std::vector<std::pair<std::string, int>> machines;
    EXPECT_FALSE(storedStep(number, step, state, machines));
}

// A parallel step: the first machine's completion sends the complete order (89) to the others and the step
// waits in Complete Pending; the last machine's completion completes it.
TEST_F(ScheddLifecycle, ParallelStepCompletesAfterItsFirstMachineSendsTheCompleteOrders) {
    start(2);
    startStartd(0, {"--report=2", "--after-64=4"});
    startStartd(1, {"--report=2", "--on-order=89:11"});
    std::string step = submit(1, Step::PARALLEL_JOB) + ".0";
    ASSERT_EQ(jobStart(step, {0, 1}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("->Running(new)")) << cluster.log();
    // The first machine (the master task's) ends.
    EXPECT_EQ(jobStatus(0, step, kDispatchTime, Status::STATE_COMPLETED), 1);
    EXPECT_TRUE(cluster.waitForLog("->Complete Pending(new)")) << cluster.log();
    EXPECT_TRUE(startdSaw(1, "job order step=" + step + " command=89"))
        << harness::read_file(startds[1]->log);
    // The second machine ends as told by the complete order: the step is completed.
    EXPECT_TRUE(cluster.waitForLog("->Completed(new)")) << cluster.log();
    EXPECT_TRUE(cmSaw("Step report 10 for step " + step)) << cmLog();
    EXPECT_EQ(startdCount(0, "job order step=" + step + " command=89"), 0);
}

// JobStatus: a stale dispatch is refused; the number of networks is asked for until a positive one comes;
// HierarchicalStatus naming a machine of the step and one that is not applies the first and tells only the
// other to drop the step.
TEST_F(ScheddLifecycle, StatusReportsRefuseStaleDispatchesAskForNetworksAndDropUnknownMachines) {
    start(2);
    startStartd(0);
    startStartd(1);
    std::string step = submit(1) + ".0";
    ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
    ASSERT_TRUE(startdSaw(0, "start order step=" + step));

    EXPECT_EQ(jobStatus(0, step, kDispatchTime + 5, Status::STATE_STARTING), -1);
    EXPECT_TRUE(cluster.waitForLog("does not match the step dispatch time")) << cluster.log();
    // Not from a machine of the step.
    EXPECT_EQ(jobStatus(1, step, kDispatchTime, Status::STATE_STARTING), -1);
    // While the number of networks is not known, accepted reports are answered 99; a reply of 0 leaves it
    // unknown.
    EXPECT_EQ(jobStatus(0, step, 0, Status::STATE_PENDING, 0), 99);
    EXPECT_EQ(jobStatus(0, step, kDispatchTime, Status::STATE_PENDING, 2), 99);
    // The daemon takes the count after its answer has gone, on the connection's own thread: a later report
    // is answered 1 once it has (one asked again replies 0, which would not set it).
    EXPECT_TRUE(harness::eventually(
        [&] { return jobStatus(0, step, kDispatchTime, Status::STATE_PENDING, 0) == 1; }, kWaitMs))
        << cluster.log();

    // The tree report from the step's machine: its own status (starting) and one for machine 1.
    int answer = speak(machine_name(0), KIND_STARTD, 158, [&](NetRecordStream& s) {
        string id(step.c_str());
        int t = static_cast<int>(kDispatchTime);
        AttributedSet<KzMachine, Status> set;
        Step::MachineStatusList::cursor_t at = nullptr;
        for (int i = 0; i < 2; ++i) {
            Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(machine_name(i).c_str(), 1), "158");
            auto* a = new AttributedSet<KzMachine, Status>::AttributedAssociation(
                *dynamic_cast<KzMachine*>(m.get()));
            a->attribute->state(Status::STATE_STARTING);
            set.insert_last(a, at);
        }
        Element* e = &set;
        return s.route(id) && s.route(t) && s.route(e);
    });
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(cluster.waitForLog("->Starting(new)")) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("H_STATUS_UPDATE: " + step + " Cannot find status object for machine " +
                                   machine_name(1)))
        << cluster.log();
    EXPECT_TRUE(startdSaw(1, "job order step=" + step + " command=161"))
        << harness::read_file(startds[1]->log);
    EXPECT_EQ(startdCount(0, "command=161"), 0);
}

// MachineFailure for a running step with two of its three machines failed: answered 1, both statuses 14, the
// step vacated (a vacate order to the third machine). Killed before the vacate is carried out, the job
// manager applies the recorded failure again after its restart.
TEST_F(ScheddLifecycle, MachineFailureVacatesTheStepAndARestartAppliesItAgain) {
    start(3);
    for (int i = 0; i < 3; ++i) {
        startStartd(i, {"--report=2,4"});
    }
    int number = 0;
    std::string step =
        submit(1, Step::SERIAL_JOB, &number, "",
               [](Step* s) { s->stepVars()->flags(s->stepVars()->flags() | StepVars::RESTARTABLE); }) +
        ".0";
    ASSERT_EQ(jobStart(step, {0, 1, 2}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("->Running(new)")) << cluster.log();
    int answer = speak("localhost", KIND_CENTRAL_MANAGER, 2, [&](NetRecordStream& s) {
        Element* id = Element::allocate_string(string(step.c_str()));
        Vector<string> names(0, 5);
        names.insert(string(machine_name(0).c_str()));
        names.insert(string(machine_name(1).c_str()));
        Element* list = Element::allocate_array(names);
        bool ok = s.route(id) && s.route(list);
        id->deallocate();
        list->deallocate();
        return ok;
    });
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(cluster.waitForLog("->Vacate Pending(new)")) << cluster.log();
    EXPECT_TRUE(startdSaw(2, "job order step=" + step + " command=56"))
        << harness::read_file(startds[2]->log);
    EXPECT_EQ(startdCount(0, "command=56"), 0);

    // The third machine never answers the vacate: the job manager dies first.
    cluster.schedd.kill();
    int state = -1;
    std::vector<std::pair<std::string, int>> machines;
    ASSERT_TRUE(storedStep(number, step, state, machines));
    EXPECT_EQ(state, Step::STATE_RUNNING);
    ASSERT_EQ(machines.size(), 3u);
    EXPECT_EQ(machines[0].second, Status::STATE_VACATED);
    EXPECT_EQ(machines[1].second, Status::STATE_VACATED);
    ::truncate(cluster.logFile.c_str(), 0);
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("successfully started to perform jobStatusCommand.")) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("->Vacate Pending(new)")) << cluster.log();
    EXPECT_TRUE(startdSaw(2, "job order step=" + step + " command=56", 2))
        << harness::read_file(startds[2]->log);
}

// Purge (71) of two machines and one the job manager does not know: every step active on a purged machine
// gets a vacate order (56) on each of its machines. The execution daemon that refuses it (-1) has its step
// rejected on that machine and back in the queue; the one that is gone is tried again three times and then
// given up, and its step is back in the queue too. A purge from a user who is not an administrator is
// answered 1 as well and changes nothing.
TEST_F(ScheddLifecycle, PurgeVacatesTheMachinesStepsARefusalRejectsAndAnUnreachableMachineIsForcedIdle) {
    KELDA_REQUIRE_ROOT("one purge comes from the user nobody, a child process that gives up root");
    start(2);
    startStartd(0, {"--report=2,4", "--answer-56=-1"});
    startStartd(1, {"--report=2,4"});
    std::string job = submit(2, Step::SERIAL_JOB, nullptr, "", [](Step* s) {
        s->stepVars()->flags(s->stepVars()->flags() | StepVars::RESTARTABLE);
    });
    std::string refused = job + ".0";
    std::string lost = job + ".1";
    ASSERT_EQ(jobStart(refused, {0}), 1) << cluster.log();
    ASSERT_EQ(jobStart(lost, {1}), 1) << cluster.log();
    const std::string running = ": state change Pending(old)->Starting(cur)->Running(new)";
    ASSERT_TRUE(cluster.waitForLog("KZ: Step " + refused + running)) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("KZ: Step " + lost + running)) << cluster.log();
    startds[1]->process.kill();

    EXPECT_EQ(purge({machine_name(0), machine_name(1)}, true), 1);
    EXPECT_TRUE(cluster.waitForLog("PURGE: Only KZ admin is permitted to issue control commands."))
        << cluster.log();
    EXPECT_EQ(cluster.occurrences("PURGE: Purging machine"), 0);

    EXPECT_EQ(purge({machine_name(0), "nosuch.example", machine_name(1)}), 1);
    EXPECT_TRUE(cluster.waitForLog("PURGE: Machine nosuch.example not known. Purge complete."))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("PURGE: All transactions to machine " + machine_name(1) + " are purged."))
        << cluster.log();

    // The refusal: the step is rejected on machine 0 and idle again.
    EXPECT_TRUE(startdSaw(0, "transaction 56 step=" + refused + " answer=-1"))
        << harness::read_file(startds[0]->log);
    EXPECT_TRUE(
        cluster.waitForLog("KZ: Step " + refused + ": state change Starting(old)->Running(cur)->Idle(new)"))
        << cluster.log();
    EXPECT_TRUE(cmSaw("Step report 11 for step " + refused)) << cmLog();

    // The unreachable machine: three retries, then given up, and the step idle again.
    const std::string retry =
        "VACATE_FRGN_JOB: Step " + lost + " retrying vacate request to " + machine_name(1);
    EXPECT_TRUE(harness::eventually(
        [&] {
            return cluster.occurrences("VACATE_FRGN_JOB: Step " + lost + " cannot contact Startd on " +
                                       machine_name(1) + ". Purging vacate request.") == 1;
        },
        4 * kWaitMs))
        << cluster.log();
    EXPECT_EQ(cluster.occurrences(retry), 3) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("KZ: Step " + lost +
                                   ": state change Running(old)->Vacate Pending(cur)->Idle(new)"))
        << cluster.log();
    EXPECT_TRUE(cmSaw("Step report 12 for step " + lost)) << cmLog();
    EXPECT_EQ(startdCount(0, "transaction 56 step=" + lost), 0);
}

// The rejection limit (2) with the hold action: the second rejection sends the hold request (40) to the
// negotiator, mails the owner and starts the count again.
TEST_F(ScheddLifecycle, SecondRejectionHoldsTheStep) {
    start(1, "MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = HOLD\n");
    startStartd(0, {"--report=12"});
    std::string step =
        submit(1, Step::SERIAL_JOB, nullptr, "", [](Step* s) { s->stepVars()->notification(4); }) + ".0";
    ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
    ASSERT_TRUE(cmSaw("Step report 11 for step " + step)) << cmLog() << cluster.log();
    EXPECT_EQ(cmCount("Hold request"), 0);
    ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
    EXPECT_TRUE(cmSaw("Hold request kind 0 (command 58, user root) for step " + step))
        << cmLog() << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("REJECT_STEP: Step " + step +
                                   " put on hold because it has been rejected 2 times."))
        << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] { return allMail().find("has been put on user hold") != std::string::npos; }, kWaitMs))
        << allMail();
    EXPECT_TRUE(cmSaw("Step report 11 for step " + step, 2)) << cmLog();
    // The count started again: a third rejection does not hold.
    ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
    EXPECT_TRUE(cmSaw("Step report 11 for step " + step, 3)) << cmLog();
    EXPECT_EQ(cmCount("Hold request"), 1);
}

// With the cancel action the second rejection ends the step Removed.
TEST_F(ScheddLifecycle, SecondRejectionCancelsTheStep) {
    start(1, "MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = CANCEL\n");
    startStartd(0, {"--report=12"});
    std::string step = submit(1) + ".0";
    ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
    ASSERT_TRUE(cmSaw("Step report 11 for step " + step)) << cmLog();
    ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
    EXPECT_TRUE(
        cluster.waitForLog("REJECT_STEP: Step " + step + " canceled because it has been rejected 2 times."))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("->Removed(new)")) << cluster.log();
    EXPECT_TRUE(cmSaw("Step report 8 for step " + step)) << cmLog();
}

// JobRemove: an idle step is removed at once; a running one gets remove orders (53) down the tree and is
// removed when every machine reports 13; a step the job manager does not hold is answered 1 and reported
// removed by its id alone; an empty id is refused.
TEST_F(ScheddLifecycle, JobRemoveOfIdleRunningAndUnknownSteps) {
    start(2);
    startStartd(0, {"--report=2,4", "--on-order=53:13"});
    startStartd(1, {"--report=2,4", "--on-order=53:13"});
    std::string job = submit(2);
    std::string idle = job + ".1";
    std::string running = job + ".0";
    EXPECT_EQ(jobRemove(idle, "alice"), 1);
    EXPECT_TRUE(cluster.waitForLog("KZ: Step " + idle +
                                   ": state change Idle(old)->Remove Pending(cur)->Removed(new)"))
        << cluster.log();
    EXPECT_TRUE(cmSaw("Step report 8 for step " + idle)) << cmLog();

    ASSERT_EQ(jobStart(running, {0, 1}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("->Running(new)")) << cluster.log();
    EXPECT_EQ(jobRemove(running, "alice"), 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(startdSaw(i, "job order step=" + running + " command=53"))
            << harness::read_file(startds[i]->log);
    }
    EXPECT_TRUE(cluster.waitForLog("Running(old)->Remove Pending(cur)->Removed(new)")) << cluster.log();
    EXPECT_TRUE(cmSaw("Step report 8 for step " + running)) << cmLog();
    EXPECT_TRUE(cluster.waitForLog("TERMINATE_JOB: Job " + job + " is terminating.")) << cluster.log();

    EXPECT_EQ(jobRemove("nosuch.7.0", "alice"), 1);
    EXPECT_TRUE(cmSaw("Step report 8 for step nosuch.7.0 dispatched at 0 from ")) << cmLog();
    EXPECT_EQ(jobRemove("", "alice"), -1);
}

// A job manager restarted under running steps finds each step's true state from its execution daemons: a
// completed step's machines are told again to remove its status files (17); a running one is verified (55),
// and its machine's answer (completed) completes it.
TEST_F(ScheddLifecycle, RestartUnderRunningStepsVerifiesThemWithTheirExecutionDaemons) {
    start(2);
    startStartd(0, {"--report=2,4,11"});
    startStartd(1, {"--report=2,4", "--on-order=55:11"});
    std::string job = submit(2);
    std::string done = job + ".0";
    std::string running = job + ".1";
    ASSERT_EQ(jobStart(done, {0}), 1) << cluster.log();
    ASSERT_TRUE(startdSaw(0, "job order step=" + done + " command=17"))
        << harness::read_file(startds[0]->log);
    ASSERT_EQ(jobStart(running, {1}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("KZ: Step " + running +
                                   ": state change Pending(old)->Starting(cur)->Running(new)"))
        << cluster.log();

    cluster.schedd.kill();
    ::truncate(cluster.logFile.c_str(), 0);
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    EXPECT_TRUE(startdSaw(0, "job order step=" + done + " command=17", 2))
        << harness::read_file(startds[0]->log);
    EXPECT_TRUE(cluster.waitForLog("verifyJobStatus: Verifying status of step " + running + " with startd."))
        << cluster.log();
    EXPECT_TRUE(startdSaw(1, "job order step=" + running + " command=55"))
        << harness::read_file(startds[1]->log);
    // The step comes back Running, or Starting when the kill came before its Running state was written:
    // either way the execution daemon's answer completes it.
    EXPECT_TRUE(cluster.waitForLog("(cur)->Completed(new)")) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("TERMINATE_JOB: Job " + job + " is terminating.")) << cluster.log();
}

}  // namespace
