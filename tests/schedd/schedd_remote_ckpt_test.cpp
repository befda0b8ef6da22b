// A checkpoint ordered by a command of another cluster, with real job managers on this machine: cluster B
// has two, its inbound job manager (kHostB) and the job manager of the step (kOwner), which runs a
// checkpointable step on a test execution daemon; cluster A's job manager ("localhost") relays the answers
// to the command, a test API process listening on this machine's own name. The test plays A's relaying job
// manager towards B: it sends the command (ScheddRemoteCmd, 142) over the TLS link to B's inbound job
// manager, and speaks as the step's execution daemon and as B's job managers where a case needs it.
#include <pwd.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/SslSecurity.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/test_ca.h"
#include "tests/schedd/remote_clusters.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kHostB;
using schedd_test::kWaitMs;

// The job manager of the step in B, its execution daemon, and a host of B's configuration whose job
// manager never answers.
constexpr const char* kOwner = "127.0.0.9";
constexpr const char* kStartd = "127.0.0.2";
constexpr const char* kSilent = "127.0.0.10";

// Something accepts connections at the port of this machine.
bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class RemoteCkpt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        KELDA_REQUIRE_ROOT("the job managers run as root: they take the configuration segment's lock");
        if (!schedd_test::b_has_a_name_here()) {
            GTEST_SKIP() << "B's job manager needs a name of its own for this machine: " << kHostB;
        }
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(schedd_test::nobody_ids(nobodyUid, nobodyGid));
        const std::string me = schedd_test::own_host();
        // The segment keys of B's two job managers come from processes that live as long as the test.
        keysInbound.start({"/bin/sleep", "3600"}, work.file("sleep1.out"));
        keysOwner.start({"/bin/sleep", "3600"}, work.file("sleep2.out"));
        ca = std::make_unique<harness::TestCa>(work.path(), "ca");
        certA = ca->issue("A");
        certB = ca->issue("B");
        ports = {harness::free_port(SOCK_STREAM), harness::free_port(SOCK_STREAM),
                 harness::free_port(SOCK_STREAM), harness::free_port(SOCK_STREAM)};
        int owner_port = harness::free_port(SOCK_STREAM);
        int startd_port = harness::free_port(SOCK_STREAM);
        int silent_port = harness::free_port(SOCK_STREAM);
        listenPort = harness::free_port(SOCK_STREAM);

        // B: both job managers (each with a port of its own), the execution daemon and the silent host.
        const std::string machinesB =
            std::string("SCHEDD_INTERVAL = 1\nmachine ") + kHostB +
            " {\n  SCHEDD_STREAM_PORT = " + std::to_string(ports.plainB) + "\n}\nmachine " + kOwner +
            " {\n  SCHEDD_STREAM_PORT = " + std::to_string(owner_port) + "\n}\nmachine " + kSilent +
            " {\n  SCHEDD_STREAM_PORT = " + std::to_string(silent_port) + "\n}\nmachine " + kStartd +
            " {\n  STARTD_STREAM_PORT = " + std::to_string(startd_port) + "\n}\n";
        inbound = std::make_unique<Cluster>(keysInbound.pid());
        inbound->streamPort = ports.plainB;
        inbound->debug = "D_STEP D_SCALEACROSS";
        ASSERT_EQ(inbound->writeConfiguration(stanzas("B", machinesB)), "");
        inbound->startSchedd({std::string("--machine=") + kHostB});
        ASSERT_TRUE(inbound->waitStarted()) << inbound->log();
        negotiatorB.start(
            {KELDA_NEGOTIATOR, "-f", "--no-config", "--munge-socket=" + harness::SuiteMunged::socket(),
             "--negotiator-port=" + std::to_string(inbound->negotiatorPort),
             "--collector-port=" + std::to_string(inbound->collectorPort), "--log=" + work.file("cmB.log")},
            work.file("cmB.out"));
        owner = std::make_unique<Cluster>(keysOwner.pid());
        owner->streamPort = owner_port;
        owner->negotiatorPort = inbound->negotiatorPort;
        owner->collectorPort = inbound->collectorPort;
        owner->resourceManagerPort = inbound->resourceManagerPort;
        ASSERT_EQ(owner->writeConfiguration(stanzas("B", machinesB)), "");
        owner->startSchedd({std::string("--machine=") + kOwner});
        ASSERT_TRUE(owner->waitStarted()) << owner->log();
        // The execution daemon reads the configuration written last, the owner's.
        startd.start({TEST_STARTD, "-f", std::string("--machine=") + kStartd,
                      "--munge-socket=" + harness::SuiteMunged::socket(), "--log=" + work.file("startd.log"),
                      "--shutdown-wait=1000", "--report=2,4"},
                     work.file("startd.out"));
        ASSERT_TRUE(harness::eventually(
            [&] {
                return harness::read_file(work.file("startd.log")).find("TEST_STARTD: ready") !=
                       std::string::npos;
            },
            kWaitMs));

        // A: its job manager and the command's listener on this machine's own name.
        a = std::make_unique<Cluster>();
        a->streamPort = ports.plainA;
        ASSERT_EQ(a->writeConfiguration(stanzas("A", "machine " + me + " {\n}\n")), "");
        a->startSchedd({"--machine=localhost"});
        ASSERT_TRUE(a->waitStarted()) << a->log();
        ASSERT_TRUE(a->waitForLog("(ssl listener)")) << a->log();
        ASSERT_TRUE(inbound->waitForLog("(ssl listener)")) << inbound->log();
        listenerLog = work.file("command.log");
        listener.start({TEST_API, "-f", "--machine=" + me, "--munge-socket=" + harness::SuiteMunged::socket(),
                        "--log=" + listenerLog, "--stream-port=" + std::to_string(listenPort)},
                       listenerLog + ".out");
        ASSERT_TRUE(harness::eventually([&] { return listening(listenPort); }, kWaitMs));
        ASSERT_EQ(ssl.initializeSsl(string(certA.certificate.c_str()), string(certA.key.c_str()),
                                    string(ca->certificate().c_str()), ""),
                  0);
    }

    void TearDown() override {
        listener.stop();
        a.reset();
        startd.stop();
        owner.reset();
        inbound.reset();
        negotiatorB.stop();
        MungeCredential::setLocalHost(nullptr);
    }

    std::string stanzas(const std::string& me, const std::string& extra) const {
        return schedd_test::multicluster_stanzas(me, "SSL", ports, *ca, me == "A" ? certA : certB, extra);
    }

    // A job of nobody's at the owner's job manager, its one step checkpointable, started on the execution
    // daemon; the step id.
    std::string runningStep() {
        std::string host;
        int n = -1;
        EXPECT_TRUE(schedd_test::get_jobid(owner->streamPort, host, n));
        Job* job = schedd_test::make_job(host, n, 1, 1);
        auto* cred = new Credential(nobodyUid, nobodyGid, "nobody", "nogroup");
        job->credential(*cred);
        JobStep::cursor_t c = nullptr;
        Step* s = job->getFirstStep(c);
        s->stepVars()->checkpoint(3);
        s->stepVars()->flags(s->stepVars()->flags() | StepVars::CHECKPOINT | StepVars::RESTARTABLE);
        std::string step = std::string(s->id().data());
        std::ofstream(work.file("program.sh")) << "#!/bin/sh\necho hello\n";
        std::ofstream(work.file("job.cmd")) << "#KZ queue\n";
        EXPECT_EQ(
            schedd_test::send_job(owner->streamPort, job, {work.file("program.sh")}, work.file("job.cmd")).a2,
            1);
        MungeCredential::setLocalHost("localhost");
        frame_test::Client cm;
        EXPECT_TRUE(cm.connectTcp(owner->streamPort, KIND_CENTRAL_MANAGER));
        EXPECT_EQ(schedd_test::job_start(cm, step, kStartd), 1);
        cm.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        EXPECT_TRUE(owner->waitForLog("->Running(new)")) << owner->log();
        return step;
    }

    // A's command for the step: a checkpoint order of user, for the target host, answer flag answer.
    Ref<CkptParms> order(const std::string& step, const std::string& user, const std::string& target,
                         int answer) {
        Ref<CkptParms> p(new CkptParms(), "order");
        p->stepId(string(step.c_str()));
        p->userName(string(user.c_str()));
        p->kind(CkptParms::CKPT);
        p->remoteAnswer(answer);
        auto* r = schedd_test::routing_from_a(listenPort);
        r->issuingUser = string(user.c_str());
        r->targetHost = string(target.c_str());
        p->remote(r);
        return p;
    }

    // ScheddRemoteCmd (142) over the link to B's inbound job manager as A's job manager; its
    // acknowledgement (-99 when none came).
    int remoteCmd(CmdParms* parms) {
        std::string reason;
        int ack = schedd_test::remote_cmd_over_link(ports.sslB, ssl, parms, reason);
        EXPECT_NE(ack, -99) << reason << inbound->log();
        return ack;
    }

    // A transaction to a job manager of B as the named sender and kind; body writes the body; the first
    // int answered (-99 when none, or when no answer is awaited: a refused transaction is not answered).
    int speak(int port, const std::string& host, int kind, int code,
              const std::function<bool(NetRecordStream&)>& body, bool awaited = true) {
        MungeCredential::setLocalHost(host.c_str());
        frame_test::Client c;
        int answer = -99;
        if (c.connectTcp(port, kind) && c.begin(code, kind, KIND_SCHEDD) && body(c.stream()) && c.send()) {
            if (awaited && c.reply()) {
                c.stream().decode();
                if (!c.stream().route(answer)) {
                    answer = -99;
                }
            }
        }
        c.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        return answer;
    }

    // CkptUpdate (93) of the step from its execution daemon to the owner's job manager.
    void update(const std::string& step, int event, long long start_time) {
        speak(
            owner->streamPort, kStartd, KIND_STARTD, 93,
            [&](NetRecordStream& s) {
                Ref<CkptUpdateData> u(new CkptUpdateData(), "update");
                u->stepId(string(step.c_str()));
                u->event(event);
                u->startTime(start_time);
                Element* e = u.get();
                return s.route(e) != 0;
            },
            false);
    }

    // RemoteCkptUpdate (146) to B's inbound job manager as the named sender: a failed start of step for
    // A's command; the acknowledgement.
    int remoteUpdate(const std::string& host, int kind, const std::string& step, bool awaited = true) {
        return speak(
            inbound->streamPort, host, kind, 146,
            [&](NetRecordStream& s) {
                Ref<CkptUpdateData> u(new CkptUpdateData(), "remoteUpdate");
                u->stepId(string(step.c_str()));
                u->event(CkptUpdateData::START_FAILED);
                u->message("the sender's text.\n");
                Ref<CkptParms> routing = order(step, "nobody", kOwner, 1);
                u->remote(routing->remote());
                Element* e = u.get();
                return s.route(e) != 0;
            },
            awaited);
    }

    std::string heard() const { return harness::read_file(listenerLog); }
    bool hears(const std::string& text) const {
        return harness::eventually([&] { return heard().find(text) != std::string::npos; }, kWaitMs);
    }

    harness::TempDir work{"kelda-remote-ckpt", 0755};
    harness::Child keysInbound;
    harness::Child keysOwner;
    harness::Child negotiatorB;
    harness::Child startd;
    harness::Child listener;
    std::unique_ptr<harness::TestCa> ca;
    harness::TestCa::Files certA;
    harness::TestCa::Files certB;
    SslSecurity ssl;
    schedd_test::LinkPorts ports;
    int listenPort = 0;
    std::string listenerLog;
    int nobodyUid = -1;
    int nobodyGid = -1;
    std::unique_ptr<Cluster> inbound;
    std::unique_ptr<Cluster> owner;
    std::unique_ptr<Cluster> a;
};

