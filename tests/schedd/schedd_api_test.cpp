// The notices to a job's API process (29) from a real Kelda_schedd among test execution daemons, received by
// the test API process (tests/peers/test_api): the step's states as it starts and ends, a submitting host
// that is no known machine, listeners that never take the notice, and a listener of another user, which
// gets no step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/KzResourceReq.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"
#include "tests/schedd/startd_cluster.h"

namespace {

using schedd_test::kWaitMs;
using schedd_test::machine_name;

constexpr long long kDispatchTime = 1700000000;
constexpr int kSubmitTime = 1700000100;

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class ScheddApi : public schedd_test::StartdCluster {
protected:
    void start() {
        addMachines(1);
        writeConfiguration();
        startNegotiator();
        startSchedd();
    }

    // test_api on its own port, on machine 0's name, with further options; waits until it listens.
    void startApi(const std::vector<std::string>& options = {}) {
        apiPort = harness::free_port(SOCK_STREAM);
        // Each run logs afresh into a file its user may write.
        ++runs;
        std::ofstream(apiLogFile()).close();
        EXPECT_EQ(::chmod(apiLogFile().c_str(), 0666), 0);
        std::vector<std::string> words = {harness::program_for_user(TEST_API, 65534, cluster.dir.path()),
                                          "-f",
                                          "--machine=" + machine_name(0),
                                          "--munge-socket=" + harness::SuiteMunged::socket(),
                                          "--log=" + apiLogFile(),
                                          "--stream-port=" + std::to_string(apiPort),
                                          "--schedd-port=" + std::to_string(cluster.streamPort),
                                          "--machines=" + machineList()};
        words.insert(words.end(), options.begin(), options.end());
        api.start(words, apiLogFile() + ".out");
        ASSERT_TRUE(harness::eventually(
            [&] {
                return apiLog().find("Listening on port " + std::to_string(apiPort)) != std::string::npos;
            },
            kWaitMs))
            << apiLog() << harness::read_file(apiLogFile() + ".out");
    }
    // Every configured machine, for the steps test_api decodes.
    std::string machineList() const {
        std::string list;
        for (const auto& sd : startds) {
            list += (list.empty() ? "" : ",") + sd->name;
        }
        return list;
    }
    std::string apiLogFile() const { return cluster.dir.file("api-" + std::to_string(runs) + ".log"); }
    std::string apiLog() const { return harness::read_file(apiLogFile()); }
    int apiCount(const std::string& text) const { return occurrences(apiLog(), text); }

    // A one-step API job of the test's own whose API process listens on port at host (its step of job_type,
    // changed by edit when given).
    std::string submitApiJob(const std::string& host, int port, int* number = nullptr, int flags = 0,
                             int job_type = Step::SERIAL_JOB, const std::function<void(Step*)>& edit = {}) {
        return submit(1, job_type, number, "", [&](Step* s) {
            s->flags(s->flags() | flags);
            Job* j = s->job();
            j->apiFlag(1);
            j->apiPort(port);
            j->submitHost(string(host.c_str()));
            j->submitTime(kSubmitTime);
            if (edit) {
                edit(s);
            }
        });
    }

    // Node 0 of a parallel step: its master task and a task of two instances per machine.
    static Node* twoTasksBesideTheMaster() {
        auto* node = new Node();
        node->index(0);
        auto* master = new Task();
        master->taskType(Task::MASTER_TASK);
        node->addTask(master);
        auto* task = new Task();
        task->index(1);
        task->instancesPerMachine(2);
        node->addTask(task);
        return node;
    }

    // test_api started, an API job of its listener submitted by the test and its step Running on machine 0;
    // the job id (empty, with a failure, when the step did not run).
    std::string runningApiJob(int* number = nullptr) {
        startApi({});
        std::string job = submitApiJob(machine_name(0), apiPort, number);
        std::string step = job + ".0";
        EXPECT_EQ(jobStart(step, {0}), 1) << cluster.log();
        EXPECT_TRUE(
            harness::eventually([&] { return apiCount("step=" + step + " state=Running") == 1; }, kWaitMs))
            << apiLog() << cluster.log();
        return job;
    }

    // CompleteJob (89) from this process (root) with the job id and submission time; the answer.
    int completeJob(const std::string& job, int submitted) {
        return speak("localhost", KIND_API, 89, [&](NetRecordStream& s) {
            string id(job.c_str());
            int t = submitted;
            return s.route(id) && s.route(t);
        });
    }

    // DeleteJob (204) from this process (root); the answer.
    int deleteJob(const std::string& job, const std::string& user) {
        return speak("localhost", KIND_API, 204, [&](NetRecordStream& s) {
            string id(job.c_str());
            string who(user.c_str());
            return s.route(id) && s.route(who);
        });
    }
    // test_api as nobody sending the orders (CODE:JOB:ARG); its output.
    std::string asNobody(const std::vector<std::string>& orders, int answers, const std::string& host = "") {
        schedd_test::Process other;
        std::vector<std::string> words = {harness::program_for_user(TEST_API, 65534, cluster.dir.path()),
                                          "-f",
                                          "--user=nobody",
                                          "--munge-socket=" + harness::SuiteMunged::socket(),
                                          "--stream-port=" + std::to_string(harness::free_port(SOCK_STREAM)),
                                          "--schedd-port=" + std::to_string(cluster.streamPort)};
        if (!host.empty()) {
            words.push_back("--machine=" + host);
        }
        for (const std::string& o : orders) {
            words.push_back("--send=" + o);
        }
        std::string out = cluster.dir.file("nobody-" + std::to_string(++nobodyRuns) + ".out");
        other.start(words, out);
        harness::eventually(
            [&] { return occurrences(harness::read_file(out), "TEST_API: answer ") >= answers; }, kWaitMs);
        other.stop();
        return harness::read_file(out);
    }

    // Kelda_resource_mgr on the cluster's port, taking nobody as an administrator (the resource manager
    // registers only administrators' schedulers); the job manager, started after it, reads a configuration
    // whose administrator is root alone, so nobody is no administrator there.
    void startResourceManager() {
        administrators = "root nobody";
        writeConfiguration();
        administrators = "root";
        ::mkdir(cluster.dir.file("rmspool").c_str(), 0755);
        resmgr.start({KELDA_RESOURCE_MGR, "-f", "--munge-socket=" + harness::SuiteMunged::socket(),
                      "--stream-port=" + std::to_string(cluster.resourceManagerPort), "--log=" + rmLogFile(),
                      "--spool=" + cluster.dir.file("rmspool"), "--debug=D_SCHEDULER"},
                     rmLogFile() + ".out");
        ASSERT_TRUE(harness::eventually(
            [&] {
                return harness::read_file(rmLogFile())
                           .find("Listening on port " + std::to_string(cluster.resourceManagerPort)) !=
                       std::string::npos;
            },
            kWaitMs))
            << harness::read_file(rmLogFile()) << harness::read_file(rmLogFile() + ".out");
    }
    std::string rmLogFile() const { return cluster.dir.file("rm.log"); }

    // test_api as nobody on host machine_name(0), registered with the resource manager as scheduler id
    // (before the job manager starts: its reset brings it every registration).
    void startScheduler(const std::string& id) {
        schedLog = cluster.dir.file("sched.log");
        std::ofstream(schedLog).close();
        EXPECT_EQ(::chmod(schedLog.c_str(), 0666), 0);
        scheduler.start(
            {harness::program_for_user(TEST_API, 65534, cluster.dir.path()), "-f", "--user=nobody",
             "--machine=" + machine_name(0), "--munge-socket=" + harness::SuiteMunged::socket(),
             "--log=" + schedLog, "--machines=" + machineList(),
             "--stream-port=" + std::to_string(harness::free_port(SOCK_STREAM)),
             "--register=" + id + ":" + std::to_string(cluster.resourceManagerPort)},
            schedLog + ".out");
        ASSERT_TRUE(harness::eventually(
            [&] {
                return harness::read_file(schedLog).find("TEST_API: registered " + id + "=0") !=
                       std::string::npos;
            },
            kWaitMs))
            << harness::read_file(schedLog) << harness::read_file(schedLog + ".out")
            << harness::read_file(rmLogFile());
    }
    int schedCount(const std::string& text) const { return occurrences(harness::read_file(schedLog), text); }

    int apiPort = 0;
    int runs = 0;
    int nobodyRuns = 0;
    schedd_test::Process api;
    schedd_test::Process resmgr;
    schedd_test::Process scheduler;
    std::string schedLog;
};

// The main road: test_api submits its own API job; the step runs and ends, the API process hears both
// states with the job and step ids, and its CompleteJob ends the job.
TEST_F(ScheddApi, ApiProcessHearsItsStepRunningThenCompleted) {
    start();
    startStartd(0, {"--report=2"});
    std::string exe = cluster.dir.file("api-program.sh");
    std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
    std::string jcf = cluster.dir.file("api.cmd");
    std::ofstream(jcf) << "#!/bin/sh\n#KZ executable = " << exe << "\n#KZ queue\n";
    startApi({"--submit=" + jcf, "--complete-when=Completed"});
    ASSERT_TRUE(harness::eventually([&] { return apiCount("TEST_API: submitted ") == 1; }, kWaitMs))
        << apiLog() << cluster.log();
    std::string all = apiLog();
    size_t at = all.find("TEST_API: submitted ") + 20;
    std::string job = all.substr(at, all.find('\n', at) - at);
    std::string step = job + ".0";

    ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] { return apiCount("TEST_API: event job=" + job + " step=" + step + " state=Running") == 1; },
        kWaitMs))
        << apiLog() << cluster.log();
    EXPECT_EQ(jobStatus(0, step, kDispatchTime, Status::STATE_COMPLETED), 1) << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] { return apiCount("TEST_API: event job=" + job + " step=" + step + " state=Completed") == 1; },
        kWaitMs))
        << apiLog() << cluster.log();
    EXPECT_TRUE(
        harness::eventually([&] { return apiCount("TEST_API: answer 89 " + job + "=0") == 1; }, kWaitMs))
        << apiLog();
    EXPECT_TRUE(cluster.waitForLog("TERMINATE_JOB: Job " + job + " is terminating.")) << cluster.log();
}

