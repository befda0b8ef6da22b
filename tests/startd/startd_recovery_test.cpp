// A restart of Kelda_startd with the real Kelda_starter running a step whose status file cannot be read
// back: the daemon asks the step's starter for the job (SendJob, 88). Answered by the step's starter for the
// same dispatch, the fetched step is taken up and runs to its end with its tasks' exit status; an answer for
// another dispatch, or none (the starter stopped, then gone), fails the step with the recovery message. A
// starter that is gone leaves its step's tasks to one recovery starter, which ends the step with their own
// exit status.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/stream/RouteWord.h"
#include "tests/frame/frame_client.h"
#include "tests/startd/startd_cluster.h"

namespace {

using startd_test::Cluster;
using startd_test::kWaitMs;

class StartdRecovery : public startd_test::RootTest {
protected:
    // Enough steps for a restart to rebuild them on three threads.
    static constexpr int kManySteps = 34;

    void SetUp() override {
        RootTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        cluster.starter = KELDA_STARTER;
        work = cluster.dir.file("work");
        ::mkdir(work.c_str(), 0777);
        ::chmod(work.c_str(), 0777);
    }
    void TearDown() override {
        for (int n = 1; n <= kManySteps; ++n) {
            pid_t pid = 0;
            if (std::ifstream(work + "/pid." + std::to_string(n)) >> pid && pid > 0) {
                ::kill(pid, SIGKILL);
            }
            if (int starter = starterOf(n); starter > 0) {
                ::kill(starter, SIGCONT);
                ::kill(starter, SIGKILL);
            }
        }
        schedd.kill();
        // A process-tracking module the daemon started for the test ends with it.
        std::string name;
        int version = 0;
        pid_t tracker = 0;
        if (!trackingDir.empty() &&
            (std::ifstream(trackingDir + "/pt_module") >> name >> version >> tracker) && name == "proctrk" &&
            tracker > 0) {
            ::kill(tracker, SIGTERM);
        }
    }

    void startDaemon() {
        ASSERT_EQ(cluster.writeConfiguration("SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\n"),
                  "");
        cluster.startStartd();
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }
    bool startSchedd() { return schedd.start(TEST_SCHEDD, cluster, scheddPort); }
    std::string scheddLog() const { return schedd.log(); }
    bool waitSchedd(const std::string& text) const { return schedd.wait(text); }
    static std::string step(int n) { return "localhost." + std::to_string(n) + ".0"; }
    static long long dispatched(int n) { return 1700000200 + n; }

    // A step of nobody whose program writes its pid to work/pid.<n>, waits for work/go.<n> and exits 3;
    // checkpoint is its checkpoint setting (2: not checkpointable).
    int startWaitingStep(int n, int checkpoint = 2) {
        std::string script = work + "/prog." + std::to_string(n);
        std::ofstream(script) << "#!/bin/sh\necho $$ > " << work << "/pid." << n << "\n"
                              << "i=0\nwhile [ ! -e " << work << "/go." << n << " ] && [ $i -lt 600 ]; do\n"
                              << "  sleep 0.1; i=$((i+1))\ndone\nexit 3\n";
        ::chmod(script.c_str(), 0755);
        Ref<Job> job = startd_test::make_start_job("recover", n, dispatched(n));
        startd_test::add_script_task(*job, script, work);
        JobStep::cursor_t c = nullptr;
        job->getFirstStep(c)->stepVars()->checkpoint(checkpoint);
        return startd_test::send_job_start_order(cluster.streamPort, *job);
    }
    // Steps 1 to count, each running (the job manager heard it), with their starters' pids.
    void runSteps(int count, int* starters) {
        for (int n = 1; n <= count; ++n) {
            ASSERT_EQ(startWaitingStep(n), 1) << cluster.log();
            ASSERT_TRUE(waitSchedd("status step=" + step(n) + " dispatch=" + std::to_string(dispatched(n)) +
                                   " state=4 "))
                << scheddLog() << cluster.log();
            starters[n] = starterOf(n);
            ASSERT_GT(starters[n], 0);
        }
    }
    // The pid of the starter of step n (0 when its status file names none).
    int starterOf(int n) const {
        StatusFile f(string(cluster.execute.c_str()), string(step(n).c_str()));
        int pid = 0;
        return f.restore(StatusFile::STARTER_PID, pid) == StatusFile::OK ? pid : 0;
    }
    std::string statusFile(int n) const { return cluster.execute + "/job_status." + step(n); }

