// Checkpoints of a step through Kelda_startd with the real Kelda_starter: a step that checkpoints at
// intervals gets its checkpoint order when its interval comes, its program takes the checkpoint signal,
// the starter's start and end reach the job manager (the job-manager stand-in logs them) and the next,
// longer interval starts; orders and updates from senders the step does not name change nothing.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/RouteWord.h"
#include "tests/frame/frame_client.h"
#include "tests/startd/startd_cluster.h"

namespace {

using startd_test::Cluster;
using startd_test::kWaitMs;

class StartdCkpt : public startd_test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        cluster.starter = KELDA_STARTER;
        cluster.debug = "D_STEP D_CKPT";
        work = cluster.dir.file("work");
        ::mkdir(work.c_str(), 0777);
        ::chmod(work.c_str(), 0777);
    }
    void TearDown() override { schedd.kill(); }

    bool start() {
        std::string config = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
                             "\nMIN_CKPT_INTERVAL = 2\nMAX_CKPT_INTERVAL = 3\n";
        EXPECT_EQ(cluster.writeConfiguration(config), "");
        cluster.startStartd();
        return cluster.waitStarted();
    }
    bool startSchedd() { return schedd.start(TEST_SCHEDD, cluster, scheddPort); }
    std::string scheddLog() const { return schedd.log(); }
    bool waitSchedd(const std::string& text) const { return schedd.wait(text); }

    // A step of nobody that checkpoints at intervals (or by the setting given, with the step flags given):
    // its program writes a line into its checkpoint file, work/ckpt.<n>, on every SIGUSR2 until work/go.<n>
    // appears. The trap only notes the signal and the loop writes the line: the shell drops a signal that
    // comes while it still runs a trap's commands.
    // master_vip, when given, is the step's master virtual address (its host this one).
    int startCheckpointingStep(int n, int setting = 5, int flags = 0, long long wall_clock_hard = -1,
                               const std::string& master_vip = "") {
        std::string script = work + "/prog." + std::to_string(n);
        std::ofstream(script) << "#!/bin/sh\n"
                              << "ck=0\ntrap 'ck=1' USR2\n"
                              << "i=0\nwhile [ ! -e " << work << "/go." << n << " ] && [ $i -lt 600 ]; do\n"
                              << "  sleep 0.1; i=$((i+1))\n"
                              << "  if [ $ck = 1 ]; then ck=0; echo checkpoint >> \"$KELDA_CKPT_FILE\"; fi\n"
                              << "done\n";
        ::chmod(script.c_str(), 0755);
        Ref<Job> job = startd_test::make_start_job("ckpt", n, 1700000100 + n);
        JobStep::cursor_t c = nullptr;
        Step* step = job->getFirstStep(c);
        step->stepVars()->checkpoint(setting);
        step->stepVars()->flags(step->stepVars()->flags() | flags);
        step->stepVars()->wallClockLimits(wall_clock_hard, -1);
        step->stepVars()->initialDir(work.c_str());
        step->stepVars()->ckptFile((work + "/ckpt." + std::to_string(n)).c_str());
        if (!master_vip.empty()) {
            step->masterVirtualAddress(master_vip.c_str());
            step->peHostName("localhost");
        }
        auto* task = new Task();
        task->taskType(Task::MASTER_TASK);
        task->taskVars()->executable(script.c_str());
        auto* node = new Node();
        node->addTask(task);
        step->addNode(node);
        return startd_test::send_job_start_order(cluster.streamPort, *job);
    }
    static std::string step(int n) { return "localhost." + std::to_string(n) + ".0"; }
    // A checkpoint order (94) of the kind for step n as a daemon of the kind given.
    bool orderAs(int n, int kind, int order = CkptParms::CKPT) {
        Ref<CkptParms> p(new CkptParms(), "test");
        p->stepId(step(n).c_str());
        p->kind(order);
        frame_test::Client c;
        Element* e = p.get();
        return c.connectTcp(cluster.streamPort, kind) && c.begin(94, kind, KIND_STARTD) &&
               c.stream().route(e) && c.send();
    }

    startd_test::ScheddStandIn schedd;
    std::string work;
};

