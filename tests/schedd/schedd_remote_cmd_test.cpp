// Job control from another cluster, with real programs on this machine: cluster B has one job manager
// (kHostB, its inbound job manager, which holds the job) and its central manager (the negotiator
// stand-in); cluster A has its job manager ("localhost"), outbound for B. kzjob -X B runs on A as a user:
// it hands the command to A's job manager (RemoteCmd, 135), which relays it over the TLS link to B's
// inbound job manager (ScheddRemoteCmd, 142), which sends it to B's central manager (38, 39, 40 or 35);
// the central manager decides on the user B's job manager mapped and orders the step's job manager. The
// answer goes back through A's job manager to kzjob's listener.
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/SslSecurity.h"
#include "peers/kzsubmit/ReturnListener.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/test_ca.h"
#include "tests/schedd/remote_clusters.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kHostB;
using schedd_test::kWaitMs;

constexpr const char* kSent = "The remote command has been sent to the central manager in cluster B.";

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class RemoteCmd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        KELDA_REQUIRE_ROOT("the job managers run as root and kzjob as other users");
        if (!schedd_test::b_has_a_name_here()) {
            GTEST_SKIP() << "B's job manager needs a name of its own for this machine: " << kHostB;
        }
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(schedd_test::nobody_ids(nobodyUid, nobodyGid));
        const std::string me = schedd_test::own_host();
        keysB.start({"/bin/sleep", "3600"}, work.file("sleep.out"));
        ca = std::make_unique<harness::TestCa>(work.path(), "ca");
        certA = ca->issue("A");
        certB = ca->issue("B");
        ports = {harness::free_port(SOCK_STREAM), harness::free_port(SOCK_STREAM),
                 harness::free_port(SOCK_STREAM), harness::free_port(SOCK_STREAM)};

        // B: its job manager and its central manager, which reads B's configuration.
        b = std::make_unique<Cluster>(keysB.pid());
        b->streamPort = ports.plainB;
        b->debug = "D_STEP D_SCALEACROSS";
        ASSERT_EQ(b->writeConfiguration(stanzas(
                      "B", extraB + std::string("machine ") + kHostB +
                               " {\n  SCHEDD_STREAM_PORT = " + std::to_string(ports.plainB) + "\n}\n")),
                  "");
        if (!masterB.empty()) {
            std::ofstream(b->segment->masterFile(), std::ios::app) << masterB;
        }
        negotiatorB.start({KELDA_NEGOTIATOR, "-f", "--machine=localhost", "--schedule-interval=0",
                           "--munge-socket=" + harness::SuiteMunged::socket(),
                           "--negotiator-port=" + std::to_string(b->negotiatorPort),
                           "--collector-port=" + std::to_string(b->collectorPort), "--log=" + cmLogFile()},
                          work.file("cmB.out"));
        ASSERT_TRUE(
            harness::eventually([&] { return cmLog().find("Ready:") != std::string::npos; }, kWaitMs));
        b->startSchedd({std::string("--machine=") + kHostB});
        ASSERT_TRUE(b->waitStarted()) << b->log();

        // A: its job manager; kzjob runs on this machine's own name.
        a = std::make_unique<Cluster>();
        a->streamPort = ports.plainA;
        a->debug = "D_STEP D_SCALEACROSS";
        ASSERT_EQ(a->writeConfiguration(stanzas("A", "machine " + me + " {\n}\n")), "");
        a->startSchedd({"--machine=localhost"});
        ASSERT_TRUE(a->waitStarted()) << a->log();
        ASSERT_TRUE(a->waitForLog("(ssl listener)")) << a->log();
        ASSERT_TRUE(b->waitForLog("(ssl listener)")) << b->log();
    }

    void TearDown() override {
        a.reset();
        b.reset();
        negotiatorB.stop();
        keysB.stop();
        MungeCredential::setLocalHost(nullptr);
    }

    std::string stanzas(const std::string& me, const std::string& extra) const {
        return schedd_test::multicluster_stanzas(me, "SSL", ports, *ca, me == "A" ? certA : certB, extra,
                                                 me == "A" ? hostsBAtA : hostsBAtB,
                                                 me == "A" ? "" : hostsAAtB);
    }

    // B's gateway lines as A and as B see them (empty: B's inbound job manager kHostB), and more of B's
    // configuration.
    std::string hostsBAtA;
    std::string hostsBAtB;
    // A's gateway lines as B sees them (empty: A's outbound job manager localhost).
    std::string hostsAAtB;
    std::string extraB;
    // Lines added to B's master configuration file.
    std::string masterB;

    std::string cmLogFile() const { return work.file("cmB.log"); }
    std::string cmLog() const { return harness::read_file(cmLogFile()); }
    bool cmLogged(const std::string& line) const {
        return harness::eventually([&] { return cmLog().find(line) != std::string::npos; }, kWaitMs);
    }

    // An idle job of nobody's at B's job manager, known to B's central manager: its step id.
    std::string idleStep() {
        std::string host;
        int n = -1;
        EXPECT_TRUE(schedd_test::get_jobid(b->streamPort, host, n));
        Job* job = schedd_test::make_job(host, n, 1, 1);
        job->credential(*new Credential(nobodyUid, nobodyGid, "nobody", "nogroup"));
        std::ofstream(work.file("program.sh")) << "#!/bin/sh\necho hello\n";
        std::ofstream(work.file("job.cmd")) << "#KZ queue\n";
        EXPECT_EQ(
            schedd_test::send_job(b->streamPort, job, {work.file("program.sh")}, work.file("job.cmd")).a2, 1);
        const std::string step = host + "." + std::to_string(n) + ".0";
        EXPECT_TRUE(cmLogged("Received job " + host + "." + std::to_string(n))) << cmLog() << b->log();
        return step;
    }

    // kzjob on A as uid with words after its options.
    harness::Outcome kzjob(int uid, const std::vector<std::string>& words) {
        std::vector<std::string> command = {harness::program_for_user(KZJOB, uid, work.path()),
                                            "--schedd-host=localhost",
                                            "--schedd-port=" + std::to_string(ports.plainA), "--wait=60"};
        command.insert(command.end(), words.begin(), words.end());
        return harness::run(command,
                            {"KELDA_CONFIG=" + a->segment->masterFile(),
                             "KELDA_MUNGE_SOCKET=" + harness::SuiteMunged::socket()},
                            uid, work.path(), 90000);
    }

    // kzrq on A as uid with words after its options.
    harness::Outcome kzrq(int uid, const std::vector<std::string>& words) {
        std::vector<std::string> command = {harness::program_for_user(KZRQ, uid, work.path()),
                                            "--schedd-host=localhost",
                                            "--schedd-port=" + std::to_string(ports.plainA)};
        command.insert(command.end(), words.begin(), words.end());
        return harness::run(command,
                            {"KELDA_CONFIG=" + a->segment->masterFile(),
                             "KELDA_MUNGE_SOCKET=" + harness::SuiteMunged::socket()},
                            uid, work.path(), 90000);
    }

    harness::TempDir work{"kelda-remote-cmd", 0755};
    harness::Child keysB;
    harness::Child negotiatorB;
    std::unique_ptr<harness::TestCa> ca;
    harness::TestCa::Files certA;
    harness::TestCa::Files certB;
    schedd_test::LinkPorts ports;
    int nobodyUid = -1;
    int nobodyGid = -1;
    std::unique_ptr<Cluster> b;
    std::unique_ptr<Cluster> a;
};

