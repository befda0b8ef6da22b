// The central managers of other clusters, with real job managers of two clusters on this machine (the
// fixture of two_clusters.h): A, the scale-across main cluster, asks B's inbound job manager for B's
// central manager when it starts; A's central manager (this test, speaking as host localhost) then sends
// RefetchJobsTx (116), and A queues ResetCM (180) to B's negotiator stand-in for each cluster the request
// selects. Without a multicluster configuration 116 only answers.
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/lib/Vector.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/two_clusters.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kHostB;
using schedd_test::kWaitMs;

// One transaction to the job manager at port as the central manager's daemon on host: the body that
// write puts after the route word, then the int answer; -1 when none came (not waited for when answered
// is false: a refused sender and an unreadable request get none).
int as_central_manager(int port, const char* host, int code, const std::function<bool(KzStream&)>& write,
                       bool answered = true) {
    MungeCredential::setLocalHost(host);
    frame_test::Client c;
    std::string why;
    EXPECT_TRUE(c.connectTcp(port, KIND_CENTRAL_MANAGER, &why)) << why;
    int answer = -1;
    if (c.begin(code, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && write(c.stream()) && c.send() && answered &&
        c.reply()) {
        c.stream().decode();
        if (!c.stream().route(answer)) {
            answer = -1;
        }
    }
    c.endTransmission();
    MungeCredential::setLocalHost(nullptr);
    return answer;
}

Vector<string> names_of(const std::vector<std::string>& names) {
    Vector<string> list(0, 5);
    for (const std::string& name : names) {
        list.insert(string(name.c_str()));
    }
    return list;
}

// How a test's RefetchJobsTx is written.
enum class Body { NoList, List, BrokenList };

// RefetchJobsTx (116) with the list flag and, for Body::List, the names.
int refetch(int port, const char* host, Body body, const std::vector<std::string>& names = {},
            bool answered = true) {
    return as_central_manager(
        port, host, 116,
        [&](KzStream& s) {
            int flag = body == Body::NoList ? 0 : 1;
            // A broken list: a count of three names and none of them.
            int count = 3;
            Vector<string> list = names_of(names);
            return s.route(flag) &&
                   (body == Body::NoList || (body == Body::List ? list.route(s) : s.route(count)));
        },
        answered);
}

// ClusterFailure (187) for the cluster, with no steps, as A's central manager.
int clusterFailure(int port, const char* cluster) {
    return as_central_manager(port, "localhost", 187, [&](KzStream& s) {
        string name(cluster);
        Vector<string> none(0, 5);
        return s.route(name) && none.route(s);
    });
}

class RefetchJobs : public schedd_test::TwoClusters {
protected:
    RefetchJobs() { stanzaA = "  MAIN_SCALE_ACROSS_CLUSTER = true\n"; }

    // A's log line of B's central manager as B's job manager named it.
    std::string bKnownAtA() const {
        return "The central manager of cluster B is localhost (negotiator port " +
               std::to_string(b->negotiatorPort) + "), named by the job manager on " + kHostB + ".";
    }
    int resetsAtB() const {
        return harness::count_of(bNegotiatorLog(), "Received transaction 180 (RemoteResetCM)");
    }
};

TEST_F(RefetchJobs, TheCentralManagerMakesTheJobManagerResetTheSelectedClustersCentralManagers) {
    // At start-up A, the main cluster, asks B's inbound job manager over the link; C has none to ask.
    ASSERT_TRUE(a->waitForLog(bKnownAtA())) << a->log() << b->log();
    EXPECT_TRUE(b->waitForLog("The job manager on localhost of cluster A is told central manager localhost"))
        << b->log();
    EXPECT_EQ(a->occurrences("Cluster C has no inbound job manager to name its central manager."), 1)
        << a->log();

    // B down (ClusterFailure), then listed: B is up again, its central manager asked for again, and one
    // reset goes to B's negotiator.
    ASSERT_EQ(clusterFailure(a->streamPort, "B"), 1);
    ASSERT_TRUE(a->waitForLog("Cluster B is marked down.")) << a->log();
    EXPECT_EQ(refetch(a->streamPort, "localhost", Body::List, {"B"}), 1) << a->log();
    EXPECT_EQ(a->occurrences("Queuing reset to cluster B."), 1) << a->log();
    EXPECT_TRUE(harness::eventually([&] { return resetsAtB() == 1; }, kWaitMs))
        << bNegotiatorLog() << a->log();
    EXPECT_TRUE(harness::eventually(
        [&] {
            return bNegotiatorLog().find("Reset from the job manager on localhost of another cluster") !=
                   std::string::npos;
        },
        kWaitMs));
    EXPECT_TRUE(harness::eventually([&] { return a->occurrences(bKnownAtA()) == 2; }, kWaitMs)) << a->log();

    // Without a list only scale-across members are reset: B is none, so nothing is queued.
    EXPECT_EQ(refetch(a->streamPort, "localhost", Body::NoList), 1);
    EXPECT_EQ(a->occurrences("Queuing reset to cluster"), 1) << a->log();

    // A list that cannot be read is not answered.
    EXPECT_EQ(refetch(a->streamPort, "localhost", Body::BrokenList, {}, false), -1);
    EXPECT_TRUE(a->waitForLog("Error encountered receiving cluster list.")) << a->log();

    // A daemon of another host than the central manager's is refused by the filter.
    EXPECT_EQ(refetch(a->streamPort, kHostB, Body::List, {"B"}, false), -1);
    EXPECT_TRUE(a->waitForLog("Filter prevented transaction from executing.")) << a->log();
    EXPECT_EQ(a->occurrences("Queuing reset to cluster"), 1) << a->log();
    EXPECT_EQ(resetsAtB(), 1) << bNegotiatorLog();
}

// Where the links are TLS, a job manager's MUNGE credential on B's plain port is no proof of a cluster:
// B names no central manager to it.
TEST_F(RefetchJobs, OnlyAnotherClustersJobManagerLearnsTheCentralManagerAndAsksAgainAtAReconfiguration) {
    ASSERT_TRUE(a->waitForLog(bKnownAtA())) << a->log();
    MungeCredential::setLocalHost("localhost");
    frame_test::Client c;
    ASSERT_TRUE(c.connectTcp(b->streamPort, KIND_SCHEDD));
    string asking("A");
    ASSERT_TRUE(c.begin(322, KIND_SCHEDD, KIND_SCHEDD) && c.stream().route(asking) && c.send());
    EXPECT_TRUE(
        b->waitForLog("The request for this cluster's central manager from uid 0 (root) kind 2 on "
                      "localhost is refused"))
        << b->log();
    c.endTransmission();
    MungeCredential::setLocalHost(nullptr);
    EXPECT_EQ(b->occurrences("is told central manager"), 1) << b->log();

    // A reconfiguration of A asks again, over the link.
    a->schedd.signal(SIGHUP);
    EXPECT_TRUE(harness::eventually([&] { return a->occurrences(bKnownAtA()) == 2; }, kWaitMs)) << a->log();
}

// Plain links between clusters of one MUNGE key: B's job manager takes A's job manager by its credential.
// The first of B's inbound job managers in A's configuration cannot be reached: A asks the next.
class RefetchJobsWithoutTls : public RefetchJobs {
protected:
    RefetchJobsWithoutTls() {
        security = "NONE";
        inboundB = std::string("nosuchhost.invalid ") + kHostB;
        // B takes scale-across jobs: a request without a list resets it.
        stanzaB = "  ALLOW_SCALE_ACROSS_JOBS = true\n";
    }
};

TEST_F(RefetchJobsWithoutTls, TheFirstInboundJobManagerThatAnswersOnThePlainPortNamesTheCentralManager) {
    ASSERT_TRUE(a->waitForLog(bKnownAtA())) << a->log() << b->log();
    EXPECT_EQ(
        a->occurrences("The job manager on nosuchhost.invalid of cluster B did not answer after 3 attempts."),
        1)
        << a->log();
    EXPECT_EQ(refetch(a->streamPort, "localhost", Body::NoList), 1);
    EXPECT_EQ(a->occurrences("Queuing reset to cluster B."), 1) << a->log();
    // A list naming only a cluster that is not configured resets nothing.
    EXPECT_EQ(refetch(a->streamPort, "localhost", Body::List, {"Z"}), 1);
    EXPECT_EQ(a->occurrences("Queuing reset to cluster"), 1) << a->log();
    EXPECT_TRUE(harness::eventually([&] { return resetsAtB() == 1; }, kWaitMs))
        << bNegotiatorLog() << a->log();
}

class RefetchWithoutMulticluster : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
};

TEST_F(RefetchWithoutMulticluster, TheRequestIsOnlyAnswered) {
    KELDA_REQUIRE_ROOT("the job manager runs as root: it takes the configuration segment's lock");
    Cluster cluster;
    ASSERT_EQ(cluster.writeConfiguration(), "");
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    EXPECT_EQ(refetch(cluster.streamPort, "localhost", Body::List, {"B"}), 1) << cluster.log();
    EXPECT_EQ(cluster.occurrences(
                  "RefetchJobsInboundTx::do_command(): Multi-cluster environment is not configured."),
              1)
        << cluster.log();
    EXPECT_EQ(cluster.occurrences("Queuing reset"), 0);
}

}  // namespace