    startd_test::ScheddStandIn schedd;
    std::string work;
    std::string trackingDir;
};

// Three running steps, the daemon killed outright; then step 1's status file is cut short (its starter
// answers), step 2's names another dispatch time and no owner (its starter's answer is refused), step 3's is
// cut short and its starter is stopped, then killed while the new daemon asks it.
TEST_F(StartdRecovery, AStepWhoseStatusFileCannotBeReadIsTakenOnlyFromItsOwnStarter) {
    ASSERT_TRUE(startSchedd());
    startDaemon();
    int starters[4] = {};
    ASSERT_NO_FATAL_FAILURE(runSteps(3, starters));
    cluster.startd.kill();
    for (int n : {1, 3}) {
        ASSERT_EQ(::truncate(statusFile(n).c_str(), 20), 0);
    }
    {
        ::unlink(statusFile(2).c_str());
        StatusFile f(string(cluster.execute.c_str()), string(step(2).c_str()));
        ASSERT_EQ(f.create(), StatusFile::OK);
        f.save(StatusFile::SCHEDD_HOST, string("localhost"));
        f.save(StatusFile::DISPATCH_TIME, dispatched(2) + 1);
        f.save(StatusFile::STARTER_PID, starters[2]);
    }
    ASSERT_EQ(::kill(starters[3], SIGSTOP), 0);
    cluster.startStartd();
    ASSERT_TRUE(cluster.waitForLog("asking its starter " + std::to_string(starters[3]))) << cluster.log();
    ASSERT_EQ(::kill(starters[3], SIGKILL), 0);

    const std::string failed = "Startd could not read Job Status File or reach the Starter.";
    EXPECT_TRUE(cluster.waitForLog("JOB_RECOVERY: Step " + step(1) + ": taken from its starter " +
                                   std::to_string(starters[1])))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("JOB_RECOVERY: Step " + step(2) +
                                   ": the job its starter sent is refused: it was dispatched at"))
        << cluster.log();
    // Each failed step is reported once (its files reach the terminated directory while its status is on
    // its way, and are not sent again at this start-up). A file that cannot be read gives no dispatch time.
    for (int n : {2, 3}) {
        const std::string failure = "status step=" + step(n) +
                                    " dispatch=" + std::to_string(n == 2 ? dispatched(2) + 1 : 0) +
                                    " state=15 messages=1";
        EXPECT_TRUE(waitSchedd(failure)) << scheddLog() << cluster.log();
        EXPECT_TRUE(waitSchedd("first=" + failed)) << scheddLog();
    }
    // The step taken back runs to its end; its file can be read again.
    StatusFile rewritten(string(cluster.execute.c_str()), string(step(1).c_str()));
    int pid = 0;
    EXPECT_EQ(rewritten.restore(StatusFile::STARTER_PID, pid), StatusFile::OK);
    EXPECT_EQ(pid, starters[1]);
    std::ofstream(work + "/go.1") << "go\n";
    EXPECT_TRUE(waitSchedd("end step=" + step(1) + " state=11 exit=768")) << scheddLog() << cluster.log();
    for (int n : {1, 2, 3}) {
        EXPECT_EQ(Cluster::count(scheddLog(), "end step=" + step(n) + " "), 1) << scheddLog();
    }
}

