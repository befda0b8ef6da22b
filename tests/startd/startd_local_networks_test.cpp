// Kelda_startd with real processes: the network tables of a step on a node that is its whole tree, built from
// the step's network usages on a switch adapter stand-in of 8 windows (the adapter's state and control
// files under the daemon's spool), loaded, saved in the step's status file, restored after a restart of the
// daemon, and unloaded at the step's end; and the refusals (no window, a failed load, no table, a class out
// of range).
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/TaskVars.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/RouteWord.h"
#include "tests/frame/frame_client.h"
#include "tests/startd/startd_cluster.h"

namespace {

using startd_test::Cluster;
using startd_test::kWaitMs;

class StartdLocalNetworks : public startd_test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        spool = cluster.dir.file("spool");
        ::mkdir(spool.c_str(), 0755);
        state = spool + "/switch.sn0.state";
        control = spool + "/switch.sn0.control";
        cluster.starter = starterProgram();
        cluster.debug = "D_STEP D_SCHEDULER D_NETWORKS";
        // Acknowledgement 99: each status is answered by the node's number of networks.
        ASSERT_TRUE(schedd.start(TEST_SCHEDD, cluster, scheddPort, {"--ack=99"}));
        ASSERT_EQ(
            cluster.writeConfiguration("SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
                                           "\nSPOOL = " + spool + "\nDRAIN_ON_SWITCH_TABLE_ERROR = true\n",
                                       "    adapter sn0 {\n"
                                       "        ADAPTER_KIND = SWITCH\n"
                                       "        SWITCH_WINDOWS = 8\n"
                                       "        NETWORK_ID = 7\n"
                                       "        LOGICAL_ID = 11\n"
                                       "        INTERFACE_NAME = lo\n"
                                       "    }\n"
                                       "    adapter sn1 {\n"
                                       "        ADAPTER_KIND = SWITCH\n"
                                       "        SWITCH_WINDOWS = 2\n"
                                       "        NETWORK_ID = 3\n"
                                       "        LOGICAL_ID = 12\n"
                                       "        INTERFACE_NAME = lo\n"
                                       "    }\n"),
            "");
        const std::string clock = clockFile();
        if (!clock.empty()) {
            // The daemon (and its starters) read the wall clock moved by the seconds the file holds.
            const char* asan = std::getenv("ASAN_OPTIONS");
            asan_options = asan != nullptr ? asan : "";
            ::setenv("LD_PRELOAD", CLOCK_SHIFT, 1);
            ::setenv("KELDA_TEST_CLOCK_FILE", clock.c_str(), 1);
            ::setenv("ASAN_OPTIONS", (asan_options + ":verify_asan_link_order=0").c_str(), 1);
        }
        cluster.startStartd();
        if (!clock.empty()) {
            ::unsetenv("LD_PRELOAD");
            ::unsetenv("KELDA_TEST_CLOCK_FILE");
            ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
        }
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }
    void TearDown() override { schedd.kill(); }
    virtual const char* starterProgram() const { return TEST_STARTER; }
    // A file whose number of seconds moves the daemon's clock; empty: the daemon's clock is the machine's.
    virtual std::string clockFile() const { return ""; }

    static std::string step(int n) { return "localhost." + std::to_string(n) + ".0"; }
    void release(int n) { std::ofstream(cluster.comm + "/go." + step(n)) << "go\n"; }
    std::string stateText() const { return harness::read_file(state); }
    // The windows of the state file in the given state ("held <step>", "free -").
    int windows(const std::string& what) const { return Cluster::count(stateText(), " " + what + "\n"); }
    bool allFree() const {
        return harness::eventually([&] { return windows("free -") == 8; }, kWaitMs);
    }

    struct Usage {
        unsigned long long network;
        int instances;
        int table_class;
    };
    // A parallel step n in mode with two task instances here (and one on each child) and the usages, sent
    // down the tree with this node at its top: the answer.
    int start(const std::string& mode, int n, const std::vector<Usage>& usages,
              const std::vector<std::string>& children = {}) {
        Ref<Job> job = startd_test::make_start_job(mode, n, 1700000000 + n);
        JobStep::cursor_t c = nullptr;
        Step* s = job->getFirstStep(c);
        s->jobType(Step::PARALLEL_JOB);
        auto* node = new Node();
        auto* task = new Task();
        task->taskType(2);
        task->addTaskInstance(new TaskInstance(1, "localhost"));
        task->addTaskInstance(new TaskInstance(2, "localhost"));
        for (size_t i = 0; i < children.size(); ++i) {
            task->addTaskInstance(new TaskInstance(static_cast<int>(3 + i), children[i].c_str()));
        }
        node->addTask(task);
        s->addNode(node);
        for (const Usage& u : usages) {
            auto* usage = new KzNetworkUsage();
            usage->networkId(u.network);
            usage->value16(u.instances);
            usage->tableClass(u.table_class);
            usage->requested(1);
            s->addNetworkUsage(usage);
        }
        return startd_test::send_tree_job_start_order(cluster.streamPort, *job, 2 /* KIND_SCHEDD */,
                                                      children);
    }
    const std::vector<Usage> three = {{7, 2, 0}, {7, 1, 0}, {7, 1, 1}};

    std::string mails() const { return startd_test::mails(cluster.mail); }

    startd_test::ScheddStandIn schedd;
    std::string spool, state, control;
    std::string asan_options;
};

