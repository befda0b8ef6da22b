// Two clusters on this machine for the job manager's multicluster tests: A (job manager localhost,
// outbound for B) and B (job manager runsc, another name of this machine, inbound for A), each with its own
// configuration, configuration segment and ports, a certificate of a test authority for the TLS links, and
// one MUNGE key for both (the suite's munged). B's negotiator stand-in runs beside B's job manager.
//
// A test sets `security` (SSL, or NONE for plain links) and the stanzas' extras in its constructor; SetUp
// starts B's job manager and negotiator, then A's job manager.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/security/MungeCredential.h"
#include "tests/harness/test_ca.h"
#include "tests/schedd/remote_clusters.h"
#include "tests/schedd/schedd_cluster.h"

namespace schedd_test {

// The job files a job manager's spool holds ("job000001.jcf" ...; not its job queue).
inline std::vector<std::string> spool_jobs(const std::string& spool) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(spool.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            if (std::string(e->d_name).rfind("job0", 0) == 0) {
                names.push_back(e->d_name);
            }
        }
        ::closedir(d);
    }
    return names;
}

class TwoClusters : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        KELDA_REQUIRE_ROOT("the job managers run as root: they take the configuration segment's lock");
        if (!b_has_a_name_here()) {
            GTEST_SKIP() << "B's job manager needs a name of its own for this machine: " << kHostB;
        }
        ::signal(SIGPIPE, SIG_IGN);
        // B's segment keys come from a process that lives as long as the test.
        keyHolder.start({"/bin/sleep", "3600"}, work.file("sleep.out"));
        ca = std::make_unique<harness::TestCa>(work.path(), "ca");
        certA = ca->issue("A");
        certB = ca->issue("B");
        sslA = harness::free_port(SOCK_STREAM);
        sslB = harness::free_port(SOCK_STREAM);
        plainA = harness::free_port(SOCK_STREAM);
        plainB = harness::free_port(SOCK_STREAM);
        // B first: each segment names the master file of the last one made, which is A's for kzsubmit.
        b = std::make_unique<Cluster>(keyHolder.pid());
        b->streamPort = plainB;
        ASSERT_EQ(
            b->writeConfiguration(multicluster("B", extraB + std::string("machine ") + kHostB + " {\n}\n")),
            "");
        if (!masterB.empty()) {
            std::ofstream(b->segment->masterFile(), std::ios::app) << masterB;
        }
        b->startSchedd({std::string("--machine=") + kHostB});
        ASSERT_TRUE(b->waitStarted()) << b->log();
        negotiatorB.start(
            {KELDA_NEGOTIATOR, "-f", "--no-config", "--munge-socket=" + harness::SuiteMunged::socket(),
             "--negotiator-port=" + std::to_string(b->negotiatorPort),
             "--collector-port=" + std::to_string(b->collectorPort), "--log=" + work.file("cmB.log")},
            work.file("cmB.out"));
        ASSERT_TRUE(harness::eventually([&] { return bNegotiatorLog().find("Ready:") != std::string::npos; },
                                        kWaitMs));
        a = std::make_unique<Cluster>();
        a->streamPort = plainA;
        ASSERT_EQ(a->writeConfiguration(multicluster("A", extraA + "machine " + ownHost() + " {\n}\n")), "");
        a->startSchedd({"--machine=localhost"});
        ASSERT_TRUE(a->waitStarted()) << a->log();
        if (security == "SSL") {
            ASSERT_TRUE(a->waitForLog("(ssl listener)")) << a->log();
            ASSERT_TRUE(b->waitForLog("(ssl listener)")) << b->log();
        }
    }
    void TearDown() override {
        a.reset();
        b.reset();
        negotiatorB.stop();
        MungeCredential::setLocalHost(nullptr);
    }

    // Both clusters' stanzas (and C's, which has no inbound job manager), LOCAL the one of this cluster.
    std::string multicluster(const std::string& me, const std::string& extra) const {
        auto stanza = [&](const std::string& name, const std::string& hosts, int port,
                          const harness::TestCa::Files& cert) {
            std::string text = "multicluster " + name + " {\n" + hosts +
                               "  MULTICLUSTER_SECURITY = " + security +
                               "\n  SECURE_SCHEDD_PORT = " + std::to_string(port) +
                               "\n  INBOUND_SCHEDD_PORT = " + std::to_string(name == "A" ? plainA : plainB) +
                               "\n" + (name == "A" ? stanzaA : stanzaB);
            if (name == me) {
                text += "  LOCAL = true\n  SSL_CERTIFICATE_FILE = " + cert.certificate +
                        "\n  SSL_PRIVATE_KEY_FILE = " + cert.key +
                        "\n  SSL_TRUSTED_CERTIFICATES = " + ca->certificate() + "\n";
            }
            return text + "}\n";
        };
        return "MULTICLUSTER = true\nKELDA_ADMIN = root\n" + extra +
               stanza("A", "  OUTBOUND_HOSTS = localhost\n", sslA, certA) +
               stanza("B", "  INBOUND_HOSTS = " + (me == "A" ? inboundB : std::string(kHostB)) + "\n", sslB,
                      certB) +
               "multicluster C {\n  OUTBOUND_HOSTS = elsewhere\n}\n";
    }

    std::string bNegotiatorLog() const { return harness::read_file(work.file("cmB.log")); }

    // The name this machine gives itself (kzsubmit's host).
    static std::string ownHost() { return own_host(); }

    harness::TempDir work{"kelda-remote", 0755};
    // The links' security: SSL, or NONE (the clusters then share the suite's one MUNGE key).
    std::string security = "SSL";
    // Keyword lines added to A's and B's stanzas (both clusters' configurations carry them).
    std::string stanzaA;
    std::string stanzaB;
    // Top-level keyword lines of B's configuration, and lines added to B's master configuration file.
    std::string extraB;
    // Top-level keyword lines and machine stanzas of A's configuration.
    std::string extraA;
    std::string masterB;
    // B's inbound job managers as A's configuration names them (B's own names kHostB only).
    std::string inboundB = kHostB;
    harness::Child keyHolder;
    harness::Child negotiatorB;
    std::unique_ptr<harness::TestCa> ca;
    harness::TestCa::Files certA;
    harness::TestCa::Files certB;
    int sslA = 0;
    int sslB = 0;
    // The job managers' plain stream ports, known before either cluster is made.
    int plainA = 0;
    int plainB = 0;
    std::unique_ptr<Cluster> b;
    std::unique_ptr<Cluster> a;
};

}  // namespace schedd_test
