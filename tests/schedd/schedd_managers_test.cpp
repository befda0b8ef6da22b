// Kelda_schedd as a real process with its managers: Kelda_negotiator as the central manager (negotiator and
// collector) and Kelda_resource_mgr. The resets at start-up and the job key range, the periodic
// machine reports and the collector's fair-share answer, and the master's notice of a new central manager
// and resource manager with its sender rule; a silent central manager reported to the local master.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kWaitMs;
using schedd_test::Process;

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class ScheddManagers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        KELDA_REQUIRE_ROOT(
            "the job manager runs as root: it takes the configuration segment's lock, which is root's");
    }
    void TearDown() override { MungeCredential::setLocalHost(nullptr); }

    // Kelda_negotiator on the cluster's negotiator and collector ports, logging to cm<n>.log.
    void startNegotiator(Process& p, const std::string& log, const std::string& extra = "") {
        std::vector<std::string> words = {KELDA_NEGOTIATOR,
                                          "-f",
                                          "--no-config",
                                          "--munge-socket=" + harness::SuiteMunged::socket(),
                                          "--negotiator-port=" + std::to_string(cluster.negotiatorPort),
                                          "--collector-port=" + std::to_string(cluster.collectorPort),
                                          "--log=" + logs.file(log)};
        if (!extra.empty()) {
            words.push_back(extra);
        }
        p.start(words, logs.file(log + ".out"));
        ASSERT_TRUE(waitFor(log, "Ready:")) << read(log);
    }
    // Kelda_resource_mgr on the cluster's resource manager port, with a spool and a log of its own.
    void startResMgr() {
        ::mkdir(logs.file("rmspool").c_str(), 0755);
        resmgr.start(
            {KELDA_RESOURCE_MGR, "-f", "--munge-socket=" + harness::SuiteMunged::socket(),
             "--stream-port=" + std::to_string(cluster.resourceManagerPort), "--log=" + logs.file("rm.log"),
             "--spool=" + logs.file("rmspool"), "--debug=D_SCHEDULER D_TRANSACTION"},
            logs.file("rm.out"));
        ASSERT_TRUE(waitFor("rm.log", "Listening on port " + std::to_string(cluster.resourceManagerPort)));
    }
    void startSchedd(int interval) {
        ASSERT_EQ(cluster.writeConfiguration("SCHEDD_INTERVAL = " + std::to_string(interval) + "\n"), "");
        cluster.startSchedd();
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }
    std::string read(const std::string& log) { return harness::read_file(logs.file(log)); }
    bool waitFor(const std::string& log, const std::string& text, int times = 1) {
        return harness::eventually([&] { return count(read(log), text) >= times; }, kWaitMs);
    }
    // Sends a transaction of kind `kind` from host `host` (null: this host) whose body is one string.
    void sendName(int code, int kind, const char* host, const char* name) {
        MungeCredential::setLocalHost(host);
        frame_test::Client c;
        std::string why;
        ASSERT_TRUE(c.connectTcp(cluster.streamPort, kind, &why)) << why;
        string text(name);
        ASSERT_TRUE(c.begin(code, kind, KIND_SCHEDD));
        ASSERT_TRUE(c.stream().route(text));
        ASSERT_TRUE(c.send());
        c.endTransmission();
        MungeCredential::setLocalHost(nullptr);
    }
    // SendAllJobs as the central manager on host: true when the job manager answered with its job list;
    // false when the central-manager rule refused it (the refusal is the filter's n-th message).
    bool servedAsCentralManager(const char* host, int refusals) {
        MungeCredential::setLocalHost(host);
        frame_test::Client c;
        bool sent = c.connectTcp(cluster.streamPort, KIND_CENTRAL_MANAGER) &&
                    c.begin(25, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && c.send();
        MungeCredential::setLocalHost(nullptr);
        if (!sent) {
            return false;
        }
        if (harness::eventually(
                [&] {
                    return cluster.occurrences("Filter prevented transaction from executing.") >= refusals;
                },
                1000)) {
            return false;
        }
        int tag = 0;
        bool answered = c.reply();
        c.stream().decode();
        answered = answered && c.stream().route(tag) && tag == 29;
        c.endTransmission();
        return answered;
    }

    Cluster cluster;
    harness::TempDir logs{"kelda-managers", 0755};
    Process resmgr;
};