// The step's four tables hold all eight windows while it runs, are saved in its status file (12 entries:
// 4 headers and 8 rows, the unused bytes zero), and every window is free again at its end; 50 such steps
// in turn leave every window free. The node counts its two networks.
TEST_F(StartdLocalNetworks, TablesHoldTheWindowsWhileTheStepRunsAndFreeThemAtItsEnd) {
    EXPECT_TRUE(allFree()) << stateText();
    ASSERT_EQ(start("busy", 1, three), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("The local Network Tables are builted and Job is Started."))
        << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("JOB_START: Step " + step(1) + ": Starting.")) << cluster.log();
    EXPECT_EQ(windows("held " + step(1)), 8) << stateText();
    EXPECT_TRUE(cluster.waitForLog("ZOL: Startd::getNumberOfNetworks: num_network=2")) << cluster.log();
    EXPECT_TRUE(schedd.wait("TEST_SCHEDD: networks step=" + step(1) + " count=2")) << schedd.log();
    StatusFile f(string(cluster.execute.c_str()), string(step(1).c_str()));
    int entries = 0;
    ASSERT_EQ(f.restore(StatusFile::NETWORK_TABLE_COUNT, entries), StatusFile::OK);
    EXPECT_EQ(entries, 12);
    std::vector<unsigned char> block;
    ASSERT_EQ(f.restore(StatusFile::NETWORK_TABLE_DATA, block), StatusFile::OK);
    ASSERT_EQ(block.size(), 12u * 40u);
    std::vector<std::string> headers;
    for (size_t e = 0; e < 12; ++e) {
        const unsigned char* at = block.data() + e * 40;
        int words[10];
        std::memcpy(words, at, sizeof words);
        if (e % 3 == 0) {
            // Header: class, number, rows; bytes 4-7 unused.
            headers.push_back(std::to_string(words[4]) + "," + std::to_string(words[5]) + " rows " +
                              std::to_string(words[9]));
            EXPECT_EQ(words[1], 0) << e;
        } else {
            // Row: task instance, adapter 11; bytes 32-39 unused.
            EXPECT_EQ(words[0], static_cast<int>(e % 3)) << e;
            EXPECT_EQ(words[4], 11) << e;
            EXPECT_EQ(words[8], 0) << e;
            EXPECT_EQ(words[9], 0) << e;
        }
    }
    EXPECT_EQ(headers, (std::vector<std::string>{"0,0 rows 2", "0,1 rows 2", "0,2 rows 2", "1,0 rows 2"}));
    release(1);
    EXPECT_TRUE(allFree()) << stateText() << cluster.log();

    for (int n = 100; n < 150; ++n) {
        ASSERT_EQ(start("complete", n, three), 1) << n << cluster.log();
        ASSERT_TRUE(cluster.waitForLog("JOB_START: Step " + step(n) + ": Starting.")) << n << cluster.log();
        ASSERT_TRUE(allFree()) << n << stateText() << cluster.log();
    }
    EXPECT_EQ(Cluster::count(cluster.log(), "is being rejected"), 0) << cluster.log();
}