// Notices that never reach an API process: an unknown submitting host queues nothing; a listener that closes
// at once, one that has gone, and one running as another user (which never gets the step) each take three
// attempts and are then dropped.
TEST_F(ScheddApi, NoticesThatCannotBeDeliveredAreTriedThreeTimesOrNotQueued) {
    start();
    startStartd(0, {"--report=2"});

    std::string unknown = submitApiJob("no-such-host.invalid", 9) + ".0";
    ASSERT_EQ(jobStart(unknown, {0}), 1) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("tellAPI: Unable to send state Running to no-such-host.invalid."))
        << cluster.log();

    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* listenerLine;
    };
    const std::vector<Case> cases = {
        {"closes", {"--mode=close"}, "TEST_API: closing at the notice of step "},
        {"another user", {"--user=nobody"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startApi(c.options);
        std::string step = submitApiJob(machine_name(0), apiPort) + ".0";
        ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
        std::string tail = " on " + machine_name(0) + " port " + std::to_string(apiPort) + ". ";
        EXPECT_TRUE(cluster.waitForLog("API_EVENT: Maximum retries exceeded for step " + step + " on " +
                                       machine_name(0) + " to port " + std::to_string(apiPort) +
                                       ". Cancelling notification."))
            << cluster.log();
        EXPECT_EQ(cluster.occurrences("API_EVENT: Step " + step + " cannot notify API" + tail +
                                      "Retrying notification."),
                  2);
        if (c.listenerLine != nullptr) {
            EXPECT_EQ(apiCount(std::string(c.listenerLine) + step), 3) << apiLog();
        } else {
            EXPECT_EQ(cluster.occurrences("runs as uid 65534, not as the owner of step " + step), 3)
                << cluster.log();
        }
        EXPECT_EQ(apiCount("TEST_API: event "), 0) << apiLog();
        api.stop();
    }
}

// CompleteJob: a wrong submission time and a time of 0 are refused and change nothing; the right one puts
// the running step into Complete Pending with one order (89) to its machine, whose execution daemon does not
// know the step, so the step is removed there and the job ends; a second order is refused.
TEST_F(ScheddApi, CompleteJobChecksTheSubmissionTimeAndEndsTheJobOnItsMachines) {
    start();
    startStartd(0, {"--report=2", "--answer-89=0"});
    std::string job = runningApiJob();
    std::string step = job + ".0";

    struct Refused {
        const char* what;
        int submitted;
        const char* line;
    };
    for (const Refused& r :
         {Refused{"wrong time", kSubmitTime + 1, "CompleteJobCmd: found wrong job with id="},
          Refused{"time 0", 0, "CompleteJobCmd: A submission time of 0 for job "}}) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(completeJob(job, r.submitted), -1);
        EXPECT_EQ(cluster.occurrences(r.line + job), 1) << cluster.log();
    }
    // Another user's order, with the right time.
    std::string out = asNobody({"89:" + job + ":" + std::to_string(kSubmitTime)}, 1);
    EXPECT_NE(out.find("TEST_API: answer 89 " + job + "=-1"), std::string::npos) << out;
    EXPECT_EQ(cluster.occurrences("CompleteJobCmd: The sender may not complete job " + job), 1)
        << cluster.log();
    EXPECT_EQ(cluster.occurrences("Complete Pending"), 0) << cluster.log();

    EXPECT_EQ(completeJob(job, kSubmitTime), 0) << cluster.log();
    EXPECT_EQ(completeJob(job, kSubmitTime), -1);
    EXPECT_TRUE(cluster.waitForLog("CompleteJobCmd: Job " + job + " is in the process of being completed."))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("COMPLETE_JOB: Startd cannot find step " + step + " on " +
                                   machine_name(0) + ". Calling forceRemoveByMachine."))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("TERMINATE_JOB: Job " + job + " is terminating.")) << cluster.log();
    EXPECT_EQ(cluster.occurrences("CompleteJobCmd: Sending step " + step + " to 1 machines."), 1);
}