// The owner on A holds, releases, reprioritises and cancels her job on B: each command reaches B's central
// manager as her B account's, which orders B's job manager; kzjob prints B's answer and ends with 0.
TEST_F(RemoteCmd, TheOwnerControlsHerJobInAnotherCluster) {
    const std::string step = idleStep();
    // Each command, the order it becomes and the number of such orders then.
    struct Case {
        std::vector<std::string> words;
        std::string order;
        int count;
    };
    const std::string flags = "Job control: JobFlags for step " + step + " answered 1 by";
    const Case cases[] = {
        {{"-X", "B", "hold", step}, flags, 1},
        {{"-X", "B", "release", step}, flags, 2},
        {{"-X", "B", "prio", "7", step}, "Job control: JobPrio for step " + step + " answered 1 by", 1},
        {{"-X", "B", "cancel", step}, "Job control: JobTerminate for step " + step + " answered 1 by", 1},
    };
    for (const Case& c : cases) {
        harness::Outcome out = kzjob(nobodyUid, c.words);
        EXPECT_EQ(out.status, 0) << c.words[2] << ": " << out.out << out.err << a->log() << b->log()
                                 << cmLog();
        EXPECT_NE(out.out.find(kSent), std::string::npos) << c.words[2] << ": " << out.out << out.err;
        EXPECT_TRUE(harness::eventually([&] { return occurrences(cmLog(), c.order) == c.count; }, kWaitMs))
            << c.words[2] << ": " << cmLog();
    }
    EXPECT_EQ(occurrences(cmLog(), " by nobody@A (uid " + std::to_string(nobodyUid) + ") through "), 4)
        << cmLog();
}

