// Kelda_schedd as a real process of a multicluster: the TLS set-up and the SSL listener with certificates of
// a test authority, a set-up that fails (mailed, no listener), and ClusterFailure from the central manager.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kzrapi/model/Job.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/SslSecurity.h"
#include "kzrapi/lib/Vector.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/test_ca.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kWaitMs;

string ks(const std::string& text) {
    return string(text.c_str());
}

class ScheddLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        KELDA_REQUIRE_ROOT("the job manager runs as root: it takes the configuration segment's lock");
        ::signal(SIGPIPE, SIG_IGN);
        ca = std::make_unique<harness::TestCa>(cluster.dir.path(), "ca");
        local = ca->issue("scheddtest");
        remote = ca->issue("A");
        sslPort = harness::free_port(SOCK_STREAM);
    }
    void TearDown() override { MungeCredential::setLocalHost(nullptr); }

    // This cluster (LOCAL, this job manager its inbound host) and cluster A with its outbound host a1.
    std::string multicluster(const std::string& key) const {
        return "MULTICLUSTER = true\nKELDA_ADMIN = root\nMAIL = " + std::string(TEST_MAILER) + " -t " +
               mail.path() +
               "\nmulticluster scheddtest {\n  LOCAL = true\n  INBOUND_HOSTS = localhost\n"
               "  MULTICLUSTER_SECURITY = SSL\n  SECURE_SCHEDD_PORT = " +
               std::to_string(sslPort) + "\n  SSL_CERTIFICATE_FILE = " + local.certificate +
               "\n  SSL_PRIVATE_KEY_FILE = " + key + "\n  SSL_TRUSTED_CERTIFICATES = " + ca->certificate() +
               "\n}\nmulticluster A {\n  OUTBOUND_HOSTS = a1\n}\n";
    }
    void start(const std::string& key) {
        ASSERT_EQ(cluster.writeConfiguration(multicluster(key)), "");
        cluster.startSchedd({"--machine=localhost"});
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }
    // A's job manager a1 with A's certificate.
    ClientStream* link(SslSecurity& a, string& reason) {
        EXPECT_EQ(a.initializeSsl(ks(remote.certificate), ks(remote.key), ks(ca->certificate()), ""), 0);
        MungeCredential::setLocalHost("a1");
        Connection::setLocalKind(KIND_SCHEDD);
        return Connection::openSecureStream("127.0.0.1", sslPort, "scheddtest", nullptr, &reason, &a);
    }
    // ClusterFailure as a daemon of host on the plain port: the answer, -1 when none came.
    // answered: false for a sender the filter refuses, which gets no answer (none is waited for).
    int clusterFailure(const char* host, const char* name, const std::vector<std::string>& ids,
                       bool answered = true) {
        frame_test::Client c;
        MungeCredential::setLocalHost(host);
        std::string why;
        EXPECT_TRUE(c.connectTcp(cluster.streamPort, KIND_CENTRAL_MANAGER, &why)) << why;
        Vector<string> list(0, 5);
        for (const std::string& id : ids) {
            list.insert(ks(id));
        }
        string cluster_name(name);
        int answer = -1;
        if (c.begin(187, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && c.stream().route(cluster_name) &&
            list.route(c.stream()) && c.send() && answered && c.reply()) {
            c.stream().decode();
            if (!c.stream().route(answer)) {
                answer = -1;
            }
        }
        c.endTransmission();
        return answer;
    }

    Cluster cluster;
    harness::TempDir mail{"kelda-link-mail", 0755};
    std::unique_ptr<harness::TestCa> ca;
    harness::TestCa::Files local;
    harness::TestCa::Files remote;
    int sslPort = 0;
};