// Steps' starters killed outright while the daemon runs: each task runs on under its keeper and one
// recovery starter takes it over. Step 1 ends once with its task's own exit code; step 2 takes the daemon's
// orders under its recovery starter: preempted (the task stopped), then killed (the step removed).
TEST_F(StartdRecovery, TheTaskOfAKilledStarterRunsOnUnderOneRecoveryStarter) {
    ASSERT_TRUE(startSchedd());
    startDaemon();
    pid_t tasks[3] = {};
    int starters[3] = {};
    int recovery[3] = {};
    const std::string took = "taking over 1 task(s) of the starter that is gone, 1 running";
    ASSERT_NO_FATAL_FAILURE(runSteps(2, starters));
    for (int n : {1, 2}) {
        ASSERT_EQ(::kill(starters[n], SIGKILL), 0);
        ASSERT_TRUE(cluster.waitForLog("JOB_RECOVERY: Step " + step(n) +
                                       ": Starting in recover mode. Starter process id = "))
            << cluster.log();
        ASSERT_TRUE(harness::eventually([&] { return starterOf(n) != starters[n]; }, kWaitMs));
        recovery[n] = starterOf(n);
        // The recovery starter's own log (merged into the starter log once it has ended) says so.
        const std::string own_log = cluster.dir.file("StarterLog." + std::to_string(recovery[n]));
        ASSERT_TRUE(harness::eventually(
            [&] {
                return harness::read_file(own_log).find("Step " + step(n) + ": " + took) != std::string::npos;
            },
            kWaitMs))
            << harness::read_file(own_log);
        ASSERT_TRUE(std::ifstream(work + "/pid." + std::to_string(n)) >> tasks[n]);
        EXPECT_EQ(::kill(tasks[n], 0), 0) << "the task ended with its starter";
    }
    {
        // A task spawned into the taken-over step (167, as a spawner sends it): its recovery starter never
        // made the owner's plan and starts none (it would have run the command as root).
        frame_test::Client client;
        string id = step(1).c_str();
        int first = 99;
        ASSERT_TRUE(client.connectTcp(cluster.streamPort, KIND_STARTER) &&
                    client.begin(167, KIND_STARTER, KIND_STARTD) && client.stream().route(id) &&
                    client.send() && client.reply() && client.stream().route(first));
        std::string said;
        if (first == 1) {
            string command = "/usr/bin/id -un";
            int stdio = 0;
            int second = 99;
            int ready = 1;
            client.stream().encode();
            if (client.stream().route(command) && client.stream().route(stdio) &&
                client.stream().endofrecord(1) && client.reply() && client.stream().route(second) &&
                second == 0) {
                client.stream().encode();
                client.stream().route(ready) && client.stream().endofrecord(1);
                char buf[256];
                for (ssize_t got; (got = ::read(client.stream().get_fd(), buf, sizeof buf)) > 0;) {
                    said.append(buf, static_cast<size_t>(got));
                }
            }
        }
        EXPECT_EQ(first, -9) << "spawned as: " << said;
    }
    // A task-manager connection of a starter of the step (76) reaches the recovery starter, which tells
    // the task it took over and, once it has ended, its exit and the end. The answer (an int record of 8
    // bytes) is read off the socket as a starter reads it.
    frame_test::Client manager;
    {
        string id = step(1).c_str();
        ASSERT_TRUE(manager.connectTcp(cluster.streamPort, KIND_STARTER) &&
                    manager.begin(76, KIND_STARTER, KIND_STARTD) && manager.stream().route(id) &&
                    manager.send());
    }
    std::string said;
    auto read_until = [&](const std::string& text) {
        char buf[256];
        for (ssize_t got; said.find(text) == std::string::npos &&
                          (got = ::read(manager.stream().get_fd(), buf, sizeof buf)) > 0;) {
            said.append(buf, static_cast<size_t>(got));
        }
        return said.find(text) != std::string::npos;
    };
    const std::string tasks_line = "tasks 1 " + std::to_string(tasks[1]) + "\n";
    EXPECT_TRUE(read_until(tasks_line)) << said;
    std::ofstream(work + "/go.1") << "go\n";
    EXPECT_TRUE(waitSchedd("end step=" + step(1) + " state=11 exit=768")) << scheddLog() << cluster.log();
    EXPECT_TRUE(read_until("end\n")) << said;
    EXPECT_EQ(said.substr(8), tasks_line + "exit " + std::to_string(tasks[1]) + " 768\nend\n") << said;

    auto state = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        return std::getline(in, line) && line.rfind(')') != std::string::npos ? line[line.rfind(')') + 2]
                                                                              : 'X';
    };
    // The orders once the recovery starter has taken the task over (above).
    EXPECT_EQ(startd_test::send_tree_job_order(cluster.streamPort, step(2), 95, dispatched(2), KIND_SCHEDD),
              1);
    EXPECT_TRUE(harness::eventually([&] { return state(tasks[2]) == 'T'; }, kWaitMs)) << state(tasks[2]);
    EXPECT_TRUE(
        waitSchedd("status step=" + step(2) + " dispatch=" + std::to_string(dispatched(2)) + " state=18 "))
        << scheddLog();
    EXPECT_EQ(startd_test::send_tree_job_order(cluster.streamPort, step(2), 53, dispatched(2), KIND_SCHEDD),
              1);
    EXPECT_TRUE(waitSchedd("end step=" + step(2) + " state=13 ")) << scheddLog() << cluster.log();
    EXPECT_TRUE(
        harness::eventually([&] { return state(tasks[2]) == 'X' || state(tasks[2]) == 'Z'; }, kWaitMs));
    EXPECT_EQ(Cluster::count(cluster.log(), "Starting Kelda_starter in recovery mode"), 2) << cluster.log();
    for (int n : {1, 2}) {
        EXPECT_EQ(Cluster::count(scheddLog(), "end step=" + step(n) + " "), 1) << scheddLog();
    }
    // Nothing of the steps is left in the execute directory (the keepers' records are root's in the owner's
    // step directory).
    for (int n : {1, 2}) {
        struct stat st {};
        const std::string dir = cluster.execute + "/" + step(n);
        EXPECT_TRUE(harness::eventually([&] { return ::lstat(dir.c_str(), &st) != 0; }, kWaitMs)) << dir;
    }
}

