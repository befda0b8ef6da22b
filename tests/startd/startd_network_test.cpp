// Kelda_startd with real processes: the network tables of a step from the execution daemons of its tree
// (212) and the spool move of a job manager (156), each with senders that the step does not name. The test
// speaks as the job manager (start orders), as other execution daemons and as job managers of other hosts
// (the credential names the host it speaks from); a job-manager stand-in takes the statuses and the test
// starter runs the steps.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/KzSwitchTable.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/RouteWord.h"
#include "tests/frame/frame_client.h"
#include "tests/startd/startd_cluster.h"

namespace {

using startd_test::Cluster;
using startd_test::kWaitMs;

// Speaks as a program on host for the life of the object.
class AsHost {
public:
    explicit AsHost(const char* host) { MungeCredential::setLocalHost(host); }
    ~AsHost() { MungeCredential::setLocalHost("localhost"); }
};

class StartdNetwork : public startd_test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        cluster.starter = TEST_STARTER;
        schedd.start({TEST_SCHEDD, "-f", "--no-config", "--machine=localhost",
                      "--munge-socket=" + harness::SuiteMunged::socket(),
                      "--stream-port=" + std::to_string(scheddPort),
                      "--log=" + cluster.dir.file("schedd.log"), "--ack=1"},
                     cluster.dir.file("schedd.out"));
        ASSERT_TRUE(harness::eventually(
            [&] { return scheddLog().find("Listening on port") != std::string::npos; }, kWaitMs));
        ASSERT_EQ(cluster.writeConfiguration("SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\n"),
                  "");
        cluster.startStartd();
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }
    void TearDown() override { schedd.kill(); }

    std::string scheddLog() const { return harness::read_file(cluster.dir.file("schedd.log")); }
    bool waitSchedd(const std::string& text) const {
        return harness::eventually([&] { return scheddLog().find(text) != std::string::npos; }, kWaitMs);
    }
    static std::string step(int n) { return "localhost." + std::to_string(n) + ".0"; }
    void release(int n) { std::ofstream(cluster.comm + "/go." + step(n)) << "go\n"; }

    // NetworkTableCmd with one table of step n (task instance 1) as daemon kind from the current host.
    int sendTable(int n, int kind = KIND_STARTD, bool wait = true) {
        return startd_test::send_network_table(cluster.streamPort, step(n), {1}, kind, wait);
    }

    // MoveSpoolJobsCmd for step n to new_host with a dispatch time, as a job manager (or kind) of the
    // current host: the answer, or -100 when none came.
    int moveSpool(int n, const std::string& new_host, int dispatch, int kind = KIND_SCHEDD,
                  bool wait = true) {
        frame_test::Client c;
        string id = step(n).c_str();
        string host = new_host.c_str();
        int answer = -100;
        if (c.connectTcp(cluster.streamPort, kind) && c.begin(156, kind, KIND_STARTD) &&
            c.stream().route(id) && c.stream().route(host) && c.stream().route(dispatch) && c.send() &&
            wait && c.reply() && c.stream().route(answer)) {
            return answer;
        }
        return -100;
    }

    harness::Child schedd;
};

// A step started down the tree with this node at the top and node2 as its child: node2's execution daemon
// hands its table in, and it is merged as one of the two contributions the step's tables wait for. Another
// node's execution daemon (also one further down the step's tree), a daemon of another kind and a table of a
// step that is not here get -1 or nothing.
TEST_F(StartdNetwork, NetworkTablesComeOnlyFromTheStepsTree) {
    ASSERT_EQ(startd_test::send_tree_start_order(cluster.streamPort, "busy", 40, 1700000040, KIND_SCHEDD,
                                                 {"node2"}),
              1)
        << cluster.log();
    // No daemon runs as node2, so the step's statuses wait in the tree relay for its report: the daemon's
    // own log tells that the step runs and when its starter ends.
    ASSERT_TRUE(cluster.waitForLog("JOB_START: Step " + step(40) + ": Starting.")) << cluster.log();
    {
        AsHost as("node2");
        EXPECT_EQ(sendTable(40), 1) << cluster.log();
    }
    EXPECT_TRUE(
        cluster.waitForLog("NTBL: Network Table for Step " + step(40) + " received from  child node2."))
        << cluster.log();
    EXPECT_TRUE(
        cluster.waitForLog("Partial Network table (0,0) is built by 1 children and Total Children are  2."))
        << cluster.log();
    {
        AsHost as("node9");
        EXPECT_EQ(sendTable(40), -1);
    }
    EXPECT_TRUE(
        cluster.waitForLog("a network table comes only from the step's parent or children in its tree"))
        << cluster.log();
    {
        // A job manager on the child's host is not the child's execution daemon: refused before it is read.
        AsHost as("node2");
        sendTable(40, KIND_SCHEDD, false);
    }
    EXPECT_TRUE(cluster.waitForLog("a network table comes only from an execution daemon of the step's tree"))
        << cluster.log();
    EXPECT_EQ(sendTable(41), -1);
    EXPECT_TRUE(cluster.waitForLog("NTBL: Network Table for Step " + step(41) + " , which does not exist"))
        << cluster.log();
    // Only node2's table was merged.
    EXPECT_EQ(Cluster::count(cluster.log(), "is built by 1 children"), 1) << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), "is built by 2 children"), 0) << cluster.log();

    // Below node2 in a wider tree (two children, node2 and node3, and node4 under node2): node4 exchanges
    // its tables with node2, never with this node.
    ASSERT_EQ(startd_test::send_tree_start_order(cluster.streamPort, "busy", 42, 1700000042, KIND_SCHEDD,
                                                 {"node2", "node3", "node4"}),
              1)
        << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("JOB_START: Step " + step(42) + ": Starting.")) << cluster.log();
    const int refused = Cluster::count(cluster.log(), "comes only from the step's parent or children");
    {
        AsHost as("node4");
        EXPECT_EQ(sendTable(42), -1);
    }
    {
        AsHost as("node3");
        EXPECT_EQ(sendTable(42), 1);
    }
    EXPECT_TRUE(
        cluster.waitForLog("NTBL: Network Table for Step " + step(42) + " received from  child node3."))
        << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), "comes only from the step's parent or children"), refused + 1)
        << cluster.log();
    release(40);
    release(42);
    EXPECT_TRUE(cluster.waitForLog(" exited with status ")) << cluster.log();
}

