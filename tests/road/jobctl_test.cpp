// Job control on one node with the real daemons: kzjob run by the job's owner and by another plain user
// (the owner is nobody, the other user daemon), and the job manager's answers to a control request made
// by hand.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/file/FairShareHashtable.h"
#include "kzrapi/file/FairShareQueue.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/stream/RouteWord.h"
#include "tests/frame/frame_client.h"
#include "tests/road/road_cluster.h"

namespace {

using road::Cluster;

// Two steps; each task writes its pid, says so when it gets SIGUSR1, and runs until it is ended.
const char* kTrapping =
    "#!/bin/sh\n"
    "#KZ notification = always\n"
    "#KZ arguments = first\n"
    "#KZ output    = first.out\n"
    "#KZ error     = first.err\n"
    "#KZ queue\n"
    "#KZ arguments = second\n"
    "#KZ output    = second.out\n"
    "#KZ error     = second.err\n"
    "#KZ queue\n"
    "trap 'echo \"$1 got USR1\"' USR1\n"
    "echo \"pid $$\"\n"
    "while :; do sleep 1; done\n";

// The other plain user.
constexpr int kOtherUid = 1;
constexpr int kOtherGid = 1;

// Stops the cluster's daemons; what a sanitizer build of them reported is a fault.
void stop_clean(Cluster& cluster) {
    cluster.stop();
    for (const char* f : {"log/schedd.out", "log/startd.out", "log/negotiator.out"}) {
        std::string text = harness::read_file(cluster.dir.file(f));
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << f << ":\n" << text;
        EXPECT_EQ(text.find("runtime error"), std::string::npos) << f << ":\n" << text;
    }
}

class JobControl : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        KELDA_REQUIRE_ROOT("the daemons run as root and the jobs as nobody");
        std::string why;
        ASSERT_TRUE(cluster.start(why)) << why;
    }

    // The daemons end by their own shutdown; what a sanitizer build of them reports at the end is a fault.
    void TearDown() override { stop_clean(cluster); }

    // kzjob with words, run as uid.
    harness::Outcome kzjob(int uid, const std::vector<std::string>& words) {
        std::string command = harness::program_for_user(KZJOB, uid, cluster.dir.path()) +
                              " --schedd-port=" + std::to_string(cluster.schedd_port);
        for (const std::string& w : words) {
            command += " " + w;
        }
        return harness::run({"/bin/sh", "-c", command},
                            {"KELDA_CONFIG=" + cluster.segment->masterFile(),
                             "KELDA_MUNGE_SOCKET=" + harness::SuiteMunged::socket()},
                            uid, cluster.dir.path());
    }

    // A JobControlSigCmd made by hand, sent by a child of the test running as uid: the job manager's
    // answers, in order (empty when none came).
    std::vector<int> request(int uid, int gid, const std::string& id, const std::string& user, int type,
                             const std::string& verify, int sig, int from_user) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) {
            return {};
        }
        pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            if (uid != 0 && (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
                ::_exit(2);
            }
            frame_test::Client c;
            string body_id = id.c_str();
            string body_user = user.c_str();
            string body_verify = verify.c_str();
            if (!c.connectTcp(cluster.schedd_port, KIND_COMMAND) ||
                !c.begin(220, KIND_COMMAND, KIND_SCHEDD) || !c.stream().route(body_id) ||
                !c.stream().route(body_user) || !c.stream().route(type) || !c.stream().route(body_verify) ||
                !c.stream().route(sig) || !c.stream().route(from_user) || !c.send() || !c.endTransmission()) {
                ::_exit(3);
            }
            int answer = 0;
            while (c.reply() && c.stream().route(answer)) {
                if (::write(pipe_fds[1], &answer, sizeof answer) != sizeof answer) {
                    ::_exit(4);
                }
            }
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        std::vector<int> answers;
        int answer = 0;
        while (::read(pipe_fds[0], &answer, sizeof answer) == sizeof answer) {
            answers.push_back(answer);
        }
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return answers;
    }

    std::string output(const std::string& name) { return harness::read_file(cluster.userPath(name)); }
    // The pid the task of a step wrote, 0 before it did.
    pid_t taskPid(const std::string& name) {
        std::string text = output(name);
        size_t at = text.find("pid ");
        return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(text.c_str() + at + 4));
    }
    static bool running(pid_t pid) {
        std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }
    std::string scheddLog() { return harness::read_file(cluster.dir.file("log/ScheddLog")); }
    std::string negotiatorLog() { return harness::read_file(cluster.dir.file("log/NegotiatorLog")); }
    // Whether the negotiator logs the line within the wait.
    bool negotiatorLogged(const std::string& line) {
        return harness::eventually([&] { return negotiatorLog().find(line) != std::string::npos; },
                                   road::kWaitMs);
    }
    // Submits a one-step job of the owner, NAME.cmd, on user hold, that echoes "ran" into NAME.out, and
    // waits until the negotiator holds it idle; its step id (empty, with why, when it was not).
    std::string submitHeld(const std::string& name, std::string& why) {
        cluster.userFile(name + ".cmd",
                         "#!/bin/sh\n#KZ output = " + name + ".out\n#KZ error = " + name +
                             ".err\n#KZ hold = user\n#KZ queue\necho ran\n",
                         0755);
        const std::string job = cluster.submit(name + ".cmd", why);
        if (job.empty()) {
            return job;
        }
        if (!negotiatorLogged("Scheduler: step " + job + ".0 stays idle: it is held.")) {
            why = cluster.logs();
            return std::string();
        }
        return job + ".0";
    }
    bool mailWith(const std::string& text) {
        for (const std::string& m : cluster.mails()) {
            if (m.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    Cluster cluster;
};

TEST_F(JobControl, OnlyTheOwnerCancelsAndSignalsAndTheCancelNamesTheAuthenticatedUser) {
    cluster.userFile("trap.cmd", kTrapping, 0755);
    std::string why;
    const std::string job = cluster.submit("trap.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    ASSERT_TRUE(harness::eventually([&] { return taskPid("first.out") > 0 && taskPid("second.out") > 0; },
                                    road::kWaitMs))
        << cluster.roadMissing() << cluster.logs();
    const pid_t first = taskPid("first.out");
    const pid_t second = taskPid("second.out");

    // Another user's cancel is refused for the job's first step and ends there.
    harness::Outcome other = kzjob(kOtherUid, {"cancel", job});
    EXPECT_EQ(other.status, 1) << other.out << other.err;
    EXPECT_NE(other.err.find("You may not control " + job + ": it is not your job."), std::string::npos)
        << other.err;
    // Naming the owner in the body changes nothing: the sender is the authenticated one.
    EXPECT_EQ(request(kOtherUid, kOtherGid, job, "nobody", 0, "nobody", 0, 0), std::vector<int>{-3});
    // A system hold is an administrator's, even for the owner.
    EXPECT_EQ(
        request(static_cast<int>(cluster.uid), static_cast<int>(cluster.gid), job + ".0", "", 3, "", 0, 0),
        std::vector<int>{-3});
    EXPECT_NE(scheddLog().find("TERMINATE: User daemon can not terminate step " + job + ".0"),
              std::string::npos);
    ::sleep(1);
    EXPECT_TRUE(running(first) && running(second)) << cluster.logs();
    EXPECT_TRUE(cluster.history().empty());

    // A signal request without its signal is answered -4 and sends nothing; an id that is no id, and a
    // job the job manager does not hold, -2.
    EXPECT_EQ(request(0, 0, job + ".0", "", 4, "", 10, 0), std::vector<int>{-4});
    EXPECT_EQ(request(0, 0, "no..id", "", 0, "", 0, 0), std::vector<int>{-2});
    EXPECT_EQ(request(0, 0, job + "99", "", 0, "", 0, 0), std::vector<int>{-2});
    // The owner's USR1 reaches the trapping task, which runs on.
    harness::Outcome sig = kzjob(static_cast<int>(cluster.uid), {"signal", "USR1", job + ".0"});
    EXPECT_EQ(sig.status, 0) << sig.out << sig.err;
    EXPECT_TRUE(harness::eventually(
        [&] { return output("first.out").find("first got USR1") != std::string::npos; }, road::kWaitMs))
        << output("first.out") << cluster.logs();
    EXPECT_EQ(output("second.out").find("got USR1"), std::string::npos);
    EXPECT_TRUE(running(first));

    // The owner's cancel: one answer per step, the tasks end, two Removed records, the mail names them.
    harness::Outcome cancel = kzjob(static_cast<int>(cluster.uid), {"cancel", job});
    EXPECT_EQ(cancel.status, 0) << cancel.out << cancel.err;
    EXPECT_NE(cancel.out.find(job + ".0: cancel"), std::string::npos) << cancel.out;
    EXPECT_NE(cancel.out.find(job + ".1: cancel"), std::string::npos) << cancel.out;
    ASSERT_TRUE(cluster.waitHistory(2)) << cluster.logs();
    for (const road::HistoryRecord& r : cluster.history()) {
        EXPECT_EQ(r.state, std::string("Removed")) << road::describe(r);
    }
    EXPECT_TRUE(harness::eventually([&] { return !running(first) && !running(second); }, road::kWaitMs));
    EXPECT_TRUE(harness::eventually([&] { return mailWith("The job step was canceled by nobody at: "); },
                                    road::kWaitMs))
        << cluster.logs();
    // Once the job has left the job manager (after its history records), its steps are not found.
    EXPECT_TRUE(harness::eventually(
        [&] { return request(0, 0, job + ".0", "", 0, "", 0, 0) == std::vector<int>{-2}; }, road::kWaitMs));
}

// An arriving job's checkpoint port and message text are not taken from its body: its step completes when
// its machine reports the end, and a cancel mail names only the canceller.
TEST_F(JobControl, AnArrivingStepKeepsNoCheckpointPortNorMessageTextOfItsBody) {
    cluster.userFile("two.cmd",
                     "#!/bin/sh\n#KZ notification = always\n#KZ arguments = short\n#KZ output = short.out\n"
                     "#KZ queue\n#KZ arguments = long\n#KZ output = long.out\n#KZ queue\n"
                     "echo \"pid $$\"\n[ \"$1\" = short ] && exit 0\nwhile :; do sleep 1; done\n",
                     0755);
    std::string why;
    const std::string job = cluster.submitChanged(
        "two.cmd",
        [](Job& j) {
            JobStep::cursor_t c = nullptr;
            for (Step* s = j.getFirstStep(c); s != nullptr; s = j.getNextStep(c)) {
                s->ckptApiPort(5000);
                s->checkpointing(1);
                s->messages("crafted text");
            }
        },
        why);
    ASSERT_FALSE(job.empty()) << why;
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    EXPECT_EQ(cluster.history()[0].state, std::string("Completed")) << road::describe(cluster.history()[0]);
    ASSERT_TRUE(harness::eventually([&] { return taskPid("long.out") > 0; }, road::kWaitMs))
        << cluster.logs();
    harness::Outcome cancel = kzjob(static_cast<int>(cluster.uid), {"cancel", job + ".1"});
    EXPECT_EQ(cancel.status, 0) << cancel.out << cancel.err;
    ASSERT_TRUE(cluster.waitHistory(2)) << cluster.logs();
    EXPECT_TRUE(harness::eventually([&] { return mailWith("The job step was canceled by nobody at: "); },
                                    road::kWaitMs))
        << cluster.logs();
    for (const std::string& m : cluster.mails()) {
        EXPECT_EQ(m.find("crafted"), std::string::npos) << m;
    }
}

// The negotiator's preempt stops the running step's tasks and its resume continues them, each reported
// back to it; a user's hold keeps a step from being placed again; a user's preempt is refused while the
// cluster does not preempt; the negotiator's terminate removes the step.
TEST_F(JobControl, TheNegotiatorsPreemptAndResumeStopAndContinueTheTasks) {
    cluster.userFile("trap.cmd", kTrapping, 0755);
    cluster.userFile("loop.cmd",
                     "#!/bin/sh\n#KZ notification = always\n#KZ output = loop.out\n#KZ queue\necho \"pid "
                     "$$\"\nwhile :; do sleep 1; done\n",
                     0755);
    std::string why;
    const std::string job = cluster.submit("loop.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    const std::string step = job + ".0";
    ASSERT_TRUE(harness::eventually([&] { return taskPid("loop.out") > 0; }, road::kWaitMs))
        << cluster.logs();
    const pid_t task = taskPid("loop.out");
    auto state = [&] {
        std::string stat = harness::read_file("/proc/" + std::to_string(task) + "/stat");
        size_t close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    };
    // As the central manager (a daemon of this host, which the configuration names so).
    auto order = [&](int code) {
        frame_test::Client c;
        string id = step.c_str();
        string preempting;
        int adapter = 0;
        int answer = -100;
        bool sent = c.connectTcp(cluster.schedd_port, KIND_CENTRAL_MANAGER) &&
                    c.begin(code, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && c.stream().route(id) &&
                    (code == 96 || (c.stream().route(preempting) && c.stream().route(adapter))) && c.send();
        if (sent && c.reply() && c.stream().route(answer)) {
            c.endTransmission();
        }
        return answer;
    };
    auto negotiatorGot = [&](int code) {
        return harness::read_file(cluster.dir.file("log/NegotiatorLog"))
                   .find("Step report " + std::to_string(code) + " for step " + step) != std::string::npos;
    };
    // The owner's hold is kept by the negotiator: the tasks end and the step is not placed again.
    // (A job command file makes no step restartable, and a vacated step that may not restart is removed.)
    const std::string held_job = cluster.submitChanged(
        "trap.cmd",
        [](Job& j) {
            JobStep::cursor_t c = nullptr;
            for (Step* s = j.getFirstStep(c); s != nullptr; s = j.getNextStep(c)) {
                s->stepVars()->flags(s->stepVars()->flags() | StepVars::RESTARTABLE);
            }
        },
        why);
    ASSERT_FALSE(held_job.empty()) << why;
    ASSERT_TRUE(harness::eventually([&] { return taskPid("first.out") > 0; }, road::kWaitMs))
        << cluster.logs();
    const pid_t held_task = taskPid("first.out");
    harness::Outcome hold = kzjob(static_cast<int>(cluster.uid), {"hold", held_job + ".0"});
    EXPECT_EQ(hold.status, 0) << hold.out << hold.err;
    EXPECT_TRUE(harness::eventually([&] { return !running(held_task); }, road::kWaitMs)) << cluster.logs();
    EXPECT_TRUE(harness::eventually(
        [&] {
            return harness::read_file(cluster.dir.file("log/NegotiatorLog"))
                       .find("Scheduler: step " + held_job + ".0 stays idle: it is held.") !=
                   std::string::npos;
        },
        road::kWaitMs))
        << cluster.logs();
    EXPECT_EQ(request(0, 0, held_job, "", 0, "", 0, 0), (std::vector<int>{1, 1}));

    harness::Outcome refused = kzjob(static_cast<int>(cluster.uid), {"preempt", step});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("was not preempted"), std::string::npos) << refused.err;

    EXPECT_EQ(order(95), 1);
    EXPECT_TRUE(harness::eventually([&] { return state() == 'T' || state() == 't'; }, road::kWaitMs))
        << cluster.logs();
    EXPECT_TRUE(harness::eventually([&] { return negotiatorGot(98); }, road::kWaitMs)) << cluster.logs();
    EXPECT_EQ(order(96), 1);
    EXPECT_TRUE(harness::eventually([&] { return state() == 'S' || state() == 'R'; }, road::kWaitMs))
        << cluster.logs();
    EXPECT_TRUE(harness::eventually([&] { return negotiatorGot(99); }, road::kWaitMs)) << cluster.logs();

    // The negotiator's terminate (133) for an administrator: a signal type does nothing, a removal ends
    // the step with the administrator named in the mail; an unknown step is answered 1 all the same.
    auto terminate = [&](const std::string& id, int type) {
        frame_test::Client c;
        string sid = id.c_str();
        string admin = "root";
        int answer = -100;
        if (c.connectTcp(cluster.schedd_port, KIND_CENTRAL_MANAGER) &&
            c.begin(133, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && c.stream().route(sid) &&
            c.stream().route(admin) && c.stream().route(type) && c.send() && c.reply() &&
            c.stream().route(answer)) {
            c.endTransmission();
        }
        return answer;
    };
    EXPECT_EQ(terminate(step, 4), 1);
    EXPECT_EQ(terminate(job + ".5", 0), 1);
    ::sleep(1);
    EXPECT_TRUE(running(task));
    EXPECT_EQ(terminate(step, 0), 1);
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    EXPECT_EQ(cluster.history()[0].state, std::string("Removed"));
    EXPECT_TRUE(harness::eventually([&] { return mailWith("The job step was canceled by root at: "); },
                                    road::kWaitMs))
        << cluster.logs();
    EXPECT_FALSE(mailWith("rootroot"));
}

// The central manager's modification sets a running step's hard wall-clock limit: the job manager stores
// it and tells the execution daemon of the step's primary machine, whose timer moves, so the task outlives
// its first limit and ends at the new one.
TEST_F(JobControl, AModifiedWallClockLimitMovesTheRunningStepsTimer) {
    cluster.userFile("wall.cmd",
                     "#!/bin/sh\n#KZ output = wall.out\n#KZ error = wall.err\n#KZ wall_clock_limit = 4,2\n"
                     "#KZ queue\ntrap 'echo warned' XCPU\necho started\nwhile :; do sleep 1; done\n",
                     0755);
    std::string why;
    const auto submitted_at = std::chrono::steady_clock::now();
    std::string job = cluster.submit("wall.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    ASSERT_TRUE(harness::eventually([&] { return output("wall.out").find("started") == 0; }, road::kWaitMs))
        << cluster.logs();
    // Kind 21: the hard limit set to 12 seconds, the execution daemon to be told.
    KzModifyParms parms;
    parms.stepIds().insert(string((job + ".0").c_str()));
    parms.addInt64(21 | 0x10000 | 0x1000, 12);
    frame_test::Client cm;
    ASSERT_TRUE(cm.connectTcp(cluster.schedd_port, KIND_CENTRAL_MANAGER) &&
                cm.begin(35, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && parms.route(cm.stream()) && cm.send() &&
                cm.endTransmission());
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - submitted_at).count();

    const road::HistoryRecord r = cluster.history()[0];
    EXPECT_EQ(r.state, "Removed") << road::describe(r);
    EXPECT_NE(road::describe(r).find("hard wall-clock limit of 12 seconds"), std::string::npos)
        << road::describe(r);
    EXPECT_GE(ran, 11.0) << "the hard limit did not move";
    EXPECT_NE(harness::read_file(cluster.dir.file("log/StartdLog"))
                  .find("_hard_wall_clock_timer prolonged by 8 sec."),
              std::string::npos)
        << cluster.logs();
}

// The requests that go through the central manager: the owner releases a held step, which then runs; a
// plain user may not release another's step, nor extend or cancel through the central manager.
TEST_F(JobControl, TheOwnersReleaseThroughTheCentralManagerLetsAHeldStepRun) {
    std::string why;
    const std::string step = submitHeld("held", why);
    ASSERT_FALSE(step.empty()) << why;
    const std::string job = step.substr(0, step.rfind('.'));

    const int owner = static_cast<int>(cluster.uid);
    struct Refused {
        std::vector<std::string> words;
        const char* reason;
    };
    const Refused refused[] = {
        {{"release", step}, "it is not your job"},
        {{"prio", "7", step}, "it is not your job"},
        {{"extend", "1", step}, "only an administrator may"},
        {{"cancel", "-c", step}, "only an administrator may"},
    };
    for (const Refused& r : refused) {
        harness::Outcome out = kzjob(kOtherUid, r.words);
        EXPECT_EQ(out.status, 1) << r.words[0] << out.out << out.err;
        EXPECT_NE(out.err.find(r.reason), std::string::npos) << r.words[0] << ": " << out.err;
    }
    // The owner's system release is refused too; a release of the user hold is sent on.
    harness::Outcome system = kzjob(owner, {"release", "-s", step});
    EXPECT_EQ(system.status, 1) << system.out << system.err;
    harness::Outcome prio = kzjob(owner, {"prio", "7", step});
    EXPECT_EQ(prio.status, 0) << prio.out << prio.err;
    ASSERT_TRUE(harness::eventually(
        [&] {
            return negotiatorLog().find("Job control: JobPrio for step " + step + " answered 1") !=
                   std::string::npos;
        },
        road::kWaitMs))
        << cluster.logs();
    EXPECT_FALSE(harness::read_file(cluster.userPath("held.out")).find("ran") == 0) << "a held step ran";
    harness::Outcome release = kzjob(owner, {"release", step});
    EXPECT_EQ(release.status, 0) << release.out << release.err;
    EXPECT_NE(release.out.find("kzjob: " + step + ": release."), std::string::npos) << release.out;
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    EXPECT_EQ(cluster.history()[0].state, std::string("Completed"));
    EXPECT_EQ(output("held.out"), "ran\n");
    const std::string log = negotiatorLog();
    EXPECT_NE(log.find("Job control: JobFlags for step " + step + " answered 1"), std::string::npos) << log;
    // Released once: a second release finds it not held; an unknown step is named.
    harness::Outcome again = kzjob(owner, {"release", step, job + ".7"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("not held"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("knows no job or step " + job + ".7"), std::string::npos) << again.err;
}

// The owner's start date through the central manager keeps the released step idle until the date is moved
// to none; another user may not set it, and a date beyond 32 bits is refused before anything is sent.
TEST_F(JobControl, AStartDateThroughTheCentralManagerKeepsTheStepIdleUntilItIsMoved) {
    std::string why;
    const std::string step = submitHeld("dated", why);
    ASSERT_FALSE(step.empty()) << why;

    const int owner = static_cast<int>(cluster.uid);
    const std::string tomorrow = std::to_string(static_cast<long long>(std::time(nullptr)) + 86400);
    harness::Outcome other = kzjob(kOtherUid, {"startdate", tomorrow, step});
    EXPECT_EQ(other.status, 1) << other.out << other.err;
    EXPECT_NE(other.err.find("it is not your job"), std::string::npos) << other.err;
    harness::Outcome wide = kzjob(owner, {"startdate", "4294967296", step});
    EXPECT_EQ(wide.status, 1) << wide.out << wide.err;
    EXPECT_NE(wide.err.find("bad start date"), std::string::npos) << wide.err;

    harness::Outcome dated = kzjob(owner, {"startdate", tomorrow, step});
    EXPECT_EQ(dated.status, 0) << dated.out << dated.err;
    ASSERT_TRUE(negotiatorLogged("Job control: JobModify for step " + step + " sent")) << cluster.logs();
    harness::Outcome release = kzjob(owner, {"release", step});
    EXPECT_EQ(release.status, 0) << release.out << release.err;
    ASSERT_TRUE(negotiatorLogged("Scheduler: step " + step + " stays idle: it waits for its start date."))
        << cluster.logs();
    EXPECT_TRUE(cluster.history().empty());
    EXPECT_FALSE(harness::read_file(cluster.userPath("dated.out")).find("ran") == 0) << "the step ran early";

    harness::Outcome undated = kzjob(owner, {"startdate", "0", step});
    EXPECT_EQ(undated.status, 0) << undated.out << undated.err;
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    EXPECT_EQ(cluster.history()[0].state, std::string("Completed"));
    EXPECT_EQ(output("dated.out"), "ran\n");
}

// An administrator's extension through the central manager moves the running step's timer by a minute
// at its execution daemon; the administrator's cancel through it removes the step and the mail names the
// administrator.
TEST_F(JobControl, AnAdministratorExtendsAndCancelsThroughTheCentralManager) {
    cluster.userFile("long.cmd",
                     "#!/bin/sh\n#KZ notification = always\n#KZ output = long.out\n#KZ error = long.err\n"
                     "#KZ wall_clock_limit = 20,15\n#KZ queue\necho \"pid $$\"\nwhile :; do sleep 1; done\n",
                     0755);
    std::string why;
    const std::string job = cluster.submit("long.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    const std::string step = job + ".0";
    ASSERT_TRUE(harness::eventually([&] { return taskPid("long.out") != 0; }, road::kWaitMs))
        << cluster.logs();
    harness::Outcome extend = kzjob(0, {"extend", "1", step});
    EXPECT_EQ(extend.status, 0) << extend.out << extend.err;
    EXPECT_TRUE(harness::eventually(
        [&] {
            return harness::read_file(cluster.dir.file("log/StartdLog"))
                       .find("_hard_wall_clock_timer prolonged by 60 sec.") != std::string::npos;
        },
        road::kWaitMs))
        << cluster.logs();
    EXPECT_NE(harness::read_file(cluster.dir.file("log/StartdLog"))
                  .find("_soft_wall_clock_timer prolonged by 60 sec."),
              std::string::npos);
    harness::Outcome cancel = kzjob(0, {"cancel", "-c", step});
    EXPECT_EQ(cancel.status, 0) << cancel.out << cancel.err;
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    EXPECT_EQ(cluster.history()[0].state, std::string("Removed"));
    EXPECT_TRUE(harness::eventually([&] { return mailWith("The job step was canceled by root at: "); },
                                    road::kWaitMs))
        << cluster.logs();
    const std::string log = harness::read_file(cluster.dir.file("log/NegotiatorLog"));
    EXPECT_NE(log.find("Job control: JobModify for step " + step + " sent to"), std::string::npos) << log;
    EXPECT_NE(log.find("Job control: JobTerminate for step " + step + " answered 1"), std::string::npos)
        << log;
}

// Fair share on a cluster whose central manager runs it (an interval of one hour): the usage of a
// completed step goes into the job manager's table and its fair_share_queue file, and to the negotiator.
class FairShareRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        KELDA_REQUIRE_ROOT("the daemons run as root and the jobs as nobody");
        cluster.extra_config =
            "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 1\nSCHEDD_INTERVAL = 1\n";
        std::string why;
        ASSERT_TRUE(cluster.start(why)) << why;
    }
    void TearDown() override { stop_clean(cluster); }
    Cluster cluster;
};

TEST_F(FairShareRoad, ACompletedStepsUsageIsKeptAndSentToTheNegotiator) {
    cluster.userFile("busy.cmd",
                     "#!/bin/sh\n#KZ output = busy.out\n#KZ error = busy.err\n#KZ queue\n"
                     "i=0; while [ $i -lt 400000 ]; do i=$((i+1)); done; echo $i\n",
                     0755);
    // Fair share is on at the job manager once the collector's answer to its machine report said so.
    ASSERT_TRUE(harness::eventually(
        [&] {
            return harness::read_file(cluster.dir.file("log/ScheddLog"))
                       .find("Turn on Fair Share Scheduling") != std::string::npos;
        },
        road::kWaitMs))
        << cluster.logs();
    std::string why;
    ASSERT_FALSE(cluster.submit("busy.cmd", why).empty()) << why;
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    auto negotiatorLog = [&] { return harness::read_file(cluster.dir.file("log/NegotiatorLog")); };
    ASSERT_TRUE(harness::eventually(
        [&] { return negotiatorLog().find("with 2 entries from") != std::string::npos; }, road::kWaitMs))
        << cluster.logs();
    EXPECT_NE(negotiatorLog().find("Received transaction 153 (SendFairShareData)"), std::string::npos);
    cluster.stop();

    // The job manager's file holds the owner's usage and the owner's group's.
    JobQueue* file = new FairShareQueue((cluster.spool + "/fair_share_queue").c_str(), O_RDWR, 0660,
                                        JobQueue::SpoolErrorFn());
    FairShareHashtable back("back");
    back.queue(&file);
    EXPECT_EQ(back.readFairShareQueue(), 2);
    std::unique_ptr<FairShareData> user(
        back.copyOf(FairShareData::keyOf(string(cluster.user.c_str()), FairShareData::USER)));
    ASSERT_NE(user, nullptr);
    EXPECT_GT(user->cpu(), 0.05);
    delete file;
}

}  // namespace