// A checkpointable step names no directory of its own, but its starter works in <execute>/<step id> and its
// tasks' keepers keep their records there: its recovery starter takes the task over, and when that starter
// is killed too the step ends and its task goes with it; nothing of the step is left in the execute
// directory.
TEST_F(StartdRecovery, ACheckpointableStepsTasksAreTakenOverAndEndWithIt) {
    ASSERT_TRUE(startSchedd());
    startDaemon();
    ASSERT_EQ(startWaitingStep(1, 1), 1) << cluster.log();
    ASSERT_TRUE(
        waitSchedd("status step=" + step(1) + " dispatch=" + std::to_string(dispatched(1)) + " state=4 "))
        << scheddLog() << cluster.log();
    const int starter = starterOf(1);
    ASSERT_GT(starter, 0);
    pid_t task = 0;
    ASSERT_TRUE(
        harness::eventually([&] { return (std::ifstream(work + "/pid.1") >> task) && task > 0; }, kWaitMs));
    ASSERT_EQ(::kill(starter, SIGKILL), 0);
    ASSERT_TRUE(harness::eventually([&] { return starterOf(1) != starter && starterOf(1) > 0; }, kWaitMs))
        << cluster.log();
    const int recovery = starterOf(1);
    const std::string own_log = cluster.dir.file("StarterLog." + std::to_string(recovery));
    ASSERT_TRUE(harness::eventually(
        [&] {
            return harness::read_file(own_log).find(
                       "taking over 1 task(s) of the starter that is gone, 1 "
                       "running") != std::string::npos;
        },
        kWaitMs))
        << harness::read_file(own_log) << cluster.log();
    EXPECT_EQ(::kill(task, 0), 0) << "the task ended with its starter";
    ASSERT_EQ(::kill(recovery, SIGKILL), 0);
    EXPECT_TRUE(cluster.waitForLog("Step " + step(1) +
                                   ": 1 task(s) left by its starters killed with their "
                                   "keepers."))
        << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] { return ::kill(task, 0) != 0 || ::waitpid(task, nullptr, WNOHANG) > 0; }, kWaitMs))
        << "the task outlived its step";
    EXPECT_TRUE(waitSchedd("end step=" + step(1) + " ")) << scheddLog() << cluster.log();
    const std::string dir = cluster.execute + "/" + step(1);
    struct stat st {};
    EXPECT_TRUE(harness::eventually([&] { return ::lstat(dir.c_str(), &st) != 0; }, kWaitMs)) << dir;
    EXPECT_EQ(Cluster::count(scheddLog(), "end step=" + step(1) + " "), 1) << scheddLog();
}