// The heartbeat (first interval shortened for the test): the API process killed with -9 stops answering; the
// three attempts fail, the job manager completes the job with one order (89) to the step's machine, whose
// execution daemon does not know it, and the job leaves the queue.
TEST_F(ScheddApi, HeartbeatCompletesTheJobOfAnApiProcessThatHasGone) {
    ::setenv("KELDA_API_HEARTBEAT_MS", "300", 1);
    start();
    ::unsetenv("KELDA_API_HEARTBEAT_MS");
    startStartd(0, {"--report=2", "--answer-89=0"});
    std::string job = runningApiJob();
    std::string step = job + ".0";
    EXPECT_EQ(cluster.occurrences("HEARTBEAT: API Process not responding."), 0);
    api.kill();
    EXPECT_TRUE(cluster.waitForLog("HEARTBEAT: API Process not responding. Job " + job + " submission time "))
        << cluster.log();
    EXPECT_EQ(cluster.occurrences("Kelda_schedd: Delaying 1 seconds and retrying ..."), 1);
    EXPECT_EQ(cluster.occurrences("Kelda_schedd: Delaying 2 seconds and retrying ..."), 1);
    EXPECT_TRUE(
        cluster.waitForLog("COMPLETE_JOB: Startd cannot find step " + step + " on " + machine_name(0)))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("TERMINATE_JOB: Job " + job + " is terminating.")) << cluster.log();
    EXPECT_EQ(cluster.occurrences("CompleteJobCmd: Sending step " + step + " to 1 machines."), 1);
}

