// Two clusters on this machine for the job manager's multicluster tests: A (job manager localhost,
// outbound for B) and B (job manager runsc, another name of this machine, inbound for A), each with its own
// configuration, configuration segment and ports, a certificate of a test authority for the TLS links, and
// one MUNGE key for both (the suite's munged). B's negotiator stand-in runs beside B's job manager.
//
// Where KZUSERPROXY names the program, both clusters' BIN holds it (the owner's children of the job
// managers: the reparse of a received job, the cluster files).
//
// A test sets `security` (SSL, or NONE for plain links) and the stanzas' extras in its constructor; SetUp
// starts B's job manager and negotiator, then A's job manager.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
#ifdef KZUSERPROXY
        // Both clusters' job managers start the owner's kzuserproxy children from BIN.
        const std::string bin = work.file("bin");
        ::mkdir(bin.c_str(), 0755);
        std::filesystem::copy_file(KZUSERPROXY, bin + "/kzuserproxy",
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod((bin + "/kzuserproxy").c_str(), 0755);
#endif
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
        ASSERT_TRUE(startNegotiator(negotiatorB, *b, "cmB"));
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
        std::string mail;
#ifdef TEST_MAILER
        // Each cluster's mail lands in a directory of its own.
        mail =
            "MAIL = " + std::string(TEST_MAILER) + " -t " + (me == "A" ? mailA.path() : mailB.path()) + "\n";
#endif
        std::string bin;
#ifdef KZUSERPROXY
        bin = "BIN = " + work.file("bin") + "\n";
#endif
        return "MULTICLUSTER = true\nKELDA_ADMIN = root\n" + mail + bin + extra +
               stanza("A", "  OUTBOUND_HOSTS = localhost\n", sslA, certA) +
               stanza("B", "  INBOUND_HOSTS = " + (me == "A" ? inboundB : std::string(kHostB)) + "\n", sslB,
                      certB) +
               "multicluster C {\n  OUTBOUND_HOSTS = elsewhere\n}\n";
    }

    std::string bNegotiatorLog() const {
        return harness::read_file(work.file("cmB.log"));
    }

    // A negotiator stand-in for the cluster, logging into the work directory's <name>.log: true once ready.
    bool startNegotiator(harness::Child& child, const Cluster& cluster, const std::string& name) {
        child.start(
            {KELDA_NEGOTIATOR, "-f", "--no-config", "--munge-socket=" + harness::SuiteMunged::socket(),
             "--negotiator-port=" + std::to_string(cluster.negotiatorPort),
             "--collector-port=" + std::to_string(cluster.collectorPort),
             "--log=" + work.file(name + ".log")},
            work.file(name + ".out"));
        return harness::eventually(
            [&] { return harness::read_file(work.file(name + ".log")).find("Ready:") != std::string::npos; },
            kWaitMs);
    }

#ifdef KZSUBMIT
    // kzsubmit of a job file of the work directory on A, as uid (with gid; root keeps its own), waiting at
    // most wait_seconds for a remote job's answers: its exit code, its output in out.
    // port: the job manager's stream port (0: A's).
    int runKzsubmit(int uid, int gid, std::string& out, const char* file, int wait_seconds, int port = 0) {
        std::string output = work.file("kzsubmit.out");
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(work.path().c_str()) != 0) {
                ::_exit(125);
            }
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
                ::_exit(125);
            }
            std::string port_option = "--schedd-port=" + std::to_string(port != 0 ? port : a->streamPort);
            std::string munge = "--munge-socket=" + harness::SuiteMunged::socket();
            std::string wait = "--remote-wait=" + std::to_string(wait_seconds);
            ::execl(KZSUBMIT, "kzsubmit", port_option.c_str(), munge.c_str(), wait.c_str(), file,
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        out = harness::read_file(output);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
#endif

    // The name this machine gives itself (kzsubmit's host).
    static std::string ownHost() {
        return own_host();
    }

    harness::TempDir work{"kelda-remote", 0755};
    harness::TempDir mailA{"kelda-remote-mail", 0755};
    harness::TempDir mailB{"kelda-remote-mail", 0755};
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