// With process tracking: the job tracked for the killed starter goes on under its recovery starter (the
// tracker lists the new pid in place of the old one) and is ended under it once the task has ended.
TEST_F(StartdRecovery, ATrackedStepIsTrackedUnderItsRecoveryStarter) {
    const std::string root = cluster.dir.file("root");
    startd_test::make_proc_root(root);
    std::string module_dir = KELDA_PROCTRK;
    module_dir = module_dir.substr(0, module_dir.rfind('/'));
    ASSERT_TRUE(startSchedd());
    ASSERT_EQ(cluster.writeConfiguration(
                  "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
                  "\nPROCESS_TRACKING = true\nPROCESS_TRACKING_EXTENSION = " + module_dir + "\n"),
              "");
    trackingDir = root + "/run/kelda/processtracking";
    cluster.startStartd({"--system-root=" + root});
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    int starters[2] = {};
    ASSERT_NO_FATAL_FAILURE(runSteps(1, starters));
    ASSERT_TRUE(cluster.waitForLog("Starter pid " + std::to_string(starters[1]) +
                                   " has been registered with process tracking module"))
        << cluster.log();
    ASSERT_EQ(::kill(starters[1], SIGKILL), 0);
    ASSERT_TRUE(cluster.waitForLog("JOB_RECOVERY: Step " + step(1) + ": Starting in recover mode."))
        << cluster.log();
    // The daemon saves the new starter's pid right after that line.
    ASSERT_TRUE(harness::eventually([&] { return starterOf(1) != starters[1]; }, kWaitMs));
    const int recovery = starterOf(1);
    EXPECT_TRUE(cluster.waitForLog("The job of starter pid " + std::to_string(starters[1]) +
                                   " is tracked under starter pid " + std::to_string(recovery) + "."))
        << cluster.log() << harness::read_file(trackingDir + "/pt_log");
    const std::string jobs = harness::read_file(trackingDir + "/pt_jobs");
    EXPECT_NE(jobs.find("\n" + std::to_string(recovery) + " "), std::string::npos) << jobs;
    EXPECT_EQ(jobs.find("\n" + std::to_string(starters[1]) + " "), std::string::npos) << jobs;
    std::ofstream(work + "/go.1") << "go\n";
    EXPECT_TRUE(waitSchedd("end step=" + step(1) + " state=11 exit=768")) << scheddLog() << cluster.log();
    EXPECT_TRUE(
        cluster.waitForLog("Killed every process of the job with starter pid " + std::to_string(recovery)))
        << cluster.log();
}