TEST_F(StartdCkpt, IntervalCheckpointReachesTheProgramAndTheJobManager) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startCheckpointingStep(1), 1) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Step " + step(1) + " added to ckpt interval queue, interval = 2."))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Checkpoint interval occured for step " + step(1) + ".")) << cluster.log();
    EXPECT_TRUE(waitSchedd("ckpt step=" + step(1) + " event=1 ")) << scheddLog() << cluster.log();
    EXPECT_TRUE(waitSchedd("ckpt step=" + step(1) + " event=3 rc=0 ")) << scheddLog() << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] { return harness::read_file(work + "/ckpt.1").find("checkpoint") != std::string::npos; },
        kWaitMs))
        << cluster.log();
    // The end started the next interval: twice the first, held at the maximum.
    EXPECT_TRUE(cluster.waitForLog("Step " + step(1) + " added to ckpt interval queue, interval = 3."))
        << cluster.log();
    // The checkpoint's time did not count against the wall clock: held from its start to its end.
    const std::string log = cluster.log();
    const size_t held = log.find(step(1) + ": Wall clock timers held.");
    ASSERT_NE(held, std::string::npos) << log;
    EXPECT_GT(held, log.find("Checkpoint interval occured for step " + step(1) + "."));
    EXPECT_NE(log.find(step(1) + ": Wall clock timers count again.", held), std::string::npos) << log;
    std::ofstream(work + "/go.1") << "go\n";
}

// Orders and updates for a running step from senders it does not name: a checkpoint order from a daemon
// that is not the job manager, an update over TCP from a root process that is not the step's starter. Both
// are refused and nothing reaches the starter or the job manager.
TEST_F(StartdCkpt, SendersTheStepDoesNotNameChangeNothing) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startCheckpointingStep(2), 1) << cluster.log();
    ASSERT_TRUE(waitSchedd("status step=" + step(2) + " dispatch=1700000102 state=4 ")) << scheddLog();
    ASSERT_TRUE(orderAs(2, KIND_MASTER));
    EXPECT_TRUE(cluster.waitForLog("a checkpoint order comes only from the job manager of the step's job"));
    {
        Ref<CkptUpdateData> u(new CkptUpdateData(), "test");
        u->stepId(step(2).c_str());
        u->event(CkptUpdateData::ENDED);
        u->appendMessage("forged");
        frame_test::Client c;
        Element* e = u.get();
        ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_STARTER) &&
                    c.begin(93, KIND_STARTER, KIND_STARTD) && c.stream().route(e) && c.send());
    }
    EXPECT_TRUE(cluster.waitForLog("a checkpoint update comes only from the step's starter"));
    // The step's interval still runs as before: its first checkpoint comes from the timer.
    EXPECT_TRUE(waitSchedd("ckpt step=" + step(2) + " event=3 rc=0 ")) << scheddLog() << cluster.log();
    EXPECT_EQ(Cluster::count(scheddLog(), "forged"), 0) << scheddLog();
    EXPECT_EQ(Cluster::count(scheddLog(), "ckpt step=" + step(2) + " event=1 "), 1) << scheddLog();
    std::ofstream(work + "/go.2") << "go\n";
}