// The command's order goes from B's inbound job manager to the step's job manager, which takes it for the
// mapped user nobody, the step's owner, and sends it to the step's execution daemon; the checkpoint's end
// goes back to the command through both job managers of B and A's. An order whose answer flag is 0 is
// answered as soon as the step's job manager took it.
TEST_F(RemoteCkpt, AnOrderFromAnotherClusterReachesTheStepAndItsOutcomeTheCommand) {
    std::string step = runningStep();
    Ref<CkptParms> p = order(step, "nobody", kOwner, 1);
    ASSERT_EQ(remoteCmd(p.get()), 0) << inbound->log();
    ASSERT_TRUE(owner->waitForLog(step + " Queuing checkpoint order to Startd on machine " + kStartd))
        << owner->log() << inbound->log();
    EXPECT_TRUE(owner->waitForLog(step + " Checkpoint order (CKPT) of cluster A invoked by user = nobody."));
    EXPECT_TRUE(harness::eventually(
        [&] {
            return harness::read_file(work.file("startd.log")).find("ckpt order step=" + step) !=
                   std::string::npos;
        },
        kWaitMs))
        << harness::read_file(work.file("startd.log"));
    EXPECT_EQ(heard().find("TEST_API: return"), std::string::npos) << heard();
    update(step, CkptUpdateData::STARTED, 1700000100);
    ASSERT_TRUE(owner->waitForLog(step + " Checkpoint started.")) << owner->log();
    update(step, CkptUpdateData::ENDED, 1700000100);
    EXPECT_TRUE(
        hears("TEST_API: return rc=0 cmd=135 type=1 messages=The remote Schedd localhost is returning a "
              "CkptUpdate to the local outbound Schedd.| step=" +
              step + " event=3 ckpt_rc=0"))
        << heard() << inbound->log() << owner->log() << a->log();

    // The answer flag 0: answered at once, the outcome not sent again.
    Ref<CkptParms> q = order(step, "nobody", kOwner, 0);
    ASSERT_EQ(remoteCmd(q.get()), 0);
    EXPECT_TRUE(
        hears("TEST_API: return rc=0 cmd=135 type=1 messages=The remote command has been sent to the "
              "Schedd in cluster B.|"))
        << heard() << inbound->log();
    ASSERT_TRUE(harness::eventually(
        [&] { return occurrences(owner->log(), step + " Queuing checkpoint order to Startd") == 2; },
        kWaitMs));
    update(step, CkptUpdateData::STARTED, 1700000200);
    ASSERT_TRUE(harness::eventually(
        [&] { return occurrences(owner->log(), step + " Checkpoint started.") == 2; }, kWaitMs));
    update(step, CkptUpdateData::ENDED, 1700000200);
    ASSERT_TRUE(harness::eventually(
        [&] { return occurrences(owner->log(), step + " Checkpoint ended") == 2; }, kWaitMs));
    EXPECT_EQ(occurrences(heard(), "TEST_API: return"), 2) << heard();

    // Another user of A maps to root, who is never taken; an account that is not the step's owner may not
    // checkpoint it: the step's job manager refuses it as it refuses this cluster's users.
    Ref<CkptParms> root = order(step, "root", kOwner, 1);
    ASSERT_EQ(remoteCmd(root.get()), 0);
    EXPECT_TRUE(
        hears("8394-847 The mapped user name root is not a valid user in cluster B. The user mapping "
              "failed."))
        << heard();
    Ref<CkptParms> daemon = order(step, "daemon", kOwner, 1);
    ASSERT_EQ(remoteCmd(daemon.get()), 0);
    EXPECT_TRUE(
        hears("rc=-1 cmd=135 type=1 messages=Kelda_schedd: User daemon is not authorized to checkpoint "
              "the job.|"))
        << heard() << owner->log();
    EXPECT_EQ(occurrences(owner->log(), step + " Queuing checkpoint order to Startd"), 2);

    // A checkpoint that fails to start is the command's outcome too.
    Ref<CkptParms> third = order(step, "nobody", kOwner, 1);
    ASSERT_EQ(remoteCmd(third.get()), 0);
    ASSERT_TRUE(harness::eventually(
        [&] { return occurrences(owner->log(), step + " Queuing checkpoint order to Startd") == 3; },
        kWaitMs));
    update(step, CkptUpdateData::START_FAILED, 0);
    EXPECT_TRUE(
        hears("rc=-1 cmd=135 type=1 messages=The remote Schedd localhost is returning a CkptUpdate to the "
              "local outbound Schedd.| step=" +
              step + " event=4"))
        << heard() << owner->log();
}