// DeleteJob: an unknown job 1; another user, whatever name the body carries, 2 with the job untouched; a
// Running step 3; once the step has ended, 0 and the job gone from the queue, also for the job manager
// restarted after a kill -9; a built-in scheduler's idle step is reported removed to the negotiator.
TEST_F(ScheddApi, DeleteJobAnswersByTheSenderAndTheStepsStates) {
    start();
    startStartd(0, {"--report=2"});
    EXPECT_EQ(deleteJob("no.such.1", ""), 1);
    int number = 0;
    std::string job = runningApiJob(&number);
    std::string step = job + ".0";

    std::string out = asNobody({"204:" + job + ":root", "204:" + job + ":"}, 2);
    EXPECT_EQ(cluster.occurrences("DELETE: User nobody can not delete job " + job), 2)
        << cluster.log() << out;
    EXPECT_EQ(occurrences(out, "TEST_API: answer 204 " + job + "=2"), 2) << out;

    EXPECT_EQ(deleteJob(job, ""), 3);
    EXPECT_EQ(cluster.occurrences(": Job " + job + " not deleted because step " + step + " in Running state"),
              1)
        << cluster.log();

    EXPECT_EQ(jobStatus(0, step, kDispatchTime, Status::STATE_COMPLETED), 1);
    ASSERT_TRUE(
        harness::eventually([&] { return apiCount("step=" + step + " state=Completed") == 1; }, kWaitMs))
        << apiLog();
    EXPECT_EQ(deleteJob(job, ""), 0) << cluster.log();

    std::string idle = submit(1);
    EXPECT_EQ(deleteJob(idle, ""), 0) << cluster.log();
    EXPECT_TRUE(
        harness::eventually([&] { return cmCount("Step report 8 for step " + idle + ".0 ") == 1; }, kWaitMs))
        << cmLog();

    cluster.schedd.kill();
    int state = -1;
    std::vector<std::pair<std::string, int>> machines;
    // The job queue a restart reads holds the job no more.
    EXPECT_FALSE(storedStep(number, step, state, machines));
    // The restarted job manager (its own start lines, not the first one's) does not know the job.
    cluster.startSchedd();
    EXPECT_TRUE(harness::eventually(
        [&] {
            return cluster.occurrences("Listening on port " + std::to_string(cluster.streamPort) +
                                       " (stream listener).") == 2;
        },
        kWaitMs))
        << cluster.log();
    EXPECT_EQ(deleteJob(job, ""), 1);
}