// Refusals and failures, each answered to kzjob: another user's cancel is passed on and refused by the
// central manager (the job stays); an extension, an administrator's, comes back with the central
// manager's lists; a cluster with no inbound job managers, and one the configuration does not know, are
// answered by A's own job manager.
TEST_F(RemoteCmd, RefusalsComeBackToTheCommand) {
    const std::string step = idleStep();
    const int daemonUid = 1;

    harness::Outcome bob = kzjob(daemonUid, {"-X", "B", "cancel", step});
    EXPECT_EQ(bob.status, 0) << bob.out << bob.err << a->log();
    EXPECT_NE(bob.out.find(kSent), std::string::npos) << bob.out << bob.err;
    EXPECT_TRUE(cmLogged("Job control: daemon@A may not cancel step " + step + ".")) << cmLog();
    EXPECT_EQ(cmLog().find("JobTerminate for step " + step), std::string::npos) << cmLog();

    harness::Outcome extend = kzjob(nobodyUid, {"-X", "B", "extend", "10", step});
    EXPECT_EQ(extend.status, 1) << extend.out << extend.err << b->log();
    EXPECT_NE(extend.out.find(step + ": -3"), std::string::npos) << extend.out << extend.err;
    EXPECT_NE(extend.out.find("The user may not change the step."), std::string::npos) << extend.out;

    struct Failure {
        std::string cluster;
        std::string text;
    };
    const Failure failures[] = {
        {"C", "RemoteCmd: 8393-259 No inbound_hosts are configured for the remote cluster \"C\"."},
        {"Z", "RemoteCmd: "},
    };
    for (const Failure& f : failures) {
        harness::Outcome out = kzjob(nobodyUid, {"-X", f.cluster, "cancel", step});
        EXPECT_EQ(out.status, 1) << f.cluster << ": " << out.out << out.err;
        EXPECT_NE(out.out.find(f.text), std::string::npos)
            << f.cluster << ": " << out.out << out.err << a->log();
    }
    EXPECT_EQ(cmLog().find("JobTerminate for step " + step), std::string::npos) << cmLog();
}

// B's central manager is silent: after four attempts the command hears 8394-849, with -9 for a cancel
// and -1 for a modification.
TEST_F(RemoteCmd, ASilentCentralManagerIsAnsweredAfterFourAttempts) {
    const std::string step = idleStep();
    negotiatorB.stop();
    const std::string text =
        "RemoteCmd: 8394-849 The Schedd failed to send the remote command to the central manager in cluster "
        "B.";
    for (const char* verb : {"cancel", "extend"}) {
        std::vector<std::string> words = {"-X", "B", verb};
        if (std::string(verb) == "extend") {
            words.push_back("10");
        }
        words.push_back(step);
        harness::Outcome out = kzjob(nobodyUid, words);
        EXPECT_EQ(out.status, 1) << verb << ": " << out.out << out.err << b->log();
        EXPECT_NE(out.out.find(text), std::string::npos) << verb << ": " << out.out << out.err << b->log();
    }
    EXPECT_TRUE(
        b->waitForLog("(ZIDORA)UserCmdOutbound: Tried to send remote request to CM 4 times. Giving up."))
        << b->log();
    EXPECT_TRUE(
        b->waitForLog("(ZIDORA)ModifyCmdOutbound: Tried to send remote request to CM 4 times. Giving up."))
        << b->log();
    EXPECT_TRUE(a->waitForLog("rc = -9, desthostname")) << a->log();
    EXPECT_TRUE(a->waitForLog("rc = -1, desthostname")) << a->log();
}

// A's view of B lists two inbound job managers that cannot be reached before B's: the command is tried
// four times on each, then carried out by B's.
class RemoteCmdWalk : public RemoteCmd {
protected:
    void SetUp() override {
        hostsBAtA = std::string("  INBOUND_HOSTS = downa.invalid downb.invalid ") + kHostB + "\n";
        RemoteCmd::SetUp();
    }
};