// The step keeps the command's routing in its job queue record: the step's job manager, restarted while
// the checkpoint runs, still returns its end to the command.
TEST_F(RemoteCkpt, AJobManagerRestartedDuringTheCheckpointStillAnswersTheCommand) {
    std::string step = runningStep();
    Ref<CkptParms> p = order(step, "nobody", kOwner, 1);
    ASSERT_EQ(remoteCmd(p.get()), 0);
    ASSERT_TRUE(owner->waitForLog(step + " Queuing checkpoint order to Startd")) << owner->log();
    update(step, CkptUpdateData::STARTED, 1700000300);
    ASSERT_TRUE(owner->waitForLog(step + " Checkpoint started.")) << owner->log();
    owner->schedd.stop();
    // The owner's job manager reads its own configuration (the environment names A's).
    ::setenv("KELDA_CONFIG", owner->segment->masterFile().c_str(), 1);
    owner->startSchedd({std::string("--machine=") + kOwner});
    ::setenv("KELDA_CONFIG", a->segment->masterFile().c_str(), 1);
    ASSERT_TRUE(harness::eventually(
        [&] {
            return occurrences(owner->log(), "Listening on port " + std::to_string(owner->streamPort)) == 2;
        },
        kWaitMs))
        << owner->log();
    update(step, CkptUpdateData::ENDED, 1700000300);
    EXPECT_TRUE(
        hears("rc=0 cmd=135 type=1 messages=The remote Schedd localhost is returning a CkptUpdate to the "
              "local outbound Schedd.| step=" +
              step + " event=3 ckpt_rc=0"))
        << heard() << owner->log();
}