// The job's registered scheduler is the identity the resource manager proved at its registration (nobody on
// machine 0), not an administrator here: it may delete (refused while the step runs) and complete the job
// of another owner, and delete it once its step has ended; nobody on another host, unregistered, may do
// neither and changes nothing. The scheduler hears the job's events, the step's dispatch among them.
TEST_F(ScheddApi, TheRegisteredSchedulerMayEndTheJobAnotherSenderOfTheSameUserMayNot) {
    addMachines(1);
    startResourceManager();
    startScheduler("sched1");
    startNegotiator();
    startSchedd();
    ASSERT_TRUE(cluster.waitForLog("SchedulerRegistration = <sched1, " + machine_name(0))) << cluster.log();
    startStartd(0, {"--report=2", "--answer-89=0"});
    std::string job = runningApiJob();
    std::string step = job + ".0";
    EXPECT_TRUE(harness::eventually(
        [&] { return schedCount("TEST_API: rm event KZR_UPDATE_STEP_EVENT target=sched1 " + step) == 1; },
        kWaitMs))
        << harness::read_file(schedLog) << cluster.log();

    struct Sender {
        const char* what;
        std::string host;
        int deleteAnswer;
        int completeAnswer;
    };
    for (const Sender& c :
         {Sender{"unregistered", "127.0.0.9", 2, -1}, Sender{"registered", machine_name(0), 3, 0}}) {
        SCOPED_TRACE(c.what);
        std::string out =
            asNobody({"204:" + job + ":", "89:" + job + ":" + std::to_string(kSubmitTime)}, 2, c.host);
        EXPECT_NE(out.find("TEST_API: answer 204 " + job + "=" + std::to_string(c.deleteAnswer)),
                  std::string::npos)
            << out << cluster.log();
        EXPECT_NE(out.find("TEST_API: answer 89 " + job + "=" + std::to_string(c.completeAnswer)),
                  std::string::npos)
            << out << cluster.log();
        if (c.completeAnswer != 0) {
            EXPECT_EQ(cluster.occurrences("CompleteJobCmd: Sending step " + step), 0);
        }
    }
    EXPECT_TRUE(cluster.waitForLog("TERMINATE_JOB: Job " + job + " is terminating.")) << cluster.log();
    EXPECT_EQ(cluster.occurrences("CompleteJobCmd: Sending step " + step + " to 1 machines."), 1);
    // The job of an external scheduler stays queued once its steps have ended, until its scheduler takes
    // it out.
    std::string out = asNobody({"204:" + job + ":"}, 1, machine_name(0));
    EXPECT_NE(out.find("TEST_API: answer 204 " + job + "=0"), std::string::npos) << out << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] { return schedCount("TEST_API: rm event KZR_JOB_DELETE_EVENT target=sched1 " + job) == 1; },
        kWaitMs))
        << harness::read_file(schedLog) << cluster.log();
}