TEST_F(RemoteCmdWalk, TheRelayTriesEachInboundJobManagerInTurn) {
    const std::string step = idleStep();
    harness::Outcome out = kzjob(nobodyUid, {"-X", "B", "prio", "3", step});
    EXPECT_EQ(out.status, 0) << out.out << out.err << a->log();
    EXPECT_NE(out.out.find(kSent), std::string::npos) << out.out << out.err;
    EXPECT_EQ(a->occurrences("Tried to send remote command to the remote inbound Schedd 4 times. Giving up."),
              2)
        << a->log();
    EXPECT_TRUE(cmLogged("Job control: JobPrio for step " + step + " answered 1 by")) << cmLog();
}

// B's job manager serves the links but is no inbound job manager of B: it answers 2, and A's job manager
// answers the command with 8393-258 without trying elsewhere.
class RemoteCmdNotInbound : public RemoteCmd {
protected:
    void SetUp() override {
        hostsBAtB = std::string("  OUTBOUND_HOSTS = ") + kHostB + "\n  INBOUND_HOSTS = elsewhere.invalid\n";
        RemoteCmd::SetUp();
    }
};

TEST_F(RemoteCmdNotInbound, ARefusalIsAnsweredAtOnce) {
    harness::Outcome out = kzjob(nobodyUid, {"-X", "B", "cancel", std::string(kHostB) + ".1.0"});
    EXPECT_EQ(out.status, 1) << out.out << out.err << a->log();
    EXPECT_NE(
        out.out.find("RemoteCmd: 8393-258 Remote Schedd Kelda_schedd is not configured as an inbound_hosts "
                     "for this cluster."),
        std::string::npos)
        << out.out << out.err << a->log();
    EXPECT_EQ(a->occurrences("Tried to send remote command"), 0) << a->log();
    EXPECT_EQ(cmLog().find("CancelCmd"), std::string::npos) << cmLog();
}

// B maps the users of A's commands with its user mapper (run as B's administrator account, nobody):
// daemon to nobody, nobody fails with status 200 (read as -56), bin to root, blank to an empty name.
class RemoteCmdMapped : public RemoteCmd {
protected:
    void SetUp() override {
        const std::string mapper = work.file("mapper.sh");
        std::ofstream(mapper)
            << "#!/bin/sh\ncase \"$1\" in\n  daemon) echo nobody ;;\n  nobody) echo nobody; exit 200 ;;\n"
               "  bin) echo root ;;\n  blank) echo ;;\nesac\n";
        ::chmod(mapper.c_str(), 0755);
        extraB = "CLUSTER_USER_MAPPER = " + mapper + "\nCLUSTER_EXIT_TIME_LIMIT = 5\n";
        // The mapper runs as B's administrator account.
        masterB = "KeldaUserid = nobody\n";
        RemoteCmd::SetUp();
    }
};

TEST_F(RemoteCmdMapped, TheCommandRunsForTheMappedAccountOrIsRefused) {
    const std::string step = idleStep();
    // daemon's hold of nobody's job is nobody's here.
    harness::Outcome held = kzjob(1, {"-X", "B", "hold", step});
    EXPECT_EQ(held.status, 0) << held.out << held.err << b->log();
    EXPECT_TRUE(cmLogged("Job control: hold of " + step + " (0) by nobody@A (uid " +
                         std::to_string(nobodyUid) + ") through "))
        << cmLog();
    EXPECT_TRUE(cmLogged("Job control: JobFlags for step " + step + " answered 1 by")) << cmLog();

    struct Refused {
        int uid;
        std::string text;
    };
    const Refused refused[] = {
        {nobodyUid,
         "RemoteCmd: 8394-832 The user mapper program " + work.file("mapper.sh") + " failed with rc = -56."},
        {2, "8394-847 The mapped user name root is not a valid user in cluster B. The user mapping failed."},
    };
    for (const Refused& r : refused) {
        harness::Outcome out = kzjob(r.uid, {"-X", "B", "release", step});
        EXPECT_EQ(out.status, 1) << r.uid << ": " << out.out << out.err << b->log();
        EXPECT_NE(out.out.find(r.text), std::string::npos) << r.uid << ": " << out.out << out.err << b->log();
    }
    EXPECT_EQ(cmLog().find("Job control: release of"), std::string::npos) << cmLog();
}