// A kill of a step whose checkpoint the master of its master host runs aborts that checkpoint there first
// (order kind 6 without the time-limit mark), then ends the step; a kill of such a step that is not
// checkpointing sends no abort.
TEST_F(StartdCkpt, AKillDuringTheMastersCheckpointAbortsItThereFirst) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(cluster.startMaster()) << cluster.masterLog();
    ASSERT_TRUE(start()) << cluster.log();
    for (int n : {4, 5}) {
        ASSERT_EQ(startCheckpointingStep(n, 3, StepVars::CKPT_VIRTUAL_MASTER), 1) << cluster.log();
        ASSERT_TRUE(waitSchedd("status step=" + step(n) + " dispatch=" + std::to_string(1700000100 + n) +
                               " state=4 "))
            << scheddLog();
    }
    ASSERT_TRUE(orderAs(4, KIND_SCHEDD));
    EXPECT_TRUE(harness::eventually(
        [&] {
            return cluster.masterLog().find("TEST_MASTER: ckpt order step=" + step(4) +
                                            " kind=1 mark=0 from localhost.") != std::string::npos;
        },
        kWaitMs))
        << cluster.masterLog() << cluster.log();
    for (int n : {4, 5}) {
        EXPECT_EQ(
            startd_test::send_tree_job_order(cluster.streamPort, step(n), 53, 1700000100 + n, KIND_SCHEDD),
            1);
        EXPECT_TRUE(cluster.waitForLog("Deleting active job " + step(n) + ".")) << cluster.log();
    }
    EXPECT_TRUE(harness::eventually(
        [&] {
            return cluster.masterLog().find("TEST_MASTER: ckpt order step=" + step(4) +
                                            " kind=6 mark=0 from localhost.") != std::string::npos;
        },
        kWaitMs))
        << cluster.masterLog();
    std::string log = cluster.log();
    size_t abort = log.find("Sending CKPT_ABORT order for step " + step(4) + " to master on localhost.");
    ASSERT_NE(abort, std::string::npos) << log;
    EXPECT_LT(abort, log.find("Deleting active job " + step(4) + ".")) << log;
    EXPECT_EQ(Cluster::count(log, "Sending CKPT_ABORT order for step " + step(5)), 0) << log;
    EXPECT_EQ(Cluster::count(cluster.masterLog(), "ckpt order step=" + step(5)), 0) << cluster.masterLog();
}

// A step checkpointed through its master registers its master virtual address for its master host at its
// start and drops it at its end; an address that is none rejects the step (Status 12).
TEST_F(StartdCkpt, AVirtualMasterStepRegistersItsMasterAddressForItsRun) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startCheckpointingStep(10, 3, StepVars::CKPT_VIRTUAL_MASTER, -1, "10.77.0.4"), 1)
        << cluster.log();
    ASSERT_TRUE(waitSchedd("status step=" + step(10) + " dispatch=1700000110 state=4 ")) << scheddLog();
    EXPECT_TRUE(cluster.waitForLog(step(10) + ": Master VIP is 10.77.0.4.")) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog(step(10) + ": ZOL Hostname is localhost.")) << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), step(10) + ": Master VIP 10.77.0.4 removed."), 0);
    std::ofstream(work + "/go.10") << "go\n";
    EXPECT_TRUE(cluster.waitForLog(step(10) + ": Master VIP 10.77.0.4 removed.")) << cluster.log();

    startCheckpointingStep(11, 3, StepVars::CKPT_VIRTUAL_MASTER, -1, "10.77.0.x");
    EXPECT_TRUE(cluster.waitForLog("8393-020 Internal error: inet_pton call failed")) << cluster.log();
    EXPECT_TRUE(waitSchedd("status step=" + step(11) + " dispatch=1700000111 state=12 ")) << scheddLog();
}