// RmJobStepStartCmd from the registered scheduler: an unknown step -2; a machine the configuration does
// not know -1 with nothing built; a serial step starts on its machine with its task's CPUs, runs to its end
// on the execution daemon, and a second order for it is -3; a parallel step's machine entry with the task
// count of an existing node shares it, one with another count gets a node of its own, each task keeps its
// own CPUs, and the adapter window is stored with the step (window mode 5 as 1). An unregistered sender of
// the same user is refused before the body is read.
TEST_F(ScheddApi, TheRegisteredSchedulerStartsStepsOnTheMachinesAndCpusItChose) {
    addMachines(2);
    startResourceManager();
    startScheduler("sched1");
    startNegotiator();
    startSchedd();
    ASSERT_TRUE(cluster.waitForLog("SchedulerRegistration = <sched1, " + machine_name(0))) << cluster.log();
    startStartd(0, {"--report=2,11"});
    startStartd(1, {"--report=2"});
    auto start = [&](const std::string& host, const std::string& step, const std::string& entries) {
        std::string out = asNobody({"217:" + step + ":" + entries}, 1, host);
        size_t at = out.find("TEST_API: answer 217 " + step + "=");
        return at == std::string::npos
                   ? std::string("none")
                   : out.substr(at + 22 + step.size(), out.find('\n', at) - at - 22 - step.size());
    };
    std::string serial = submitApiJob(machine_name(0), 9) + ".0";

    // The refused sender gets no answer: the job manager's log line is waited for.
    {
        schedd_test::Process other;
        other.start({harness::program_for_user(TEST_API, 65534, cluster.dir.path()), "-f", "--user=nobody",
                     "--machine=127.0.0.9", "--munge-socket=" + harness::SuiteMunged::socket(),
                     "--stream-port=" + std::to_string(harness::free_port(SOCK_STREAM)),
                     "--schedd-port=" + std::to_string(cluster.streamPort),
                     "--send=217:" + serial + ":" + machine_name(0) + "/1"},
                    cluster.dir.file("refused.out"));
        EXPECT_TRUE(cluster.waitForLog("Refused transaction RmJobStepStartCmd (217) from 127.0.0.9"))
            << cluster.log();
        EXPECT_EQ(
            cluster.occurrences("RmJobStepStartCmd from uid 65534 (nobody) kind 7 on 127.0.0.9 refused"), 1);
        other.stop();
    }
    EXPECT_EQ(start(machine_name(0), "no.such.1.0", machine_name(0) + "/1"), "-2");
    EXPECT_EQ(start(machine_name(0), serial, "no-such-host.invalid/1"), "-1");
    EXPECT_EQ(cluster.occurrences("the start order names machine no-such-host.invalid"), 1) << cluster.log();
    EXPECT_EQ(cluster.occurrences("JOB_START: Step " + serial + " on "), 0);

    EXPECT_EQ(start(machine_name(0), serial, machine_name(0) + "/1/0=0.1"), "1") << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] { return schedCount("KZR_UPDATE_STEP_EVENT target=sched1 " + serial + " instances=") == 1; },
        kWaitMs))
        << harness::read_file(schedLog);
    EXPECT_TRUE(cluster.waitForLog("KZ: Step " + serial +
                                   ": state change Pending(old)->Running(cur)->Completed(new)"))
        << cluster.log();
    EXPECT_EQ(start(machine_name(0), serial, machine_name(0) + "/1"), "-3");

    // A parallel step: node 0 runs two tasks per machine beside its master task.
    int number = 0;
    std::string parallel = submitApiJob(machine_name(0), 9, &number, 0, Step::PARALLEL_JOB,
                                        [](Step* s) { s->addNode(twoTasksBesideTheMaster()); }) +
                           ".0";
    EXPECT_EQ(start(machine_name(0), parallel,
                    machine_name(0) + "/2/1=0.1,2=2.3+" + machine_name(1) + "/1+net=5000000000.7.sn0.1.5"),
              "1")
        << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] {
            return schedCount("KZR_UPDATE_STEP_EVENT target=sched1 " + parallel + " instances=0:0@" +
                              machine_name(0) + "[] 0:1@" + machine_name(0) + "[0-1] 0:2@" + machine_name(0) +
                              "[2-3] 1:3@" + machine_name(1) + "[] ") == 1;
        },
        kWaitMs))
        << harness::read_file(schedLog);
    // A step of job type 4 takes the order's class; the order's start flag is kept.
    int classed_number = 0;
    std::string classed = submitApiJob(machine_name(0), 9, &classed_number, 0, Step::SCHEDULER_CLASS_JOB,
                                       [](Step* s) { s->stepVars()->className(string("small")); }) +
                          ".0";
    EXPECT_EQ(start(machine_name(0), classed, machine_name(0) + "/1+class=large+start=1"), "1")
        << cluster.log();
    EXPECT_TRUE(
        cluster.waitForLog("JOB_START: Step " + classed + " takes the class \"large\" of the start order."))
        << cluster.log();
    // A job not of the API whose step has the master-task flag: the node made for machine 1 gets a master
    // task of its own (one instance there); node 0, which machine 0 shares, keeps its one master task.
    int mastered_number = 0;
    std::string mastered = submit(1, Step::PARALLEL_JOB, &mastered_number, "",
                                  [&](Step* s) {
                                      s->job()->schedulerId(string("sched1"));
                                      s->masterTaskFlag(1);
                                      Node* node = twoTasksBesideTheMaster();
                                      node->masterTask()->addResourceReq(string("ConsumableMemory"), 64);
                                      s->addNode(node);
                                  }) +
                           ".0";
    EXPECT_EQ(start(machine_name(0), mastered, machine_name(0) + "/2+" + machine_name(1) + "/1"), "1")
        << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] {
            return schedCount("KZR_UPDATE_STEP_EVENT target=sched1 " + mastered + " instances=0:0@" +
                              machine_name(0) + "[] 0:1@" + machine_name(0) + "[] 0:2@" + machine_name(0) +
                              "[] 1:4@" + machine_name(1) + "[] 1:3@" + machine_name(1) + "[] ") == 1;
        },
        kWaitMs))
        << harness::read_file(schedLog);

    // The adapter window is kept with the step's dispatch data in the job queue (mode 5 stored as 1).
    cluster.schedd.stop();
    JobQueue queue((cluster.spool + "/job_queue").c_str(), O_RDWR, 0660, JobQueue::SpoolErrorFn(),
                   JobQueue::JOB_QUEUE);
    // The stored step names its machines: this process knows them first.
    for (const auto& sd : startds) {
        Ref<Machine> known = Ref<Machine>::adopt(Machine::find_machine(sd->name.c_str(), 1), "stored");
    }
    Ref<Job> stored(queue.fetch(number), "stored");
    ASSERT_TRUE(stored);
    JobStep::cursor_t cursor = nullptr;
    Step* kept = stored->getFirstStep(cursor);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->networkUsages().size(), 1);
    const KzNetworkUsage& window = *kept->networkUsages()[0];
    EXPECT_EQ(window.network(), 5000000000LL);
    EXPECT_EQ(window.value16(), 7);
    EXPECT_EQ(window.adapter(), string("sn0"));
    EXPECT_EQ(window.shared(), 1);
    EXPECT_EQ(window.exclusive(), 0);
    EXPECT_EQ(window.windowMode(), 1);

    auto stored_step = [&](int n, Ref<Job>& job) {
        job = Ref<Job>(queue.fetch(n), "stored");
        JobStep::cursor_t c = nullptr;
        return job ? job->getFirstStep(c) : nullptr;
    };
    Ref<Job> classed_job;
    Step* k = stored_step(classed_number, classed_job);
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(k->stepVars()->className().data(), "large");
    EXPECT_EQ(k->startFlag(), 1);
    Ref<Job> mastered_job;
    Step* m = stored_step(mastered_number, mastered_job);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->startFlag(), 0);
    EXPECT_EQ(m->masterTaskFlag(), 1);
    std::vector<std::string> masters;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = m->nodes().next(nc); n != nullptr; n = m->nodes().next(nc)) {
        Task* t = n->masterTask();
        std::string reqs;
        if (t != nullptr) {
            ContextList<KzResourceReq>::cursor_t rc = nullptr;
            for (KzResourceReq* r = t->resourceReqs().next(rc); r != nullptr;
                 r = t->resourceReqs().next(rc)) {
                reqs += std::string(r->name().data()) + "=" + std::to_string(r->value());
            }
        }
        masters.push_back(t == nullptr ? "none" : std::to_string(t->instances().count()) + " " + reqs);
    }
    EXPECT_EQ(masters, (std::vector<std::string>{"1 ConsumableMemory=64", "1 ConsumableMemory=64"}));
}