// The user list of a hold is mapped entry by entry: one entry that fails or maps to an empty name, wherever
// it stands in the list, fails the command (8394-848) and nothing reaches the central manager.
TEST_F(RemoteCmdMapped, AUserListWithAnyFailingEntryFailsTheCommand) {
    const std::string step = idleStep();
    SslSecurity ssl;
    ASSERT_EQ(ssl.initializeSsl(string(certA.certificate.c_str()), string(certA.key.c_str()),
                                string(ca->certificate().c_str()), ""),
              0);
    const std::vector<std::vector<std::string>> lists = {
        {"daemon", "nobody"}, {"daemon", "blank"}, {"blank", "daemon"}, {"daemon"}};
    for (const auto& users : lists) {
        Ref<KzHoldParms> hold(new KzHoldParms(), "test");
        hold->cmdType(0);
        hold->userName("daemon");
        hold->list(KzHoldParms::L_STEPS).insert(string(step.c_str()));
        for (const std::string& u : users) {
            hold->list(KzHoldParms::L_FIRST).insert(string(u.c_str()));
        }
        auto* r = schedd_test::routing_from_a(harness::free_port(SOCK_STREAM));
        hold->remote(r);
        Ref<RemoteCmdParms> handed(r, "test");
        std::string why;
        EXPECT_EQ(schedd_test::remote_cmd_over_link(ports.sslB, ssl, hold.get(), why), 0) << why << b->log();
    }
    EXPECT_TRUE(b->waitForLog("RemoteCmd: 8394-848 The user list mapper failed in cluster B.")) << b->log();
    EXPECT_TRUE(cmLogged("Job control: hold of " + step + " (0) by nobody@A")) << cmLog() << b->log();
    EXPECT_EQ(b->occurrences("RemoteCmd: 8394-848 The user list mapper failed in cluster B."), 3) << b->log();
    EXPECT_EQ(occurrences(cmLog(), "Job control: hold of "), 1) << cmLog();
}

}  // namespace

// Another cluster's query for kzrq -s: B's inbound job manager runs its own kzrq with each step id as an
// argument of its own; any other word refuses the query before anything runs.
class RemoteStepReport : public RemoteCmd {
protected:
    RemoteStepReport() {
        const std::string bin = work.file("bin");
        ::mkdir(bin.c_str(), 0755);
        std::filesystem::copy_file(KZRQ, bin + "/kzrq", std::filesystem::copy_options::overwrite_existing);
        ::chmod((bin + "/kzrq").c_str(), 0755);
        extraB = "BIN = " + bin + "\n";
    }
    // The query over the link from A's job manager with the given step ids: B's acknowledgement.
    int query(const std::vector<std::string>& ids) {
        SslSecurity ssl;
        EXPECT_EQ(ssl.initializeSsl(string(certA.certificate.c_str()), string(certA.key.c_str()),
                                    string(ca->certificate().c_str()), ""),
                  0);
        Ref<QueryParms> parms(new QueryParms(0), "test");
        parms->flags(QueryParms::Q_STEP_REPORT);
        parms->userName("nobody");
        for (const std::string& id : ids) {
            parms->list(QueryParms::L_STEPS).insert(string(id.c_str()));
        }
        auto* r = schedd_test::routing_from_a(harness::free_port(SOCK_STREAM));
        r->origCmd = 31;
        parms->remote(r);
        Ref<RemoteCmdParms> handed(r, "test");
        std::string why;
        int ack = schedd_test::remote_cmd_over_link(ports.sslB, ssl, parms.get(), why);
        EXPECT_NE(ack, -99) << why << b->log();
        return ack;
    }
};

TEST_F(RemoteStepReport, OnlyStepIdsReachTheQueryProgram) {
    const std::string step = idleStep();
    const std::string bin = work.file("bin");
    const char* refused[] = {"-x", "a;b", "$(id).host.1.0"};
    for (const char* word : refused) {
        SCOPED_TRACE(word);
        query({step, word});
        EXPECT_TRUE(b->waitForLog(std::string("The word \"") + word + "\" is not a step id (host.job.step)."))
            << b->log();
    }
    EXPECT_EQ(b->occurrences("kzqsProcess: Invoking kzrq"), 0) << b->log();
    query({step, "other.7.0"});
    EXPECT_TRUE(b->waitForLog("kzqsProcess: Invoking kzrq as a child process: " + bin + "/kzrq -s " + step +
                              " other.7.0"))
        << b->log();
    EXPECT_TRUE(b->waitForLog("\"" + bin + "/kzrq -s " + step + " other.7.0 \" completed, termsig = 0"))
        << b->log();
}