// The inbound job manager's own answers: a target host that is missing or no machine of B (-9, 8394-846),
// a job manager that never answers (-9, 8393-839 after the fourth attempt); the other kinds of command are
// not carried out (-9).
TEST_F(RemoteCkpt, TheInboundJobManagerAnswersWhatItCannotHandOn) {
    int answered = 0;
    for (const char* target : {"", "elsewhere.example"}) {
        Ref<CkptParms> p = order("127.0.0.9.4.0", "nobody", target, 1);
        ASSERT_EQ(remoteCmd(p.get()), 0) << target;
        ++answered;
        EXPECT_TRUE(harness::eventually(
            [&] {
                return occurrences(heard(),
                                   "TEST_API: return rc=-9 cmd=135 type=1 messages=RemoteCmd: 8394-846 A "
                                   "host name is missing from the remote checkpoint request in cluster "
                                   "B.|") == answered;
            },
            kWaitMs))
            << target << "\n"
            << heard() << inbound->log();
    }

    Ref<CkptParms> silent = order("127.0.0.10.1.0", "nobody", kSilent, 1);
    ASSERT_EQ(remoteCmd(silent.get()), 0);
    EXPECT_TRUE(harness::eventually(
        [&] {
            return heard().find(
                       "rc=-9 cmd=135 type=1 messages=CkptCmd: 8393-839 Request to checkpoint job step "
                       "127.0.0.10.1.0 failed because the checkpoint order cannot be sent to the "
                       "Schedd on node 127.0.0.10.|") != std::string::npos;
        },
        30000))
        << heard() << inbound->log();
    EXPECT_EQ(inbound->occurrences("127.0.0.10.1.0 Unable to send checkpoint request."), 4) << inbound->log();
    EXPECT_EQ(inbound->occurrences("Tried to send remote request to Schedd 4 times. Giving up."), 1);

    Ref<CtlParms> other(new CtlParms(), "other");
    other->userName("nobody");
    Ref<CkptParms> routing = order("", "nobody", "", 1);
    other->remote(routing->remote());
    ASSERT_EQ(remoteCmd(other.get()), 0);
    EXPECT_TRUE(
        hears("rc=-9 cmd=135 type=1 messages=RemoteCmd: The remote command (CtlParms) is not carried out "
              "in cluster B.|"))
        << heard();
}