// A serial step as the job command file makes it (one node whose one task is its master task) runs that
// task on the CPUs of the order's first task entry.
TEST_F(ScheddApi, ASerialStepsMasterTaskRunsOnTheCpusTheSchedulerChose) {
    addMachines(1);
    startResourceManager();
    startScheduler("sched1");
    startNegotiator();
    startSchedd();
    ASSERT_TRUE(cluster.waitForLog("SchedulerRegistration = <sched1, " + machine_name(0))) << cluster.log();
    startStartd(0, {"--report=2"});
    std::string serial = submitApiJob(machine_name(0), 9, nullptr, 0, Step::SERIAL_JOB,
                                      [](Step* s) {
                                          auto* node = new Node();
                                          auto* master = new Task();
                                          master->taskType(Task::MASTER_TASK);
                                          node->addTask(master);
                                          s->addNode(node);
                                      }) +
                         ".0";
    std::string out = asNobody({"217:" + serial + ":" + machine_name(0) + "/1/0=2.3"}, 1, machine_name(0));
    EXPECT_NE(out.find("TEST_API: answer 217 " + serial + "=1"), std::string::npos) << out << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] {
            return schedCount("KZR_UPDATE_STEP_EVENT target=sched1 " + serial + " instances=0:0@" +
                              machine_name(0) + "[2-3] ") == 1;
        },
        kWaitMs))
        << harness::read_file(schedLog);
}