// Network id 0 stands for each network of the node, in ascending order: network 3's table first, then 7's.
TEST_F(StartdLocalNetworks, NetworkIdZeroBuildsATableForEachNetworkInAscendingOrder) {
    ASSERT_EQ(start("busy", 1, {{0, 1, 0}}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("JOB_START: Step " + step(1) + ": Starting.")) << cluster.log();
    const std::string log = cluster.log();
    const size_t three = log.find("Network Table (0,0) of step " + step(1) + ": network 3,");
    const size_t seven = log.find("Network Table (0,1) of step " + step(1) + ": network 7,");
    EXPECT_NE(three, std::string::npos) << log;
    EXPECT_NE(seven, std::string::npos) << log;
    EXPECT_LT(three, seven);
    EXPECT_EQ(harness::read_file(spool + "/switch.sn1.state"),
              "0 held " + step(1) + "\n1 held " + step(1) + "\n");
    EXPECT_EQ(windows("held " + step(1)), 2) << stateText();
    release(1);
    EXPECT_TRUE(allFree()) << stateText();
    EXPECT_TRUE(harness::eventually(
        [&] { return harness::read_file(spool + "/switch.sn1.state") == "0 free -\n1 free -\n"; }, kWaitMs));
}

// Windows the control file marks failed while the step runs: its unload at the end fails, the administrators
// get the switch-table mail and the node drains.
TEST_F(StartdLocalNetworks, WindowsThatFailWhileTheStepRunsFailItsUnloadAndDrainTheNode) {
    ASSERT_EQ(start("busy", 1, {{7, 1, 0}}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("JOB_START: Step " + step(1) + ": Starting.")) << cluster.log();
    std::ofstream(control) << "failed 0 1\n";
    release(1);
    EXPECT_TRUE(cluster.waitForLog("Unloading the switch tables of step " + step(1) +
                                   " failed: unload: window 1 of adapter sn0 has failed"))
        << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] {
            return mails().find("Error unloading the switch table on \"localhost\"") != std::string::npos;
        },
        kWaitMs))
        << mails();
    EXPECT_NE(mails().find("is being drained."), std::string::npos) << mails();
    EXPECT_EQ(Cluster::count(mails(), "Error unloading the switch table"), 1) << mails();
    // The step gives its windows back; the failed ones no step holds are made usable again by the daemon's
    // next restore of the failed adapters' windows.
    EXPECT_TRUE(allFree()) << stateText();
}