// CPU affinity: a bound step whose starter died while no daemon ran keeps its CPU unit under its recovery
// starter (found again through its keeper's mask), so a new step is bound to another CPU.
TEST_F(StartdRecovery, ABoundStepTakenOverAfterARestartKeepsItsCpu) {
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) {
        GTEST_SKIP() << "needs two online CPUs";
    }
    auto cpus = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                return line.substr(line.find_first_not_of(" \t", sizeof "Cpus_allowed_list:" - 1));
            }
        }
        return std::string();
    };
    ASSERT_TRUE(startSchedd());
    cluster.debug += " D_AFFINITY";
    ASSERT_EQ(cluster.writeConfiguration("SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
                                         "\nCPU_AFFINITY_MODE = LOGICAL\n"),
              "");
    cluster.startStartd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    int starters[3] = {};
    ASSERT_NO_FATAL_FAILURE(runSteps(1, starters));
    pid_t tasks[3] = {};
    ASSERT_TRUE(std::ifstream(work + "/pid.1") >> tasks[1]);
    const std::string bound = cpus(tasks[1]);
    ASSERT_EQ(bound.find_first_of(",-"), std::string::npos) << bound;
    cluster.startd.signal(SIGSTOP);
    ASSERT_EQ(::kill(starters[1], SIGKILL), 0);
    cluster.startd.kill();
    // The starter is collected (else its mask would still be read): the unit is found by its task's keeper's
    // mask, and goes to the recovery starter.
    ASSERT_TRUE(harness::eventually(
        [&] {
            return ::waitpid(starters[1], nullptr, WNOHANG) == starters[1] || ::kill(starters[1], 0) != 0;
        },
        kWaitMs));
    cluster.startStartd();
    ASSERT_TRUE(cluster.waitForLog("JOB_RECOVERY: Step " + step(1) + ": Starting in recover mode."))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("is held by pid " + std::to_string(starters[1]) + " for " + step(1) + "."))
        << cluster.log();
    ASSERT_TRUE(harness::eventually([&] { return starterOf(1) != starters[1]; }, kWaitMs));
    EXPECT_TRUE(cluster.waitForLog("The CPU unit of pid " + std::to_string(starters[1]) + " is held by pid " +
                                   std::to_string(starterOf(1)) + " for " + step(1) + "."))
        << cluster.log();
    ASSERT_EQ(startWaitingStep(2), 1) << cluster.log();
    ASSERT_TRUE(
        waitSchedd("status step=" + step(2) + " dispatch=" + std::to_string(dispatched(2)) + " state=4 "))
        << scheddLog() << cluster.log();
    ASSERT_TRUE(harness::eventually(
        [&] { return (std::ifstream(work + "/pid.2") >> tasks[2]) && tasks[2] > 0; }, kWaitMs));
    const std::string other = cpus(tasks[2]);
    EXPECT_EQ(other.find_first_of(",-"), std::string::npos) << other;
    EXPECT_NE(other, bound) << cluster.log();
    EXPECT_EQ(cpus(tasks[1]), bound);
    for (int n : {1, 2}) {
        std::ofstream(work + "/go." + std::to_string(n)) << "go\n";
        EXPECT_TRUE(waitSchedd("end step=" + step(n) + " state=11 exit=768")) << scheddLog() << cluster.log();
    }
}

// The daemon stopped, the steps' starters killed, then the daemon killed and started again: each ping goes
// unanswered and one recovery starter takes each step over. Step 1's task ended while no daemon ran, step
// 2's runs on, step 3's task and its keeper were killed too (no status was written).
TEST_F(StartdRecovery, StepsWhoseStartersDiedWhileTheDaemonWasStoppedAreTakenOverOnItsRestart) {
    ASSERT_TRUE(startSchedd());
    startDaemon();
    int starters[4] = {};
    ASSERT_NO_FATAL_FAILURE(runSteps(3, starters));
    cluster.startd.signal(SIGSTOP);
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(::kill(starters[n], SIGKILL), 0);
    }
    cluster.startd.kill();
    pid_t tasks[4] = {};
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(std::ifstream(work + "/pid." + std::to_string(n)) >> tasks[n]);
    }
    std::ofstream(work + "/go.1") << "go\n";
    // The task's keeper is its parent.
    std::ifstream stat("/proc/" + std::to_string(tasks[3]) + "/stat");
    std::string line;
    ASSERT_TRUE(std::getline(stat, line));
    pid_t keeper = std::atoi(line.substr(line.rfind(')') + 4).c_str());
    ASSERT_GT(keeper, 1);
    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    ASSERT_EQ(::kill(tasks[3], SIGKILL), 0);
    for (int i = 0; i < 300 && (::kill(tasks[1], 0) == 0 || ::kill(tasks[3], 0) == 0); ++i) {
        ::usleep(20000);
    }
    cluster.startStartd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    for (int n = 1; n <= 3; ++n) {
        EXPECT_TRUE(cluster.waitForLog("JOB_RECOVERY: Step " + step(n) + ": the starter " +
                                       std::to_string(starters[n]) + " does not answer."))
            << cluster.log();
        EXPECT_TRUE(cluster.waitForLog("JOB_RECOVERY: Step " + step(n) + ": Starting in recover mode."))
            << cluster.log();
    }
    EXPECT_TRUE(waitSchedd("end step=" + step(1) + " state=11 exit=768")) << scheddLog() << cluster.log();
    EXPECT_TRUE(
        waitSchedd("status step=" + step(3) + " dispatch=" + std::to_string(dispatched(3)) + " state=15 "))
        << scheddLog() << cluster.log();
    EXPECT_TRUE(waitSchedd("first=The starter of the step ended; its tasks could not be taken over."))
        << scheddLog();
    std::ofstream(work + "/go.2") << "go\n";
    EXPECT_TRUE(waitSchedd("end step=" + step(2) + " state=11 exit=768")) << scheddLog() << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), "Starting Kelda_starter in recovery mode"), 3) << cluster.log();
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(Cluster::count(scheddLog(), "end step=" + step(n) + " "), 1) << scheddLog();
    }
}