TEST_F(ScheddManagers, ResetsKeyRangeReportsAndFairShare) {
    Process cm;
    startNegotiator(cm, "cm1.log", "--fair-share-interval=7200");
    ASSERT_EQ(cluster.writeConfiguration("SCHEDD_INTERVAL = 1\n"), "");
    startResMgr();
    startSchedd(1);

    // One reset to each manager at start-up; the resource manager's answer is the job key base, the first
    // range for the first job manager.
    EXPECT_TRUE(waitFor("cm1.log", "Received transaction 22 (ResetCM) from")) << read("cm1.log");
    EXPECT_TRUE(waitFor("rm.log", "Got ScheddReset command from")) << read("rm.log");
    EXPECT_TRUE(cluster.waitForLog("Setting job key range to 00010000.")) << cluster.log();

    // The machine report every second reaches both; the collector's 7200 switches fair share on once.
    EXPECT_TRUE(waitFor("cm1.log", "steps; fair share interval 7200.", 3)) << read("cm1.log");
    EXPECT_TRUE(waitFor("rm.log", "@@@ ScheddInfo ", 3)) << read("rm.log");
    EXPECT_EQ(count(read("cm1.log"), "Received transaction 22"), 1);
    EXPECT_EQ(count(read("rm.log"), "Got ScheddReset command from"), 1);
    EXPECT_EQ(cluster.occurrences("FAIR_SHARE_INTERVAL has been changed from 0 to 7200 to be consistent with "
                                  "the CM."),
              1)
        << cluster.log();
    EXPECT_EQ(cluster.occurrences("Turn on Fair Share Scheduling on this Schedd."), 1);
    EXPECT_EQ(cluster.occurrences("Turn off Fair Share Scheduling"), 0);

    // A central manager with fair share off answers 0: switched off, said once.
    cm.kill();
    Process cm_off;
    startNegotiator(cm_off, "cm2.log");
    EXPECT_TRUE(waitFor("cm2.log", "steps; fair share interval 0.", 3)) << read("cm2.log");
    EXPECT_TRUE(cluster.waitForLog("Turn off Fair Share Scheduling on this Schedd.")) << cluster.log();
    EXPECT_EQ(cluster.occurrences("Turn off Fair Share Scheduling on this Schedd."), 1);
    EXPECT_EQ(cluster.occurrences("Turn on Fair Share Scheduling on this Schedd."), 1);
}

TEST_F(ScheddManagers, NoticesOfNewManagersOnlyFromTheLocalMaster) {
    Process cm;
    startNegotiator(cm, "cm.log");
    ASSERT_EQ(cluster.writeConfiguration("SCHEDD_INTERVAL = 600\n"), "");
    startResMgr();
    // No timer report during the test: every report is the notices' own.
    startSchedd(600);
    ASSERT_TRUE(cluster.waitForLog("Setting job key range to 00010000.")) << cluster.log();
    ASSERT_TRUE(servedAsCentralManager("localhost", 1));

    // CM_Notify from a central manager's daemon: refused by the filter, nothing changes.
    sendName(67, KIND_CENTRAL_MANAGER, "localhost", "127.0.0.1");
    EXPECT_TRUE(cluster.waitForLog("Filter prevented transaction from executing.")) << cluster.log();
    EXPECT_EQ(cluster.occurrences("CM_NOTIFY: Received"), 0);
    EXPECT_TRUE(servedAsCentralManager("localhost", 2));

    // From the master of this node: the central manager is now 127.0.0.1, which gets the report at once.
    sendName(67, KIND_MASTER, nullptr, "127.0.0.1");
    EXPECT_TRUE(cluster.waitForLog("CM_NOTIFY: Received new central manager 127.0.0.1.")) << cluster.log();
    EXPECT_TRUE(waitFor("cm.log", "Received transaction 19 (SendKzMachine) from")) << read("cm.log");
    EXPECT_TRUE(servedAsCentralManager("127.0.0.1", 2));
    EXPECT_FALSE(servedAsCentralManager("localhost", 2));

    // RESD_Notify from the master: the new resource manager gets the report at once.
    EXPECT_EQ(count(read("rm.log"), "@@@ ScheddInfo "), 0);
    sendName(193, KIND_MASTER, nullptr, "127.0.0.1");
    EXPECT_TRUE(cluster.waitForLog("RESD_NOTIFY: Received new resource manager 127.0.0.1.")) << cluster.log();
    EXPECT_TRUE(waitFor("rm.log", "@@@ ScheddInfo ")) << read("rm.log");
    EXPECT_EQ(cluster.occurrences("Filter prevented transaction from executing."), 2);
}

TEST_F(ScheddManagers, SilentCentralManagerIsReportedToTheLocalMasterPastTheThreshold) {
    // No negotiator runs; the threshold is FAILOVER_HEARTBEAT_INTERVAL x FAILOVER_HEARTBEAT_RETRIES = 2 s.
    const int master_port = harness::free_port(SOCK_STREAM);
    Process master;
    master.start({TEST_MASTER, "-f", "--no-config", "--machine=localhost",
                  "--munge-socket=" + harness::SuiteMunged::socket(),
                  "--stream-port=" + std::to_string(master_port), "--log=" + logs.file("master.log")},
                 logs.file("master.out"));
    ASSERT_TRUE(waitFor("master.log", "Listening on port " + std::to_string(master_port)))
        << read("master.log");
    // The resource manager reads the cluster's configuration, so it starts once that is written.
    ASSERT_EQ(cluster.writeConfiguration(
                  "SCHEDD_INTERVAL = 600\nMASTER_STREAM_PORT = " + std::to_string(master_port) +
                  "\nFAILOVER_HEARTBEAT_INTERVAL = 1\nFAILOVER_HEARTBEAT_RETRIES = 2\n"),
              "");
    startResMgr();
    const auto started = std::chrono::steady_clock::now();
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    ASSERT_TRUE(harness::eventually(
        [&] {
            return std::regex_search(read("master.log"),
                                     std::regex("Received transaction 66 from \\S+: localhost\\."));
        },
        20000))
        << read("master.log") << cluster.log();
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    // Not before the threshold has passed, and the job manager names the silence it measured: past the
    // threshold, within a few of the queue's retries.
    EXPECT_GE(waited, 2000);
    const std::string log = cluster.log();
    const std::string line = "cmRecovery: CM \"localhost\" timed out after ";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    const int seconds = std::atoi(log.c_str() + at + line.size());
    EXPECT_GT(seconds, 2) << log;
    EXPECT_LE(seconds, 8) << log;
    EXPECT_LE(seconds * 1000, waited + 1000);
}

}  // namespace