// At the top of a tree the node builds rows for its own task instances only, and leaves the tables unloaded
// for the exchange along the tree; they are saved all the same.
TEST_F(StartdLocalNetworks, AtTheTopOfATreeOnlyThisNodesTasksGetRowsAndNothingIsLoaded) {
    ASSERT_EQ(start("busy", 1, {{7, 1, 0}}, {"node2"}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("The local Network Tables are builted and Job is Started."))
        << cluster.log();
    EXPECT_EQ(windows("held " + step(1)), 2) << stateText();
    EXPECT_EQ(Cluster::count(cluster.log(), "Load Switch Table on adapter"), 0) << cluster.log();
    StatusFile f(string(cluster.execute.c_str()), string(step(1).c_str()));
    int entries = 0;
    ASSERT_EQ(f.restore(StatusFile::NETWORK_TABLE_COUNT, entries), StatusFile::OK);
    EXPECT_EQ(entries, 3);
}

// Under a tree the step's start status waits for its tables (also when the central manager asks for the
// steps in READY again): the node's own table (rows 1 and 2) is
// complete only with its child's row 3, which node2's execution daemon sends. Then the table is loaded once,
// also when the child's table comes again, and the held status goes on. The node's own table, sent to the
// child that never answers, is tried again.
TEST_F(StartdLocalNetworks, UnderATreeTheReadyStatusWaitsForTheTablesAndAChildNotReachedIsTriedAgain) {
    ASSERT_EQ(start("ready", 60, {{7, 1, 0}}, {"node2"}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("The ready status of step " + step(60) + " waits for its network tables."))
        << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), "Load Switch Table on adapter"), 0) << cluster.log();
    EXPECT_EQ(windows("held " + step(60)), 2) << stateText();
    // The central manager's verification of the steps in READY passes over it too.
    frame_test::Client verify;
    ASSERT_TRUE(verify.connectTcp(cluster.streamPort, KIND_CENTRAL_MANAGER) &&
                verify.begin(50, KIND_CENTRAL_MANAGER, KIND_STARTD) && verify.send());
    EXPECT_TRUE(cluster.waitForLog("VERIFY_ACTIVE: The ready status of step " + step(60) +
                                   " waits for its network tables."))
        << cluster.log();
    EXPECT_EQ(schedd.log().find("status step=" + step(60)), std::string::npos) << schedd.log();
    for (int round = 0; round < 2; ++round) {
        MungeCredential::setLocalHost("node2");
        const int ack = startd_test::send_network_table(cluster.streamPort, step(60), {3}, KIND_STARTD);
        MungeCredential::setLocalHost("localhost");
        EXPECT_EQ(ack, 1) << cluster.log();
        ASSERT_TRUE(harness::eventually(
            [&] {
                return Cluster::count(cluster.log(),
                                      "The builted network Table (0,0) size 3, and Total tasks "
                                      "are 3.") == round + 1;
            },
            kWaitMs))
            << cluster.log();
    }
    EXPECT_TRUE(cluster.waitForLog("The network tables of step " + step(60) +
                                   " are loaded: its ready status goes on."))
        << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), "Load Switch Table on adapter sn0"), 1) << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), "its ready status goes on"), 1) << cluster.log();
    // The node's own table for the child is sent again after each failure (the tenth rejects the step; the
    // queue's growing delays put that minutes away).
    EXPECT_TRUE(cluster.waitForLog("NetworkTableOutboundTransaction failed, retry_count=2."))
        << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), "is being rejected"), 0) << cluster.log();
    release(60);
}

