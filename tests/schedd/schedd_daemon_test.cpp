// Kelda_schedd as a real process on a private configuration: start-up, the sender filters of the central
// manager's commands, the shutdown that tells the collector and the resource manager, and a spool where the
// queue files cannot be made.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kWaitMs;

class ScheddDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        KELDA_REQUIRE_ROOT(
            "the job manager runs as root: it takes the configuration segment's lock, which is root's");
    }
    void TearDown() override { MungeCredential::setLocalHost(nullptr); }

    void startCluster() {
        ASSERT_EQ(cluster.writeConfiguration(), "");
        cluster.startSchedd();
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }

    // A connection to the job manager as a daemon of kind `kind` on host `host`.
    bool connect(frame_test::Client& client, const char* host, int kind = KIND_CENTRAL_MANAGER) {
        MungeCredential::setLocalHost(host);
        std::string why;
        bool ok = client.connectTcp(cluster.streamPort, kind, &why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }

    // Sends a request with an empty body (or one string) and reads the trailer of a job list: 29, count.
    static bool jobList(frame_test::Client& c, int code, const char* cluster_name, int* count) {
        if (!c.begin(code, KIND_CENTRAL_MANAGER, KIND_SCHEDD)) {
            return false;
        }
        if (cluster_name != nullptr) {
            string name(cluster_name);
            if (!c.stream().route(name)) {
                return false;
            }
        }
        if (!c.send() || !c.reply()) {
            return false;
        }
        c.stream().decode();
        int tag = 0;
        return c.stream().route(tag) && tag == 29 && c.stream().route(*count);
    }

    Cluster cluster;
};

TEST_F(ScheddDaemon, StartsWithBannerAndServesBothPorts) {
    startCluster();
    const char* banner[] = {"************************************************",
                            "**          KELDA_SCHEDD STARTING UP          **"};
    EXPECT_EQ(cluster.occurrences(banner[0]), 2);
    EXPECT_EQ(cluster.occurrences(banner[1]), 1);
    for (int port : {cluster.streamPort, cluster.statusPort}) {
        frame_test::Client c;
        MungeCredential::setLocalHost("localhost");
        std::string why;
        EXPECT_TRUE(c.connectTcp(port, KIND_CENTRAL_MANAGER, &why)) << port << ": " << why;
        EXPECT_EQ(c.peerKind(), KIND_SCHEDD);
        c.endTransmission();
    }
}

TEST_F(ScheddDaemon, CentralManagerCommandsFromAnotherHostAreRefused) {
    startCluster();
    frame_test::Client c;
    ASSERT_TRUE(connect(c, "elsewhere"));
    // JobStart and SendAllJobs from a daemon that is not the central manager: refused, no answer, and the
    // connection goes on.
    ASSERT_TRUE(c.begin(3, KIND_CENTRAL_MANAGER, KIND_SCHEDD));
    ASSERT_TRUE(c.send());
    ASSERT_TRUE(c.begin(25, KIND_CENTRAL_MANAGER, KIND_SCHEDD));
    ASSERT_TRUE(c.send());
    EXPECT_TRUE(harness::eventually(
        [&] { return cluster.occurrences("Filter prevented transaction from executing.") == 2; }, kWaitMs))
        << cluster.log();
    EXPECT_EQ(cluster.occurrences("JOB_START"), 0);
    EXPECT_EQ(cluster.occurrences("SEND_ALL_JOBS"), 0);
    // RemoteSendAllJobs only for the central manager of the cluster it names: a cluster this job manager
    // does not know gets no answer.
    int count = -1;
    EXPECT_FALSE(jobList(c, 181, "othercluster", &count));
    EXPECT_TRUE(cluster.waitForLog("is not the central manager of cluster othercluster (not known)"))
        << cluster.log();
    c.endTransmission();

    // The central manager itself gets its (empty) list.
    frame_test::Client cm;
    ASSERT_TRUE(connect(cm, "localhost"));
    count = -1;
    EXPECT_TRUE(jobList(cm, 25, nullptr, &count));
    EXPECT_EQ(count, 0);
    cm.endTransmission();
    EXPECT_EQ(cluster.occurrences("Filter prevented transaction from executing."), 2);
}