// The owner on A lists the jobs of B's job manager: the query goes through A's job manager to B's inbound
// job manager, which asks the job manager of the host named, and kzrq prints the jobs in its standard
// listing. A host B has no machine for is answered at once (-3); without a host the query goes to B's
// central manager, which does not answer job queries: the command hears the give-up after four attempts.
TEST_F(RemoteCmd, TheOwnerListsHerJobsInAnotherCluster) {
    const std::string step = idleStep();
    harness::Outcome listed = kzrq(nobodyUid, {"-W", "-X", "B", "-h", kHostB});
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err << a->log() << b->log();
    EXPECT_NE(listed.out.find(step), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("nobody"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("1 job step(s) in queue, 1 waiting"), std::string::npos) << listed.out;
    EXPECT_TRUE(b->waitForLog("QUERY: Another cluster's query for nobody (uid " + std::to_string(nobodyUid)))
        << b->log();

    harness::Outcome missing = kzrq(nobodyUid, {"-X", "B", "-h", "no-such-host.example"});
    EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
    EXPECT_NE(missing.out.find("Host no-such-host.example could not be found in cluster B."),
              std::string::npos)
        << missing.out << missing.err << b->log();

    harness::Outcome silent = kzrq(nobodyUid, {"-X", "B"});
    EXPECT_NE(silent.out.find("8394-858 The remote Schedd tried to send the remote request to the Schedd or "
                              "CM 4 times. Giving up."),
              std::string::npos)
        << silent.out << silent.err << b->log();
    EXPECT_EQ(occurrences(silent.out, step), 0) << silent.out;
}

// B keeps job queries private: another cluster's query is answered for the account B mapped its user to,
// not for the job manager that carries it (a daemon, which would see every job).
class RemoteQueryPrivate : public RemoteCmd {
protected:
    void SetUp() override {
        extraB = "PRIVATE_JOB_QUERIES = true\n";
        RemoteCmd::SetUp();
    }
};

TEST_F(RemoteQueryPrivate, AnotherUserSeesNoneOfTheOwnersJobs) {
    const std::string step = idleStep();
    harness::Outcome other = kzrq(1, {"-W", "-X", "B", "-h", kHostB});
    EXPECT_EQ(other.status, 0) << other.out << other.err << b->log();
    EXPECT_EQ(occurrences(other.out, step), 0) << other.out;
    EXPECT_NE(other.out.find("There is currently no job status to report."), std::string::npos) << other.out;
    harness::Outcome owner = kzrq(nobodyUid, {"-W", "-X", "B", "-h", kHostB});
    EXPECT_EQ(owner.status, 0) << owner.out << owner.err << b->log();
    EXPECT_EQ(occurrences(owner.out, step), 1) << owner.out;
}

namespace {

// A query of another cluster's configuration as A's job manager relays it to B over the link: the answer
// comes back through A's job manager ("localhost") to a listener of this test, as to a command's.
class RemoteStatusQuery : public RemoteCmd {
protected:
    void SetUp() override {
        RemoteCmd::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        register_job_allocators();
        register_machine_allocators();
        ASSERT_EQ(ssl.initializeSsl(string(certA.certificate.c_str()), string(certA.key.c_str()),
                                    string(ca->certificate().c_str()), ""),
                  0);
        std::string why;
        port = listener.open(why);
        ASSERT_GT(port, 0) << why;
    }

    // Sends the query of origCmd for target (empty: none) as nobody on A; the outcome's result in rc and
    // the outcome, or null when none came.
    ReturnData* ask(int orig_cmd, const std::string& target, int& rc) {
        Ref<QueryParms> query(new QueryParms(0), "test");
        query->flags(QueryParms::Q_ALL);
        query->userName("nobody");
        query->uid(nobodyUid);
        auto* r = schedd_test::routing_from_a(port);
        r->issuingUser = "nobody";
        r->origCmd = orig_cmd;
        r->targetHost = string(target.c_str());
        query->remote(r);
        Ref<RemoteCmdParms> handed(r, "test");
        std::string why;
        EXPECT_EQ(schedd_test::remote_cmd_over_link(ports.sslB, ssl, query.get(), why), 0) << why << b->log();
        rc = -99;
        if (listener.waitCommand("localhost", 120, rc) == ReturnListener::NO_ANSWER) {
            return nullptr;
        }
        return listener.answer();
    }

    SslSecurity ssl;
    ReturnListener listener;
    int port = -1;
};

// The multicluster query: B's inbound job manager answers it itself without a target host, and through
// the named job manager with one (its own 141 in both cases here): B's record first, then the clusters B
// lists, and B's version line. A host B has no machine for is answered -3 at once.
TEST_F(RemoteStatusQuery, TheMultiClusterQueryListsTheOtherClustersConfiguration) {
    for (const std::string& target : {std::string(), std::string(kHostB)}) {
        SCOPED_TRACE(target);
        int rc = 0;
        auto* answer = dynamic_cast<QMclusterReturnData*>(ask(141, target, rc));
        ASSERT_NE(answer, nullptr) << a->log() << b->log();
        EXPECT_EQ(rc, 0) << answer->messages.data();
        std::vector<std::string> names;
        ContextList<KzMCluster>::cursor_t cursor = nullptr;
        for (KzMCluster* m = answer->clusters.next(cursor); m != nullptr; m = answer->clusters.next(cursor)) {
            names.push_back(m->name().data());
        }
        EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "C"}));
        EXPECT_NE(std::string(answer->version.data()).find("  RHEL  5.0  210\n"), std::string::npos)
            << answer->version.data();
    }
    EXPECT_EQ(b->occurrences("Sending query mcluster request to Schedd."), 2) << b->log();

    int rc = 0;
    ReturnData* missing = ask(141, "no-such-host.example", rc);
    ASSERT_NE(missing, nullptr) << b->log();
    EXPECT_EQ(rc, -3);
    EXPECT_NE(std::string(missing->messages.data())
                  .find("QueryMClusterCmd: Host no-such-host.example could not "
                        "be found in cluster B."),
              std::string::npos)
        << missing->messages.data();
    EXPECT_EQ(b->occurrences("Sending query mcluster request to Schedd."), 2) << b->log();
}