// A preemption that releases the windows disables those of the step's tables and its resume enables them
// again; a preemption that keeps them touches none. A disable or enable that the adapter refuses (its control
// file) mails the administrators; a failed resume vacates the step.
TEST_F(StartdLocalNetworks, APreemptionDisablesTheStepsWindowsAndItsResumeEnablesThem) {
    // The step's two tables are disabled, checked and enabled one after the other on sn0, each operation
    // stopping at the first that fails.
    struct Case {
        const char* what;
        int release;
        const char* control;
        int disables, checks, enables;
        const char* mailed;
    } cases[] = {
        {"windows released", 1, "", 2, 2, 2, nullptr},
        {"windows kept", 0, "", 0, 0, 0, nullptr},
        {"the disable fails", 1, "fail disable 1 no disable today\n", 1, 0, 2,
         "The job step's adapter windows could not be disabled."},
        {"the enable fails", 1, "fail enable 1 no enable today\n", 2, 2, 1,
         "The job step's adapter windows could not be enabled."},
    };
    const std::string disable = ": Disable Switch Table on adapter sn0";
    const std::string check = "Check For Disable Switch Table on adapter sn0";
    const std::string enable = ": Enable Switch Table on adapter sn0";
    int n = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        std::ofstream(control) << c.control;
        const size_t mails_before = mails().size();
        const std::string before = cluster.log();
        ASSERT_EQ(start("busy", n, {{7, 2, 0}}), 1) << cluster.log();
        ASSERT_TRUE(schedd.wait("status step=" + step(n) + " dispatch=" + std::to_string(1700000000 + n) +
                                " state=4 "))
            << schedd.log();
        ASSERT_EQ(startd_test::send_tree_job_order(cluster.streamPort, step(n), 95, 1700000000 + n,
                                                   KIND_SCHEDD, c.release),
                  1);
        ASSERT_TRUE(harness::eventually(
            [&] { return Cluster::count(cluster.log(), "stop: Suspended Starter") == n - 70; }, kWaitMs))
            << cluster.log();
        ASSERT_EQ(
            startd_test::send_tree_job_order(cluster.streamPort, step(n), 96, 1700000000 + n, KIND_SCHEDD),
            1);
        ASSERT_TRUE(harness::eventually(
            [&] { return Cluster::count(cluster.log(), "Sending unpreempt trans to starter") == n - 70; },
            kWaitMs))
            << cluster.log();
        const std::string log = cluster.log();
        EXPECT_EQ(Cluster::count(log, disable) - Cluster::count(before, disable), c.disables) << log;
        EXPECT_EQ(Cluster::count(log, check) - Cluster::count(before, check), c.checks) << log;
        EXPECT_EQ(Cluster::count(log, enable) - Cluster::count(before, enable), c.enables) << log;
        EXPECT_EQ(log.find(step(n) + " -- start disabling windows") != std::string::npos, c.release == 1);
        if (c.mailed != nullptr) {
            EXPECT_TRUE(harness::eventually([&] { return Cluster::count(mails(), c.mailed) == 1; }, kWaitMs))
                << mails();
        } else {
            EXPECT_EQ(mails().size(), mails_before) << mails();
        }
        if (c.enables < c.disables) {
            // The failed resume vacates the step (the test starter stops at the vacate signal: the daemon's
            // end takes it).
            EXPECT_NE(log.find("Called vacate_order() for step " + step(n)), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(log.find("Called vacate_order() for step " + step(n)), std::string::npos) << log;
        release(n);
        ASSERT_TRUE(allFree()) << stateText() << cluster.log();
    }
}

// The daemon's clock moves as the test says.
class StartdLocalNetworksMovedClock : public StartdLocalNetworks {
protected:
    std::string clockFile() const override { return cluster.dir.file("clock"); }
    void moveClock(int seconds) const { std::ofstream(clockFile()) << seconds << "\n"; }
};

// A tree step whose tables stay incomplete (its child never sends its rows) is pending with its start status
// held; once it has been pending for more than five minutes the policy pass rejects it (29). Four minutes
// on, it is still left alone.
TEST_F(StartdLocalNetworksMovedClock, AStepPendingForFiveMinutesWithoutItsTablesIsRejected) {
    ASSERT_EQ(start("ready", 80, {{7, 1, 0}}, {"node2"}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("The ready status of step " + step(80) + " waits for its network tables."))
        << cluster.log();
    moveClock(240);
    ASSERT_TRUE(harness::eventually(
        [&] { return Cluster::count(cluster.log(), "Exiting evaluate_situation") >= 2; }, kWaitMs));
    const int passes = Cluster::count(cluster.log(), "Exiting evaluate_situation");
    ASSERT_TRUE(harness::eventually(
        [&] { return Cluster::count(cluster.log(), "Exiting evaluate_situation") > passes + 1; }, kWaitMs));
    EXPECT_EQ(Cluster::count(cluster.log(), "in pending state for long time"), 0) << cluster.log();
    moveClock(400);
    EXPECT_TRUE(cluster.waitForLog(
        "Step " + step(80) + " found in pending state for long time and Network tables are not built yet."))
        << cluster.log();
    EXPECT_TRUE(
        cluster.waitForLog("Startd could not build all Network Tables in time for the Step " + step(80)))
        << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), "Load Switch Table on adapter"), 0) << cluster.log();
}