// A preempted step (the job manager's 95, then 96) and a suspended one (the master's suspend 48, then
// resume 46) neither count their wall clock nor take their interval checkpoint while they stand: both come
// after the resume.
TEST_F(StartdCkpt, AStoppedStepsWallClockAndCheckpointIntervalWaitForItsResume) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    struct Case {
        const char* what;
        int n;
        std::function<bool()> hold;
        std::function<bool()> release;
    };
    auto empty = [&](int code) {
        frame_test::Client c;
        bool ok = c.connectTcp(cluster.streamPort, KIND_MASTER) && c.begin(code, KIND_MASTER, KIND_STARTD) &&
                  c.send();
        c.endTransmission();
        return ok;
    };
    auto resumeStep = [&](int n) {
        frame_test::Client c;
        string id = step(n).c_str();
        bool ok = c.connectTcp(cluster.streamPort, KIND_SCHEDD) && c.begin(96, KIND_SCHEDD, KIND_STARTD) &&
                  c.stream().route(id) && c.send();
        c.endTransmission();
        return ok;
    };
    const Case cases[] = {
        {"preempted", 6,
         [&] {
             return startd_test::send_tree_job_order(cluster.streamPort, step(6), 95, 1700000106,
                                                     KIND_SCHEDD) == 1;
         },
         [&] { return resumeStep(6); }},
        {"suspended", 7, [&] { return empty(48); }, [&] { return empty(46); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = step(c.n);
        ASSERT_EQ(startCheckpointingStep(c.n, 5, 0, 5), 1) << cluster.log();
        ASSERT_TRUE(cluster.waitForLog("Step " + id + " added to ckpt interval queue, interval = 2."))
            << cluster.log();
        ASSERT_TRUE(c.hold());
        ASSERT_TRUE(cluster.waitForLog(id + ": Wall clock timers held.")) << cluster.log();
        EXPECT_TRUE(cluster.waitForLog("Ckpt interval timer suspended for step " + id)) << cluster.log();
        // Longer than the wall-clock limit and the interval.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        std::string log = cluster.log();
        EXPECT_EQ(Cluster::count(log, "Checkpoint interval occured for step " + id), 0) << log;
        EXPECT_EQ(Cluster::count(log, "WALL_CLOCK_LIMIT_HARD exceeded for step " + id), 0) << log;
        ASSERT_TRUE(c.release());
        EXPECT_TRUE(cluster.waitForLog("Ckpt interval timer resumed for step " + id)) << cluster.log();
        EXPECT_TRUE(cluster.waitForLog("Checkpoint interval occured for step " + id)) << cluster.log();
        EXPECT_TRUE(cluster.waitForLog("WALL_CLOCK_LIMIT_HARD exceeded for step " + id)) << cluster.log();
        std::ofstream(work + "/go." + std::to_string(c.n)) << "go\n";
    }
}

// The primary node keeps the step's latest checkpoint in its status file and repeats it to the job
// manager after each status that is not final (here the job manager's verify, 55): the end again, with
// the start it ends; the final status repeats nothing.
TEST_F(StartdCkpt, TheLatestCheckpointIsKeptAndRepeatedAfterEachLiveStatus) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startCheckpointingStep(8, 3), 1) << cluster.log();
    ASSERT_TRUE(waitSchedd("status step=" + step(8) + " dispatch=1700000108 state=4 ")) << scheddLog();
    ASSERT_TRUE(orderAs(8, KIND_SCHEDD));
    const std::string ended = "ckpt step=" + step(8) + " event=3 rc=0 ";
    ASSERT_TRUE(waitSchedd(ended)) << scheddLog() << cluster.log();
    StatusFile f(string(cluster.execute.c_str()), string(step(8).c_str()));
    int start = 0, end = 0, rc = -1;
    ASSERT_EQ(f.restore(StatusFile::CKPT_START_TIME, start), StatusFile::OK);
    ASSERT_EQ(f.restore(StatusFile::CKPT_END_TIME, end), StatusFile::OK);
    ASSERT_EQ(f.restore(StatusFile::CKPT_RETURN_CODE, rc), StatusFile::OK);
    EXPECT_GT(start, 1700000000);
    EXPECT_GE(end, start);
    EXPECT_EQ(rc, 0);
    const int before = Cluster::count(scheddLog(), ended);
    auto verify = [&] {
        frame_test::Client c;
        string sid = step(8).c_str();
        int dispatch = 1700000108;
        int answer = -100;
        bool ok = c.connectTcp(cluster.streamPort, KIND_SCHEDD) && c.begin(55, KIND_SCHEDD, KIND_STARTD) &&
                  c.stream().route(sid) && c.stream().route(dispatch) && c.send() && c.reply() &&
                  c.stream().route(answer);
        c.endTransmission();
        return ok ? answer : -100;
    };
    ASSERT_EQ(verify(), 1);
    EXPECT_TRUE(
        harness::eventually([&] { return Cluster::count(scheddLog(), ended) == before + 1; }, kWaitMs))
        << scheddLog();
    std::ofstream(work + "/go.8") << "go\n";
    ASSERT_TRUE(waitSchedd("status step=" + step(8) + " dispatch=1700000108 state=11 ")) << scheddLog();
    EXPECT_EQ(Cluster::count(scheddLog(), ended), before + 1) << scheddLog();
}