TEST_F(ScheddLink, TheSslListenerTakesAnotherClustersJobManagerByItsCertificate) {
    start(local.key);
    ASSERT_TRUE(cluster.waitForLog("Listening on port " + std::to_string(sslPort) + " (ssl listener)"))
        << cluster.log();
    SslSecurity a;
    string reason;
    std::unique_ptr<ClientStream> s(link(a, reason));
    ASSERT_NE(s, nullptr) << reason.data() << cluster.log();
    EXPECT_EQ(s->sender_cluster(), string("scheddtest"));
    EXPECT_TRUE(cluster.waitForLog("Link from kind 2 on a1 of cluster A accepted by its certificate."))
        << cluster.log();
    // A transaction of this cluster's central manager is no link's: it ends the link unrun.
    unsigned int word = kz_route_word(KIND_SCHEDD, KIND_SCHEDD, 187);
    ASSERT_TRUE(s->route(word) && s->endofrecord(1));
    EXPECT_TRUE(cluster.waitForLog("Transaction ClusterFailure (187) is not served over the link"))
        << cluster.log();
    EXPECT_EQ(cluster.occurrences("@@@ ClusterFailure"), 0);

    // A reconfiguration only reads the keys again: the listener stays, and still takes links.
    cluster.schedd.signal(SIGHUP);
    EXPECT_TRUE(cluster.waitForLog("The SSL keys of cluster scheddtest are read again.")) << cluster.log();
    EXPECT_EQ(cluster.occurrences("The SSL security environment of cluster scheddtest is set up."), 1);
    EXPECT_EQ(cluster.occurrences("(ssl listener)"), 1);
    s.reset(link(a, reason));
    EXPECT_NE(s, nullptr) << reason.data();
}

TEST_F(ScheddLink, AnUnreadableKeyIsMailedAndNoSslListenerStarts) {
    start(cluster.dir.file("missing.key"));
    EXPECT_TRUE(cluster.waitForLog(
        "Unable to initialize the SSL security environment. Multi-cluster processing will be disabled."))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Reporting SSL initialization failure to administrators."));
    EXPECT_TRUE(harness::eventually(
        [&] {
            return schedd_test::files_text(mail.path())
                       .find(
                           "Keldane is unable to initialize the SSL security environment on machine "
                           "localhost.") != std::string::npos;
        },
        kWaitMs))
        << schedd_test::files_text(mail.path());
    EXPECT_EQ(cluster.occurrences("(ssl listener)"), 0);
    SslSecurity a;
    string reason;
    std::unique_ptr<ClientStream> s(link(a, reason));
    EXPECT_EQ(s, nullptr);
}

TEST_F(ScheddLink, ClusterFailureMarksTheClusterDownAndVacatesTheListedSteps) {
    start(local.key);
    // A job of one step that the job manager holds.
    std::string exe = cluster.dir.file("program.sh");
    std::ofstream(exe) << "#!/bin/sh\necho hello\n";
    std::string jcf = cluster.dir.file("job.cmd");
    std::ofstream(jcf) << "#KZ queue\n";
    std::string host;
    int number = -1;
    ASSERT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
    Job* job = schedd_test::make_job(host, number, 1, 1);
    std::string job_id = job->id().data();
    std::string step = job_id + ".0";
    schedd_test::Submission sub = schedd_test::send_job(cluster.streamPort, job, {exe}, jcf);
    ASSERT_EQ(sub.a1, 1) << cluster.log();
    // A step this job manager does not know is logged and passed over, the others are vacated; the
    // cluster is marked down.
    EXPECT_EQ(clusterFailure("localhost", "A", {"nowhere.7.0", step}), 1);
    EXPECT_TRUE(cluster.waitForLog("Could not find corresponding ScheddStep for nowhere.7.0."))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Found corresponding ScheddStep for " + step + ".")) << cluster.log();
    EXPECT_EQ(cluster.occurrences("Cluster A is marked down."), 1);
    // A step that is not restartable ends on its vacate.
    EXPECT_TRUE(
        cluster.waitForLog("Step " + step + ": state change Idle(old)->Idle(cur)->Vacate Pending(new)"))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("every step of job " + std::string(job_id) + " has ended."))
        << cluster.log();
    // An unconfigured cluster: answered, its steps still looked for.
    EXPECT_EQ(clusterFailure("localhost", "Z", {"nowhere.8.0"}), 1);
    EXPECT_TRUE(cluster.waitForLog("Could not find corresponding ScheddStep for nowhere.8.0."))
        << cluster.log();
    EXPECT_EQ(cluster.occurrences("is marked down."), 1);
    // From a host other than the central manager's: refused.
    EXPECT_EQ(clusterFailure("elsewhere", "A", {"nowhere.9.0"}, false), -1);
    EXPECT_TRUE(cluster.waitForLog("Filter prevented transaction from executing.")) << cluster.log();
    EXPECT_EQ(cluster.occurrences("nowhere.9.0"), 0);
}

}  // namespace