// Many steps at a restart: the daemon rebuilds them on several threads and pings their starters from a
// shared pool. Each step is rebuilt once and goes on once, whichever way: most are pinged, two status files
// are cut short (their jobs are fetched from their starters), one starter is gone (a recovery starter takes
// its task over). The log's count lines stay whole while the rebuilds write side by side, and every step
// ends once with its task's exit code when its starter, which outlived the old daemon, ends.
TEST_F(StartdRecovery, ManyStepsAtARestartAreEachRebuiltAndTakenUpOnce) {
    ASSERT_TRUE(startSchedd());
    startDaemon();
    int starters[kManySteps + 1] = {};
    ASSERT_NO_FATAL_FAILURE(runSteps(kManySteps, starters));
    cluster.startd.kill();
    const std::set<int> cut = {5, 20};
    const int gone = 11;
    for (int n : cut) {
        ASSERT_EQ(::truncate(statusFile(n).c_str(), 20), 0);
    }
    ASSERT_EQ(::kill(starters[gone], SIGKILL), 0);
    const size_t offset = cluster.log().size();
    cluster.startStartd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    auto how = [&](int n) {
        return "JOB_RECOVERY: Step " + step(n) +
               (cut.count(n) != 0 ? std::string(": taken from its starter ")
                : n == gone       ? std::string(": Starting in recover mode.")
                                  : ": the starter " + std::to_string(starters[n]) + " answered");
    };
    for (int n = 1; n <= kManySteps; ++n) {
        EXPECT_TRUE(cluster.waitForLog(how(n))) << cluster.log().substr(offset);
    }
    const std::string restarted = cluster.log().substr(offset);
    for (int n = 1; n <= kManySteps; ++n) {
        EXPECT_EQ(Cluster::count(restarted, "JOB_RECOVERY: Step " + step(n) + " rebuilt from"),
                  cut.count(n) != 0 ? 0 : 1)
            << step(n);
        EXPECT_EQ(Cluster::count(restarted, how(n)), 1) << step(n);
    }
    EXPECT_EQ(Cluster::count(restarted, "Starting Kelda_starter in recovery mode"), 1) << restarted;
    // Each count line whole, and the count reaches one share a step.
    std::istringstream lines(restarted);
    int highest = 0;
    const std::regex whole(R"(.*\] shutdown_active_count (in|de)creasing from (\d+) to (\d+)$)");
    for (std::string line; std::getline(lines, line);) {
        if (line.find("shutdown_active_count") == std::string::npos) {
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        highest = std::max(highest, std::atoi(m[3].str().c_str()));
    }
    EXPECT_EQ(highest, kManySteps) << restarted;
    for (int n = 1; n <= kManySteps; ++n) {
        std::ofstream(work + "/go." + std::to_string(n)) << "go\n";
    }
    for (int n = 1; n <= kManySteps; ++n) {
        EXPECT_TRUE(waitSchedd("end step=" + step(n) + " state=11 exit=768")) << scheddLog() << cluster.log();
    }
    for (int n = 1; n <= kManySteps; ++n) {
        EXPECT_EQ(Cluster::count(scheddLog(), "end step=" + step(n) + " "), 1) << scheddLog();
    }
}

}  // namespace