// Checkpoints of one step ordered one after another, each as soon as the one before ended, mostly start
// within one second: each is still given a later start second than the one before, and each end names
// the start it ends, so the job manager can tell a late end from the end of the checkpoint under way.
TEST_F(StartdCkpt, EachCheckpointOfAStepStartsInALaterSecondAndItsEndNamesThatStart) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startCheckpointingStep(9, 3), 1) << cluster.log();
    ASSERT_TRUE(waitSchedd("status step=" + step(9) + " dispatch=1700000109 state=4 ")) << scheddLog();
    const std::string prefix = "ckpt step=" + step(9) + " event=";
    auto starts = [&](int event) {
        std::vector<long long> found;
        const std::string log = scheddLog();
        for (size_t at = log.find(prefix + std::to_string(event) + " "); at != std::string::npos;
             at = log.find(prefix + std::to_string(event) + " ", at + 1)) {
            const size_t line_end = log.find('\n', at);
            const size_t s = log.rfind(" start=", line_end);
            found.push_back(std::stoll(log.substr(s + 7, line_end - s - 7)));
        }
        return found;
    };
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(orderAs(9, KIND_SCHEDD));
        ASSERT_TRUE(harness::eventually([&] { return starts(3).size() == static_cast<size_t>(i); }, kWaitMs))
            << scheddLog() << cluster.log();
    }
    const std::vector<long long> begun = starts(1);
    const std::vector<long long> ended = starts(3);
    ASSERT_EQ(begun.size(), 3u) << scheddLog();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ended[i], begun[i]) << scheddLog();
        if (i > 0) {
            EXPECT_GT(begun[i], begun[i - 1]) << scheddLog();
        }
    }
    std::ofstream(work + "/go.9") << "go\n";
    ASSERT_TRUE(waitSchedd("status step=" + step(9) + " dispatch=1700000109 state=11 ")) << scheddLog();
}

}  // namespace

// The job manager's master-port tree message for a running step reaches the step's starter (163); the
// same message from a master is refused and the starter hears nothing of it.
TEST_F(StartdCkpt, TheMasterPortOfAStepReachesItsStarterOnlyFromItsJobManager) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startCheckpointingStep(3), 1) << cluster.log();
    ASSERT_TRUE(waitSchedd("status step=" + step(3) + " dispatch=1700000103 state=4 ")) << scheddLog();
    startd_test::send_tree_master_port(cluster.streamPort, step(3), 4711, "h9", KIND_MASTER);
    EXPECT_TRUE(cluster.waitForLog("H_SENDPORT: The master port of step " + step(3) + " from "))
        << cluster.log();
    startd_test::send_tree_master_port(cluster.streamPort, step(3), 4712, "h1");
    // Each starter logs into StarterLog.<its pid>.
    auto starter_log = [&] {
        std::string all;
        if (DIR* d = ::opendir(cluster.dir.path().c_str())) {
            while (struct dirent* e = ::readdir(d)) {
                if (std::strncmp(e->d_name, "StarterLog.", 11) == 0) {
                    all += harness::read_file(cluster.dir.file(e->d_name));
                }
            }
            ::closedir(d);
        }
        return all;
    };
    EXPECT_TRUE(harness::eventually(
        [&] {
            return starter_log().find("Step " + step(3) + ": master task port 4712 on h1.") !=
                   std::string::npos;
        },
        kWaitMs))
        << starter_log() << cluster.log();
    EXPECT_EQ(starter_log().find("master task port 4711"), std::string::npos) << starter_log();
    std::ofstream(work + "/go.3") << "go\n";
}