// B's class stanza, known to B's central manager and to its job manager.
class RemoteCmQuery : public RemoteStatusQuery {
protected:
    void SetUp() override {
        extraB = "class small {\n}\n";
        RemoteStatusQuery::SetUp();
    }
};

// The cluster, machine and class queries go to B's central manager, which answers what it holds: B's
// cluster record (with the central manager B's job manager uses), the machines it knows, and the
// classes of B's configuration, with B's job manager's own class names beside them. A silent central
// manager is answered after six attempts, rc -9, with 8394-858.
TEST_F(RemoteCmQuery, TheCentralManagerAnswersClustersMachinesAndClasses) {
    int rc = 0;
    auto* clusters = dynamic_cast<QclusterReturnData*>(ask(18, "", rc));
    ASSERT_NE(clusters, nullptr) << b->log() << cmLog();
    EXPECT_EQ(rc, 0) << clusters->messages.data();
    ASSERT_EQ(clusters->clusters.count(), 1) << cmLog();
    ContextList<KzCluster>::cursor_t c = nullptr;
    KzCluster* cluster = clusters->clusters.next(c);
    EXPECT_STREQ(cluster->centralManager().data(), "localhost");

    auto* machines = dynamic_cast<QmachineReturnData*>(ask(32, "", rc));
    ASSERT_NE(machines, nullptr) << b->log() << cmLog();
    EXPECT_EQ(rc, 0) << machines->messages.data();
    std::vector<std::string> names;
    ContextList<KzMachine>::cursor_t m = nullptr;
    for (KzMachine* k = machines->machines.next(m); k != nullptr; k = machines->machines.next(m)) {
        names.push_back(k->name().data());
    }
    EXPECT_NE(std::find(names.begin(), names.end(), kHostB), names.end()) << cmLog();

    auto* classes = dynamic_cast<QclassReturnData*>(ask(119, "", rc));
    ASSERT_NE(classes, nullptr) << b->log() << cmLog();
    EXPECT_EQ(rc, 0) << classes->messages.data();
    auto list = [](Vector<string>& v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); ++i) {
            out.push_back(v[i].data());
        }
        return out;
    };
    EXPECT_NE(list(classes->classNames), std::vector<std::string>{}) << cmLog();
    EXPECT_EQ(list(classes->classNames), list(classes->localClassNames));
    EXPECT_EQ(classes->maximumSlots.size(), classes->classNames.size());
    const std::vector<std::string> known = list(classes->localClassNames);
    EXPECT_NE(std::find(known.begin(), known.end(), "small"), known.end());
    EXPECT_TRUE(cmLogged("Remote query 32 for nobody@A (uid " + std::to_string(nobodyUid))) << cmLog();

    negotiatorB.stop();
    ReturnData* silent = ask(32, "", rc);
    ASSERT_NE(silent, nullptr) << b->log();
    EXPECT_EQ(rc, -9);
    EXPECT_NE(
        std::string(silent->messages.data())
            .find("8394-858 The remote Schedd tried to send the remote request to the central manager 6 "
                  "times. Giving up."),
        std::string::npos)
        << silent->messages.data() << b->log();
    auto* empty = dynamic_cast<QmachineReturnData*>(silent);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->machines.count(), 0);
}