// The senders: 146 comes only from a job manager (acknowledged 1, its outcome returned to the command),
// never from an execution daemon or a user; 142 only over the link; another cluster's order (94 with its
// routing) only from a job manager of B. Each refusal is logged and nothing reaches the command or the
// step.
TEST_F(RemoteCkpt, OnlyJobManagersAndTheLinkSpeakForAnotherClustersCommand) {
    remoteUpdate(kStartd, KIND_STARTD, "127.0.0.9.7.0", false);
    EXPECT_TRUE(inbound->waitForLog("A remote checkpoint update from uid 0 (root) kind 4 on " +
                                    std::string(kStartd) + " is refused: it comes only from a job manager."))
        << inbound->log();
    remoteUpdate("localhost", KIND_COMMAND, "127.0.0.9.7.0", false);
    EXPECT_TRUE(harness::eventually(
        [&] { return inbound->occurrences("A remote checkpoint update from ") == 2; }, kWaitMs))
        << inbound->log();
    // From the step's job manager: acknowledged 1, the text on its way to the command.
    EXPECT_EQ(remoteUpdate(kOwner, KIND_SCHEDD, "127.0.0.9.7.0"), 1) << inbound->log();
    EXPECT_TRUE(
        hears("TEST_API: return rc=-1 cmd=135 type=1 messages=the sender's text.|The remote Schedd "
              "localhost is returning a CkptUpdate to the local outbound Schedd.| step=127.0.0.9.7.0 "
              "event=4"))
        << heard() << inbound->log() << a->log();
    EXPECT_EQ(occurrences(heard(), "TEST_API: return"), 1) << heard();

    // 142 from a job manager of A's name on the plain port: not the link.
    Ref<CkptParms> p = order("127.0.0.9.7.0", "nobody", kOwner, 1);
    // Over A's link, a command that names another issuing cluster (whose job manager would get the
    // answers): refused with 2, nothing handed on.
    Ref<CkptParms> forged = order("127.0.0.9.7.0", "nobody", kOwner, 1);
    forged->remote()->issuingCluster = "C";
    EXPECT_EQ(remoteCmd(forged.get()), 2);
    EXPECT_TRUE(inbound->waitForLog("is not configured to receive remote command from cluster C"))
        << inbound->log();
    speak(
        inbound->streamPort, "localhost", KIND_SCHEDD, 142,
        [&](NetRecordStream& s) {
            Element* e = p.get();
            return s.route(e) != 0;
        },
        false);
    EXPECT_TRUE(
        inbound->waitForLog("A remote command from uid 0 (root) kind 2 on localhost is refused: it comes "
                            "only over the link from another cluster."))
        << inbound->log();

    // The order itself from an execution daemon of B.
    speak(
        owner->streamPort, kStartd, KIND_STARTD, 94,
        [&](NetRecordStream& s) {
            Element* e = p.get();
            return s.route(e) != 0;
        },
        false);
    EXPECT_TRUE(owner->waitForLog("127.0.0.9.7.0 Checkpoint order of cluster A from uid 0 (root) kind 4 on " +
                                  std::string(kStartd) +
                                  " refused: such an order comes only from a job manager of this cluster."))
        << owner->log();
    EXPECT_EQ(occurrences(heard(), "TEST_API: return"), 1) << heard();
}

}  // namespace