// The MPICH master port (164) of a two-machine step: only a starter of the step's machines is heard (another
// host's port is refused and changes nothing); the port goes down the tree (163) only once both machines
// have started, and then reaches both machines with the first machine as the master's host.
TEST_F(ScheddApi, TheMpichMasterPortGoesDownOnlyFromTheStepsStarterOnceEveryMachineStarted) {
    addMachines(2);
    start();
    startStartd(0);
    startStartd(1);
    std::string step =
        submit(1, Step::PARALLEL_JOB, nullptr, "",
               [](Step* s) { s->stepVars()->flags(s->stepVars()->flags() | StepVars::MPICH); }) +
        ".0";
    ASSERT_EQ(jobStart(step, {0, 1}), 1) << cluster.log();
    auto ready = [&](const std::string& host, int port) {
        MungeCredential::setLocalHost(host.c_str());
        frame_test::Client c;
        string id(step.c_str());
        bool sent = c.connectTcp(cluster.streamPort, KIND_STARTER) &&
                    c.begin(164, KIND_STARTER, KIND_SCHEDD) && c.stream().route(id) &&
                    c.stream().route(port) && c.send();
        c.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        return sent;
    };
    ASSERT_TRUE(ready("127.0.0.9", 1111));
    EXPECT_TRUE(cluster.waitForLog("MPICH_READY: Step " + step + " requested by ")) << cluster.log();
    ASSERT_TRUE(ready(machine_name(0), 4567));
    EXPECT_TRUE(cluster.waitForLog("MPICH_READY: Received port 4567 for step " + step + "."))
        << cluster.log();
    // Machine 1 has not started: nothing goes down the tree.
    EXPECT_NE(jobStatus(0, step, kDispatchTime, Status::STATE_STARTING), schedd_test::kNoAnswer);
    EXPECT_FALSE(harness::eventually([&] { return startdCount(0, "TEST_STARTD: master port") > 0; }, 1000));
    EXPECT_NE(jobStatus(1, step, kDispatchTime, Status::STATE_STARTING), schedd_test::kNoAnswer);
    for (int i : {0, 1}) {
        EXPECT_TRUE(harness::eventually(
            [&] {
                return startdCount(i, "TEST_STARTD: master port step=" + step +
                                          " port=4567 host=" + machine_name(0)) == 1;
            },
            kWaitMs))
            << harness::read_file(startds[i]->log) << cluster.log();
    }
    EXPECT_EQ(startdCount(0, "port=1111") + startdCount(1, "port=1111"), 0);
}

// The verdicts that end an API step without its machines: the negotiator's not-run (65) is one notice Not
// Run; a step that allocates no machines is handed to its API process (the removal notice), and with the
// submitting host among the step's machines it is removed there and the job, now completing, ends; with
// the submitting host elsewhere nothing more happens.
TEST_F(ScheddApi, NotRunAndNoAllocateStepsAreHandedToTheApiProcess) {
    addMachines(1);
    start();
    startStartd(0, {"--report=2"});
    startApi({});

    std::string notrun = submitApiJob(machine_name(0), apiPort) + ".0";
    EXPECT_EQ(speak("localhost", KIND_CENTRAL_MANAGER, 65,
                    [&](NetRecordStream& s) {
                        string id(notrun.c_str());
                        string why("no machine fits");
                        return s.route(id) && s.route(why);
                    }),
              1);
    EXPECT_TRUE(
        harness::eventually([&] { return apiCount("step=" + notrun + " state=Not Run") == 1; }, kWaitMs))
        << apiLog() << cluster.log();

    struct Case {
        const char* what;
        int machine;  // where the step is dispatched; the submitting host is machine 0
        bool removed;
    };
    for (const Case& c :
         {Case{"submitting host among the machines", 0, true}, Case{"submitting host elsewhere", 1, false}}) {
        SCOPED_TRACE(c.what);
        std::string job = submitApiJob(machine_name(0), apiPort, nullptr, Step::NO_ALLOCATE);
        std::string step = job + ".0";
        ASSERT_EQ(jobStart(step, {c.machine}), 1) << cluster.log();
        EXPECT_TRUE(cluster.waitForLog("tellISS: Sending APINotifyOutboundTx to " + machine_name(0) + "."))
            << cluster.log();
        EXPECT_TRUE(harness::eventually([&] { return apiCount("step=" + step + " state=") >= 1; }, kWaitMs))
            << apiLog();
        if (c.removed) {
            EXPECT_TRUE(cluster.waitForLog("TERMINATE_JOB: Job " + job + " is terminating."))
                << cluster.log();
        } else {
            EXPECT_FALSE(cluster.waitForLog("TERMINATE_JOB: Job " + job + " is terminating.", 2000));
        }
    }
}

}  // namespace