// Each rule of the command table refuses the senders it does not name, before any of the body is read:
// the refusal names the entry and its rule.
TEST_F(ScheddDaemon, EachEntrysSenderRuleRefusesTheOthers) {
    startCluster();
    const std::string kind = std::to_string(KIND_SCHEDD);
    const struct Case {
        int code;
        const char* host;
        int kind;
        std::string refusal;
    } cases[] = {
        {2, "elsewhere", KIND_CENTRAL_MANAGER,
         "MachineFailure (2) is taken only from the configured central manager"},
        {124, "node2", KIND_STARTD,
         "ChangeReservationCmd (124) is taken only from the configured central manager"},
        {63, "localhost", KIND_SCHEDD,
         "JobStatus (63) is taken only from a daemon of kind " + std::to_string(KIND_STARTD)},
        {67, "elsewhere", KIND_MASTER,
         "CM_Notify (67) is taken only from a daemon of kind " + std::to_string(KIND_MASTER) +
             " on this host"},
        {210, "localhost", KIND_STARTD,
         "SchedulerRegistrationCmd (210) is taken only from a daemon of kind " +
             std::to_string(KIND_RESOURCE_MANAGER)},
        {45, "elsewhere", KIND_MASTER, "DrainSchedd (45) is taken only from an administrator's command"},
        {139, "localhost", KIND_STARTD,
         "RemoteMailCmd (139) is taken only from a link from another cluster or a daemon of kind " + kind},
        {81, "localhost", KIND_COMMAND, "SendCredentials (81) is taken only from a daemon"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.refusal);
        frame_test::Client c;
        ASSERT_TRUE(connect(c, k.host, k.kind));
        ASSERT_TRUE(c.begin(k.code, k.kind, KIND_SCHEDD) && c.send());
        EXPECT_TRUE(cluster.waitForLog("Transaction " + k.refusal + ".")) << cluster.log();
        // The connection goes on after the refusal.
        EXPECT_TRUE(c.endTransmission());
    }
    EXPECT_EQ(cluster.occurrences("Filter prevented transaction from executing."), 8) << cluster.log();
    // The rule's own refusal line where the transaction has one.
    EXPECT_EQ(cluster.occurrences("RemoteMailCmd from uid 0 (root) kind " + std::to_string(KIND_STARTD) +
                                  " on localhost is refused: only job managers send it."),
              1)
        << cluster.log();
}

TEST_F(ScheddDaemon, SigtermTellsCollectorAndResourceManager) {
    harness::TempDir logs("kelda-managers", 0755);
    schedd_test::Process collector;
    schedd_test::Process resmgr;
    collector.start(
        {KELDA_NEGOTIATOR, "-f", "--no-config", "--munge-socket=" + harness::SuiteMunged::socket(),
         "--negotiator-port=" + std::to_string(cluster.negotiatorPort),
         "--collector-port=" + std::to_string(cluster.collectorPort), "--log=" + logs.file("cm.log")},
        logs.file("cm.out"));
    ASSERT_EQ(cluster.writeConfiguration(), "");
    ::mkdir(logs.file("rmspool").c_str(), 0755);
    resmgr.start({KELDA_RESOURCE_MGR, "-f", "--munge-socket=" + harness::SuiteMunged::socket(),
                  "--stream-port=" + std::to_string(cluster.resourceManagerPort),
                  "--log=" + logs.file("rm.log"), "--spool=" + logs.file("rmspool"), "--debug=D_SCHEDULER"},
                 logs.file("rm.out"));
    auto cm_log = [&] { return harness::read_file(logs.file("cm.log")); };
    auto rm_log = [&] { return harness::read_file(logs.file("rm.log")); };
    ASSERT_TRUE(harness::eventually([&] { return cm_log().find("Ready:") != std::string::npos; }, kWaitMs));
    ASSERT_TRUE(harness::eventually(
        [&] {
            return rm_log().find("Listening on port " + std::to_string(cluster.resourceManagerPort)) !=
                   std::string::npos;
        },
        kWaitMs));
    startCluster();
    cluster.schedd.signal(SIGTERM);
    int status = cluster.schedd.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(
        harness::eventually([&] { return cm_log().find("Received transaction 24") != std::string::npos; }));
    EXPECT_TRUE(harness::eventually(
        [&] { return rm_log().find("@@@ ScheddShutdown machine") != std::string::npos; }));
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(cm_log(), "Received transaction 24"), 1);
    EXPECT_EQ(count(rm_log(), "@@@ ScheddShutdown machine"), 1);
    EXPECT_NE(cluster.log().find("Kelda_schedd shutting down now."), std::string::npos);
    EXPECT_NE(cluster.log().find("Shutdown completed. Exiting now."), std::string::npos);
}

TEST_F(ScheddDaemon, UnusableSpoolEndsTheStartUp) {
    // The spool is a plain file: no queue file can be made in it.
    ::rmdir(cluster.spool.c_str());
    std::ofstream(cluster.spool) << "not a directory\n";
    ASSERT_EQ(cluster.writeConfiguration(), "");
    cluster.startSchedd();
    int status = cluster.schedd.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string log = cluster.log();
    EXPECT_NE(log.find("RES: KzError* KwDaemon::createReservationQueue(): Cannot create reservation queue."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("KELDA_SCHEDD STARTING UP"), std::string::npos);
    // The job queue is not opened after the reservation queue failed.
    EXPECT_EQ(log.find("createJobQueue"), std::string::npos);
}

}  // namespace