// The spool of localhost's job manager moved to node8: node8's job manager takes over the running step
// (answer 1, the status file names node8, the starter is told), an ended step in the terminated directory
// (answer 3, rebuilt for node8), and nothing for a stale dispatch (the step here is ended, answer 2) or an
// unknown step. A job manager elsewhere naming a third host, and a daemon that is no job manager, move
// nothing.
TEST_F(StartdNetwork, SpoolMoveComesOnlyFromTheStepsJobManagers) {
    ASSERT_EQ(startd_test::send_start_order(cluster.streamPort, "busy", 50, 1700000050), 1) << cluster.log();
    ASSERT_EQ(startd_test::send_start_order(cluster.streamPort, "busy", 51, 1700000051), 1) << cluster.log();
    ASSERT_EQ(startd_test::send_start_order(cluster.streamPort, "complete", 52, 1700000052), 1)
        << cluster.log();
    for (int n : {50, 51}) {
        ASSERT_TRUE(waitSchedd("status step=" + step(n) + " dispatch=" + std::to_string(1700000000 + n) +
                               " state=4 "))
            << scheddLog();
    }
    ASSERT_TRUE(waitSchedd("status step=" + step(52) + " dispatch=1700000052 state=11 ")) << scheddLog();
    const std::string terminated = cluster.execute + "/terminated";
    StatusFile ended(string(terminated.c_str()), string(step(52).c_str()));
    ASSERT_TRUE(harness::eventually([&] { return ended.fileExists() == 1; }, kWaitMs));

    moveSpool(50, "node8", 1700000050, KIND_MASTER, false);
    EXPECT_TRUE(cluster.waitForLog("a spool move comes only from a job manager")) << cluster.log();
    {
        AsHost as("node9");
        EXPECT_EQ(moveSpool(50, "node8", 1700000050), 2);
        EXPECT_EQ(moveSpool(52, "node8", 1700000052), 2);
    }
    EXPECT_EQ(Cluster::count(cluster.log(), "a step moves only at the word of its job manager"), 2)
        << cluster.log();
    StatusFile running(string(cluster.execute.c_str()), string(step(50).c_str()));
    string host;
    ASSERT_EQ(running.restore(StatusFile::SCHEDD_HOST, host), StatusFile::OK);
    EXPECT_STREQ(host.data(), "localhost");

    {
        AsHost as("node8");
        EXPECT_EQ(moveSpool(50, "node8", 1700000050), 1);
        EXPECT_EQ(moveSpool(51, "node8", 1700009999), 2);
        EXPECT_EQ(moveSpool(52, "node8", 1700000052), 3);
        EXPECT_EQ(moveSpool(53, "node8", 1700000053), 2);
    }
    ASSERT_EQ(running.restore(StatusFile::SCHEDD_HOST, host), StatusFile::OK);
    EXPECT_STREQ(host.data(), "node8");
    // The test starter serves no socket: the daemon's attempt to tell it is logged and not repeated.
    EXPECT_TRUE(
        cluster.waitForLog("(MOVE_SPOOL_JOBS) virtual int MoveSpoolJobsOutboundTransaction::reInit(int): "
                           "Failed sending transaction to Starter."))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Step " + step(51) + " (dispatched at ")) << cluster.log();
    EXPECT_TRUE(waitSchedd("status step=" + step(51) + " dispatch=1700000051 state=")) << scheddLog();
    EXPECT_TRUE(cluster.waitForLog("Schedd host of job " + step(52) + " is changed to node8."))
        << cluster.log();
    ASSERT_EQ(ended.restore(StatusFile::SCHEDD_HOST, host), StatusFile::OK);
    EXPECT_STREQ(host.data(), "node8");
    EXPECT_TRUE(cluster.waitForLog("Unable to locate job data for step " + step(53) + ".")) << cluster.log();
    release(50);
}

}  // namespace