// Each refusal rejects the step with its reason and leaves every window free.
TEST_F(StartdLocalNetworks, RefusedStepsAreRejectedWithTheirReasonAndGiveTheirWindowsBack) {
    struct Case {
        const char* what;
        const char* control;
        std::vector<Usage> usages;
        std::vector<std::string> logged;
    } cases[] = {
        {"allocation refused",
         "fail allocate 3 no window today\n",
         {{7, 2, 0}},
         {"cannot allocate for task instance", "no window today",
          "Startd could not allocate the adapter windows."}},
        {"a failing load",
         "fail load 1 the switch said no\n",
         {{7, 1, 0}},
         {"Load switch table failed for step localhost.2.0, reason the switch said no.",
          "Startd could not load the adapter windows. the switch said no"}},
        {"no instances", "", {{7, 0, 0}}, {"Startd could not allocate the adapter windows."}},
        {"class 1024",
         "",
         {{7, 1, 1024}},
         {"has class 1024, outside 0 to 1023", "Startd could not allocate"}},
        {"more windows than the adapter has", "", {{7, 5, 0}}, {"has no free window for task instance"}},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(control) << c.control;
        ASSERT_EQ(start("busy", n, c.usages), 1) << cluster.log();
        ASSERT_TRUE(cluster.waitForLog("Job step " + step(n) + " is being rejected")) << cluster.log();
        for (const std::string& text : c.logged) {
            EXPECT_TRUE(cluster.waitForLog(text)) << text << "\n" << cluster.log();
        }
        EXPECT_TRUE(allFree()) << stateText();
        EXPECT_EQ(Cluster::count(cluster.log(), "JOB_START: Step " + step(n) + ": Starting."), 0);
        ::unlink(control.c_str());
        ++n;
    }
}