// RemoteSendAllJobs (181) to B's job manager as a central manager on host, naming cluster: the job count of
// the answer, or -1 when none came (a refusal closes the exchange without one).
int remote_send_all_jobs(int port, const char* host, int kind, const std::string& cluster) {
    MungeCredential::setLocalHost(host);
    frame_test::Client c;
    const bool connected = c.connectTcp(port, kind);
    MungeCredential::setLocalHost(nullptr);
    string name(cluster.c_str());
    if (!connected || !c.begin(181, kind, KIND_SCHEDD) || !c.stream().route(name) || !c.send() ||
        !c.reply()) {
        return -1;
    }
    c.stream().decode();
    // The jobs, then the integer element with their number.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(c.stream(), e) || e == nullptr) {
            return -1;
        }
        int count = -1;
        if (auto* end = dynamic_cast<IntegerElement*>(e)) {
            count = end->value;
        }
        kz_discard_received(e);
        if (count >= 0) {
            return count;
        }
    }
}

// B is the main cluster of scale-across scheduling: it asks the other clusters for their central managers.
class RemoteSendAll : public RemoteCmd {
protected:
    void SetUp() override {
        hostsBAtB = std::string("  INBOUND_HOSTS = ") + kHostB + "\n  MAIN_SCALE_ACROSS_CLUSTER = true\n";
        // A's job manager names A's central manager to B.
        hostsAAtB = "  INBOUND_HOSTS = localhost\n  OUTBOUND_HOSTS = localhost\n";
        RemoteCmd::SetUp();
    }
};

// 181 is taken only from the central manager B knows for the cluster it names (A's, "localhost", once B
// has asked A for it); another central manager, or a job manager, gets nothing. B's job with no step
// cluster in A is not counted.
TEST_F(RemoteSendAll, AllJobsGoOnlyToTheNamedClustersCentralManager) {
    idleStep();
    // B asks A for its central manager again (A was not up when B started).
    b->schedd.signal(SIGHUP);
    ASSERT_TRUE(b->waitForLog("The central manager of cluster A is localhost")) << b->log();
    EXPECT_EQ(remote_send_all_jobs(b->streamPort, "localhost", KIND_CENTRAL_MANAGER, "A"), 0) << b->log();
    EXPECT_EQ(remote_send_all_jobs(b->streamPort, "elsewhere.example", KIND_CENTRAL_MANAGER, "A"), -1);
    EXPECT_TRUE(b->waitForLog("RemoteSendAllJobs from ")) << b->log();
    EXPECT_EQ(b->occurrences("is not the central manager of cluster A (localhost)"), 1) << b->log();
    EXPECT_EQ(remote_send_all_jobs(b->streamPort, "localhost", KIND_CENTRAL_MANAGER, "C"), -1);
    EXPECT_EQ(b->occurrences("is not the central manager of cluster C (not known)"), 1) << b->log();
    EXPECT_EQ(remote_send_all_jobs(b->streamPort, "localhost", KIND_SCHEDD, "A"), -1);
    EXPECT_TRUE(b->waitForLog("only a central manager sends it")) << b->log();
}

}  // namespace