// kill -9 of the daemon while the step runs: the restarted daemon reads the windows held from the state file,
// restores the step's tables from its status file after the ping of the step's starter and consumes each
// table's windows again; the step's end frees them. A status file whose table record is cut short restores
// nothing, consumes nothing and vacates the step with its message.
TEST_F(StartdLocalNetworks, ARestartedDaemonRestoresTheTablesOrVacatesAStepWhoseTablesAreDamaged) {
    ASSERT_EQ(start("busy", 1, {{7, 2, 0}, {7, 1, 1}}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("JOB_START: Step " + step(1) + ": Starting.")) << cluster.log();
    ASSERT_EQ(start("busy", 2, {{7, 1, 0}}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("JOB_START: Step " + step(2) + ": Starting.")) << cluster.log();
    ASSERT_TRUE(harness::eventually([&] { return windows("free -") == 0; }, kWaitMs)) << stateText();
    EXPECT_EQ(windows("held " + step(1)), 6) << stateText();
    cluster.startd.signal(SIGKILL);
    cluster.startd.waitExit();
    // Step 2's table record cut short: its header promises five rows where two follow.
    StatusFile f2(string(cluster.execute.c_str()), string(step(2).c_str()));
    std::vector<unsigned char> block;
    ASSERT_EQ(f2.restore(StatusFile::NETWORK_TABLE_DATA, block), StatusFile::OK);
    ASSERT_EQ(block.size(), 3u * 40u);
    const int rows = 5;
    std::memcpy(block.data() + 36, &rows, sizeof rows);
    ASSERT_EQ(f2.save(StatusFile::NETWORK_TABLE_DATA, block.data(), block.size()), StatusFile::OK);

    cluster.startStartd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("The network tables size 3.")) << cluster.log();
    // Each of the three tables consumes its windows on the adapter again.
    EXPECT_TRUE(harness::eventually(
        [&] {
            return Cluster::count(cluster.log(),
                                  "restoreLocalNetworkTables(): Consume Switch Table on adapter sn0") == 3;
        },
        kWaitMs))
        << cluster.log();
    EXPECT_TRUE(
        cluster.waitForLog("The network tables of step " + step(2) + " in its status file are damaged"))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Called vacate_order() for step " + step(2))) << cluster.log();
    EXPECT_TRUE(schedd.wait("could not be read back")) << schedd.log();
    // Step 1 frees its six windows at its end (whether its starter answered the ping or a recovery starter
    // took over). Step 2 consumed nothing: the two windows the state file gives it stay held, the leak the
    // file shows.
    release(1);
    release(2);
    EXPECT_TRUE(harness::eventually([&] { return windows("free -") == 6; }, kWaitMs)) << stateText();
    EXPECT_EQ(windows("held " + step(2)), 2) << stateText();
}

// With the real starter: windows of the step that the stand-in marks failed while it runs are reported by
// the step's starter at its end (92), and with the failed unload that follows they are one switch-table
// error: one mail, and the node drained.
class StartdLocalNetworksStarter : public StartdLocalNetworks {
protected:
    const char* starterProgram() const override { return KELDA_STARTER; }
};

TEST_F(StartdLocalNetworksStarter, TheStartersReportOfFailedWindowsIsHandledOnce) {
    std::string work = cluster.dir.file("work");
    ::mkdir(work.c_str(), 0777);
    ::chmod(work.c_str(), 0777);
    std::string script = work + "/prog";
    std::ofstream(script) << "#!/bin/sh\ni=0\nwhile [ ! -e " << work << "/go ] && [ $i -lt 600 ]; do\n"
                          << "  sleep 0.1; i=$((i+1))\ndone\n";
    ::chmod(script.c_str(), 0755);
    Ref<Job> job = startd_test::make_start_job("net", 1, 1700000001);
    JobStep::cursor_t c = nullptr;
    Step* s = job->getFirstStep(c);
    s->jobType(Step::PARALLEL_JOB);
    s->stepVars()->initialDir(work.c_str());
    auto* node = new Node();
    auto* task = new Task();
    task->taskType(2);
    task->taskVars()->executable(script.c_str());
    task->addTaskInstance(new TaskInstance(1, "localhost"));
    task->addTaskInstance(new TaskInstance(2, "localhost"));
    node->addTask(task);
    s->addNode(node);
    auto* usage = new KzNetworkUsage();
    usage->networkId(7);
    usage->value16(1);
    usage->tableClass(0);
    usage->requested(1);
    s->addNetworkUsage(usage);
    ASSERT_EQ(startd_test::send_tree_job_start_order(cluster.streamPort, *job, 2 /* KIND_SCHEDD */, {}), 1)
        << cluster.log();
    ASSERT_TRUE(harness::eventually([&] { return windows("held " + step(1)) == 2; }, kWaitMs)) << stateText();
    ASSERT_TRUE(cluster.waitForLog("JOB_STATUS: Status STARTING, received from Step id " + step(1)))
        << cluster.log();
    // The job manager's order to start the parallel step's tasks.
    frame_test::Client order;
    string id(step(1).c_str());
    ASSERT_TRUE(order.connectTcp(cluster.streamPort, 2) && order.begin(64, 2, KIND_STARTD) &&
                order.stream().route(id) && order.send());
    ASSERT_TRUE(cluster.waitForLog("JOB_STATUS: Status RUNNING, received from Step id " + step(1)))
        << cluster.log();
    // The stand-in marks the step's two windows failed.
    std::string text = stateText();
    for (const char* w : {"0", "1"}) {
        std::string held = std::string(w) + " held " + step(1) + "\n";
        ASSERT_NE(text.find(held), std::string::npos) << text;
        text.replace(text.find(held), held.size(), std::string(w) + " failed " + step(1) + "\n");
    }
    std::ofstream(state) << text;
    std::ofstream(work + "/go") << "go\n";
    EXPECT_TRUE(cluster.waitForLog("Received Switch Table error ( adapter sn0, windows 0 1 ) from starter."))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.")) << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] { return Cluster::count(mails(), "Error unloading the switch table on \"localhost\"") == 1; },
        kWaitMs))
        << mails();
    EXPECT_TRUE(cluster.waitForLog("Unloading the switch tables of step " + step(1) + " failed"))
        << cluster.log();
    EXPECT_EQ(Cluster::count(mails(), "Error unloading the switch table"), 1) << mails();
}

}  // namespace
