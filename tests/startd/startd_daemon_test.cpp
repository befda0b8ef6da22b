// A real Kelda_startd on a private configuration segment with a private munged: its options, its start-up,
// its listeners and sockets, the machine reports that reach the negotiator stand-in (the collector) and the
// resource manager stand-in, the orderly shutdown, reconfiguration, the managers' notices and update
// requests, the keyboard-idle daemon's events and the report to the local master of a silent central
// manager, the adapter reports and the region manager's heartbeat map.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/lib/Vector.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/datagram.h"
#include "tests/startd/startd_cluster.h"

namespace {

using startd_test::Cluster;
using startd_test::kWaitMs;

struct Outcome {
    int status = -1;
    std::string output;
};

// Kelda_startd with these options and no configuration, to its end.
Outcome run_startd(const std::vector<std::string>& options) {
    harness::TempDir dir("kelda-startd-options");
    std::vector<std::string> words = {KELDA_STARTD};
    words.insert(words.end(), options.begin(), options.end());
    startd_test::Child child;
    child.start(words, dir.file("out"));
    Outcome r;
    r.status = child.waitExit();
    r.output = harness::read_file(dir.file("out"));
    return r;
}

// Every mail the test mail program stored in dir, one after the other.
using startd_test::mails;

int exit_code(int status) {
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StartdOptions, VersionUsageAndStrictOptionWords) {
    const std::string usage = "Usage: Kelda_startd [-f] [-v] [-d] [-c <directory>]";
    struct Case {
        std::vector<std::string> options;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {{"-v"}, 0, "210\n"},
        // Options before -v have taken effect (-d drains), those after it are never read.
        {{"-d", "-v", "-x"}, 0, "Got DRAIN command."},
        {{"-x"}, 1, usage.c_str()},
        {{"-fd"}, 1, usage.c_str()},
        {{"-"}, 1, usage.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        Outcome r = run_startd(c.options);
        EXPECT_EQ(exit_code(r.status), c.code) << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    }
    Outcome v = run_startd({"-v"});
    // One line: name, release, build, date, system, protocol.
    EXPECT_EQ(std::count(v.output.begin(), v.output.end(), '\n'), 1) << v.output;
    EXPECT_EQ(v.output.rfind("Kelda_startd", 0), 0u) << v.output;
}

class StartdDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        harness::SuiteMunged::start();
        // The test speaks as daemons of "localhost": the central manager, the local master.
        MungeCredential::setLocalHost("localhost");
        register_model_allocators();
    }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    // Writes the configuration and starts the daemon; false when it did not come up.
    bool start(const std::string& extra = "", const std::vector<std::string>& options = {},
               const std::string& machine_extra = "") {
        std::string error = cluster.writeConfiguration(extra, machine_extra);
        EXPECT_EQ(error, "");
        cluster.startStartd(options);
        return cluster.waitStarted();
    }
    // The number of machine reports the collector logged so far.
    int reports() const { return Cluster::count(cluster.collectorLog(), "Machine context of localhost"); }
    bool waitReports(int n, int timeout_ms = kWaitMs) const {
        return harness::eventually([&] { return reports() >= n; }, timeout_ms);
    }
    // The last machine report line of the collector.
    std::string lastReport() const {
        std::string log = cluster.collectorLog();
        size_t at = log.rfind("Machine context of localhost");
        return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
    }
    // Sends one transaction with an empty body as a daemon of kind `kind` and closes the connection.
    bool sendEmpty(int code, int kind) {
        frame_test::Client c;
        if (!c.connectTcp(cluster.streamPort, kind) || !c.begin(code, kind, KIND_STARTD) || !c.send()) {
            return false;
        }
        c.endTransmission();
        return true;
    }
    // A manager notice (67, 189, 193) naming host, as a daemon of kind `kind`.
    bool sendNotice(int code, int kind, const std::string& host) {
        frame_test::Client c;
        if (!c.connectTcp(cluster.streamPort, kind) || !c.begin(code, kind, KIND_STARTD)) {
            return false;
        }
        string name(host.c_str());
        if (!c.stream().route(name) || !c.send()) {
            return false;
        }
        c.endTransmission();
        return true;
    }

    Cluster cluster;
};

TEST_F(StartdDaemon, StartsListensReportsAndShutsDownInOrder) {
    ASSERT_TRUE(cluster.startCollector());
    ASSERT_TRUE(cluster.startResourceManager());
    ASSERT_TRUE(start("POLLING_FREQUENCY = 1\n")) << cluster.log() << cluster.output();
    std::string log = cluster.log();
    // The timers: the unset keywords take their defaults.
    for (const char* line :
         {"Set POLLING_FREQENCY to 1", "Invalid \"POLLS_PER_UPDATE\". Using default.",
          "Set POLLS_PER_UPDATE to 24", "Set JOB_ACCT_Q_POLICY to 300",
          "Invalid \"JOB_LIMIT_POLICY\": 0. Using default.", "Set JOB_LIMIT_POLICY to 24"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // Both Unix-domain sockets, root's alone.
    for (const std::string& path : {cluster.unixStream(), cluster.unixDgram()}) {
        EXPECT_TRUE(cluster.waitForLog("Listening on path " + path)) << path;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    // The first poll reports: the standard set and what the configuration changed.
    ASSERT_TRUE(waitReports(1)) << cluster.collectorLog() << cluster.log();
    std::string report = lastReport();
    for (const char* attribute :
         {"MACHINE_KEYBOARD_IDLE", "MACHINE_LOAD_AVERAGE", "MACHINE_FREE_REAL_MEMORY", "MACHINE_STARTD_STATE",
          "MACHINE_RUN_POLICY", "MACHINE_ADAPTERS", "MACHINE_RDMA", "MACHINE_REAL_MEMORY",
          "MACHINE_TOTAL_REAL_MEMORY", "MACHINE_SUBNET"}) {
        EXPECT_NE(report.find(attribute), std::string::npos) << attribute << "\n" << report;
    }
    EXPECT_NE(report.find("instance default."), std::string::npos) << report;
    EXPECT_NE(report.find("state None"), std::string::npos) << report;
    EXPECT_TRUE(harness::eventually(
        [&] {
            return cluster.resourceManagerLog().find("Machine context of localhost") != std::string::npos;
        },
        kWaitMs))
        << cluster.resourceManagerLog();
    // Without a region the adapters go to the collector and the resource manager only.
    EXPECT_EQ(
        Cluster::count(cluster.log(), "SendAllAdapters: Preparing machine object buffer with adapter list."),
        2);

    cluster.startd.signal(SIGTERM);
    EXPECT_EQ(exit_code(cluster.startd.waitExit()), 0) << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.collectorLog(), "The execution daemon on localhost has shut down."), 1)
        << cluster.collectorLog();
    EXPECT_EQ(Cluster::count(cluster.resourceManagerLog(), "Received transaction 27 from localhost."), 1)
        << cluster.resourceManagerLog();
    log = cluster.log();
    EXPECT_NE(log.find("Received SIGTERM, killing child processes."), std::string::npos);
    EXPECT_NE(log.find("Queued work completed. Exiting now."), std::string::npos);
    EXPECT_NE(log.find("Shutdown completed. Exiting now."), std::string::npos);
}

TEST_F(StartdDaemon, FatalConfigurationEndsTheStart) {
    std::string prolog = cluster.dir.file("prolog.sh");
    std::ofstream(prolog) << "#!/bin/sh\n";
    ::chmod(prolog.c_str(), 0644);
    struct Case {
        const char* what;
        std::string starter;
        std::string extra;
        const char* logged;
    };
    const Case cases[] = {
        {"no starter", "", "", "No Starter executable specified in config file, aborting"},
        {"prolog not executable", "/bin/true", "JOB_PROLOG = " + prolog + "\n",
         "Access error for prolog program, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cluster.starter = c.starter;
        ASSERT_EQ(cluster.writeConfiguration(c.extra), "");
        cluster.startStartd();
        EXPECT_EQ(exit_code(cluster.startd.waitExit()), 1);
        std::string log = cluster.log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find("KELDA_STARTD STARTING UP"), std::string::npos);
        ::unlink(cluster.logFile.c_str());
    }
}

TEST_F(StartdDaemon, StartsDrainedWithMinusD) {
    ASSERT_TRUE(cluster.startCollector());
    ASSERT_TRUE(start("POLLING_FREQUENCY = 1\n", {"-d"})) << cluster.log();
    ASSERT_TRUE(waitReports(1)) << cluster.log();
    EXPECT_NE(lastReport().find("state Drain"), std::string::npos) << lastReport();
}

// The local master's control of the daemon: each order is reported to the collector at once with the
// daemon's new state (suspend before flush before drain), resume clears them all; the same orders from a
// daemon that is not the local master are refused and change nothing.
TEST_F(StartdDaemon, TheLocalMasterDrainsFlushesSuspendsAndResumesTheDaemon) {
    ASSERT_TRUE(cluster.startCollector());
    ASSERT_TRUE(start("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1000\n")) << cluster.log();
    ASSERT_TRUE(waitReports(1)) << cluster.log();
    auto state = [&] {
        std::string r = lastReport();
        for (const char* s : {"Suspend", "Flush", "Drain"}) {
            if (r.find(std::string("state ") + s) != std::string::npos) {
                return std::string(s);
            }
        }
        return std::string("none");
    };
    ASSERT_TRUE(sendEmpty(45, KIND_SCHEDD));
    EXPECT_TRUE(cluster.waitForLog("come only from the local master")) << cluster.log();
    struct Case {
        int code;
        const char* log;
        const char* state;
    };
    for (const Case& c :
         {Case{45, "Got DRAIN command.", "Drain"}, Case{47, "Got FLUSH command.", "Flush"},
          Case{48, "Got SUSPEND command.", "Suspend"}, Case{46, "Got RESUME command.", "none"},
          Case{47, "Got FLUSH command.", "Flush"}, Case{46, "Got RESUME command.", "none"}}) {
        SCOPED_TRACE(c.code);
        const int before = reports();
        const int logged = Cluster::count(cluster.log(), c.log);
        ASSERT_TRUE(sendEmpty(c.code, KIND_MASTER));
        EXPECT_TRUE(
            harness::eventually([&] { return Cluster::count(cluster.log(), c.log) == logged + 1; }, kWaitMs));
        EXPECT_TRUE(harness::eventually([&] { return reports() > before && state() == c.state; }, kWaitMs))
            << lastReport();
    }
    EXPECT_EQ(Cluster::count(cluster.log(), "Got DRAIN command."), 1);
}

TEST_F(StartdDaemon, SighupRereadsReportsAtOnceAndDrainsOnABadProlog) {
    ASSERT_TRUE(cluster.startCollector());
    const std::string timing = "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1000\n";
    ASSERT_TRUE(start(timing)) << cluster.log();
    ASSERT_TRUE(waitReports(1)) << cluster.log();
    // Between updates nothing more is reported; SIGHUP brings a full report at once.
    ::sleep(2);
    ASSERT_EQ(reports(), 1);
    cluster.startd.signal(SIGHUP);
    EXPECT_TRUE(cluster.waitForLog("Rereading configuration files."));
    EXPECT_TRUE(waitReports(2, 5000)) << cluster.collectorLog();

    // A prolog that cannot be run, on reconfiguration: the node drains and the administrators hear of it.
    std::string prolog = cluster.dir.file("prolog.sh");
    std::ofstream(prolog) << "#!/bin/sh\n";
    ::chmod(prolog.c_str(), 0644);
    ASSERT_EQ(cluster.writeConfiguration(timing + "JOB_PROLOG = " + prolog + "\n"), "");
    cluster.startd.signal(SIGHUP);
    EXPECT_TRUE(cluster.waitForLog("Access error for prolog program, " + prolog)) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("draining node."));
    EXPECT_TRUE(cluster.waitForLog("Got DRAIN command."));
    EXPECT_TRUE(harness::eventually(
        [&] {
            return mails(cluster.mail).find("Error accessing job_prolog file: \"" + prolog) !=
                   std::string::npos;
        },
        kWaitMs))
        << cluster.log();
    EXPECT_NE(mails(cluster.mail).find("Subject: Keldane Reconfig Problem"), std::string::npos);
    EXPECT_TRUE(
        harness::eventually([&] { return lastReport().find("state Drain") != std::string::npos; }, kWaitMs))
        << lastReport();
    EXPECT_TRUE(cluster.startd.alive());
}

TEST_F(StartdDaemon, UpdateRequestOnlyFromTheCentralManager) {
    ASSERT_TRUE(cluster.startCollector());
    ASSERT_TRUE(start("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1000\n")) << cluster.log();
    ASSERT_TRUE(waitReports(1)) << cluster.log();
    // A command (root, but not a daemon) is refused.
    ASSERT_TRUE(sendEmpty(80, KIND_COMMAND));
    EXPECT_TRUE(cluster.waitForLog("Filter prevented transaction from executing.")) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("only the central manager asks for the machine report"));
    // The central manager's request makes the next poll report.
    ASSERT_TRUE(sendEmpty(80, KIND_CENTRAL_MANAGER));
    EXPECT_TRUE(waitReports(2, 5000)) << cluster.collectorLog() << cluster.log();
}

// Each rule of the command table refuses the senders it does not name, before any of the body is read:
// the refusal names the entry and its rule, then the daemon's own words for it.
TEST_F(StartdDaemon, EachEntrysSenderRuleRefusesTheOthers) {
    ASSERT_TRUE(start()) << cluster.log();
    auto kind = [](int k) { return std::to_string(k); };
    const struct Case {
        int code;
        const char* host;
        int kind;
        std::string rule;
        std::string why;
    } cases[] = {
        {90, "elsewhere", KIND_CENTRAL_MANAGER,
         "StepLimitCmd (90) is taken only from the configured central manager",
         "a step limit order comes only from the central manager"},
        {61, "elsewhere", KIND_MASTER,
         "AcctEventStartd (61) is taken only from a daemon of kind " + kind(KIND_MASTER) + " on this host",
         "an accounting event comes only from the master on this host"},
        {46, "localhost", KIND_SCHEDD,
         "ResumeStartd (46) is taken only from a daemon of kind " + kind(KIND_MASTER) + " on this host",
         "the daemon's drain, flush, suspend and resume come only from the local master"},
        {28, "elsewhere", KIND_MASTER, "XEvent (28) is taken only from root on this host",
         "only the keyboard-idle daemon of this host reports keyboard activity"},
        {156, "localhost", KIND_STARTD,
         "MoveSpoolJobsCmd (156) is taken only from a daemon of kind " + kind(KIND_SCHEDD),
         "a spool move comes only from a job manager"},
        {212, "localhost", KIND_SCHEDD,
         "NetworkTableCmd (212) is taken only from a daemon of kind " + kind(KIND_STARTD),
         "a network table comes only from an execution daemon of the step's tree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        MungeCredential::setLocalHost(c.host);
        ASSERT_TRUE(sendEmpty(c.code, c.kind));
        EXPECT_TRUE(cluster.waitForLog("Transaction " + c.rule + ".")) << cluster.log();
        EXPECT_TRUE(cluster.waitForLog("Transaction " + std::to_string(c.code) + " (" +
                                       c.rule.substr(0, c.rule.find(" (")) + ") from uid 0 (root) kind " +
                                       kind(c.kind) + " on " + c.host + " refused: " + c.why + "."))
            << cluster.log();
    }
    MungeCredential::setLocalHost(nullptr);
    EXPECT_EQ(Cluster::count(cluster.log(), "Filter prevented transaction from executing."), 6)
        << cluster.log();
    EXPECT_TRUE(cluster.startd.alive());
}

TEST_F(StartdDaemon, FailedCollectorIsTriedFourTimes) {
    ASSERT_TRUE(start("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1000\n")) << cluster.log();
    // The collector's queue holds the adapter report (120) and the machine report (20): each is given up
    // after its fourth failed attempt, and not tried again.
    const std::string queue = "Machine queue port " + std::to_string(cluster.collectorPort);
    const std::string report = queue + " gave up transaction 20 after 4 failed attempts.";
    EXPECT_TRUE(harness::eventually([&] { return Cluster::count(cluster.log(), report) == 1; }, 40000))
        << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), queue + " gave up transaction 120 after 4 failed attempts."), 1);
    ::sleep(2);
    EXPECT_EQ(Cluster::count(cluster.log(), report), 1) << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), "after 5 failed attempts"), 0);
}

TEST_F(StartdDaemon, ShutdownRefusesOrdersButAnswersQueries) {
    // A collector that takes the connection and never answers holds the shutdown at its report.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(cluster.collectorPort));
    int one = 1;
    ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_TRUE(start()) << cluster.log();
    cluster.startd.signal(SIGTERM);
    ASSERT_TRUE(cluster.waitForLog("Kelda_startd shutting down now."));

    // An order of the job manager is refused by the filter; the connection stays open.
    ASSERT_TRUE(sendEmpty(45, KIND_SCHEDD));
    EXPECT_TRUE(cluster.waitForLog("Filter prevented transaction from executing.")) << cluster.log();
    EXPECT_EQ(cluster.log().find("is not carried out"), std::string::npos);
    // The local master's own drain is refused too while the daemon shuts down; a starter's report of its
    // tasks' end is still taken (here without a step id: it fails in its work, not at the filter).
    ASSERT_TRUE(sendEmpty(45, KIND_MASTER));
    EXPECT_TRUE(harness::eventually(
        [&] { return Cluster::count(cluster.log(), "Filter prevented transaction from executing.") == 2; },
        kWaitMs))
        << cluster.log();
    ASSERT_TRUE(sendEmpty(117, KIND_STARTD));
    EXPECT_TRUE(cluster.waitForLog("Error routing step id from starter.")) << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), "Filter prevented transaction from executing."), 2)
        << cluster.log();

    // A query is still answered: no step matches, so only the end marker 9 comes.
    frame_test::Client c;
    ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_COMMAND));
    ASSERT_TRUE(c.begin(31, KIND_COMMAND, KIND_STARTD));
    QueryParms parms(0);
    parms.flags(QueryParms::Q_STEP_IDS);
    parms.list(QueryParms::L_STEPS).insert(string("localhost.1.0"));
    Element* e = &parms;
    ASSERT_TRUE(c.stream().route(e) && c.send());
    ASSERT_TRUE(c.reply());
    c.stream().decode();
    Element* end = nullptr;
    ASSERT_TRUE(Element::route_decode(c.stream(), end));
    int value = 0;
    EXPECT_TRUE(end->type() == KZ_INTEGER && end->to_int(value) && value == 9);
    end->deallocate();
    c.endTransmission();

    // The collector goes away: its report fails, the shutdown goes on and ends.
    int held = ::accept(silent, nullptr, nullptr);
    ASSERT_GE(held, 0);
    ::close(held);
    ::close(silent);
    EXPECT_EQ(exit_code(cluster.startd.waitExit(30000)), 0) << cluster.log();
}

TEST_F(StartdDaemon, NewCentralManagerOnlyFromTheLocalMaster) {
    ASSERT_TRUE(cluster.startCollector());
    // The configured central manager cannot be reached; the collector runs on localhost.
    cluster.centralManager = "nosuchhost.invalid";
    ASSERT_EQ(cluster.writeConfiguration("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1000\n"
                                         "machine nosuchhost.invalid {\n}\n"),
              "");
    cluster.startStartd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    ASSERT_TRUE(
        cluster.waitForLog("SEND_CONTEXT: Preparing machine context buffer to send to central manager."));
    EXPECT_EQ(reports(), 0);

    // A daemon that is not the local master is refused.
    ASSERT_TRUE(sendNotice(67, KIND_SCHEDD, "localhost"));
    EXPECT_TRUE(cluster.waitForLog("only the local master sends notices of new managers")) << cluster.log();
    ::sleep(1);
    EXPECT_EQ(cluster.log().find("CM_NOTIFY: Received new central manager"), std::string::npos);

    // The local master's notice moves the reports to the new central manager at once.
    ASSERT_TRUE(sendNotice(67, KIND_MASTER, "localhost"));
    EXPECT_TRUE(cluster.waitForLog("CM_NOTIFY: Received new central manager localhost.")) << cluster.log();
    EXPECT_TRUE(waitReports(1)) << cluster.collectorLog() << cluster.log();
}

TEST_F(StartdDaemon, SilentCentralManagerIsReportedToTheLocalMaster) {
    ASSERT_TRUE(cluster.startMaster());
    // A failover time of 2 s; no collector runs.
    ASSERT_TRUE(
        start("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1000\nFAILOVER_HEARTBEAT_INTERVAL = 1\n"
              "FAILOVER_HEARTBEAT_RETRIES = 2\n"))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("cmRecovery: CM \"localhost\" timed out after ", 20000)) << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] {
            return cluster.masterLog().find("Received transaction 66 from localhost: localhost.") !=
                   std::string::npos;
        },
        kWaitMs))
        << cluster.masterLog();
}

// The system files of a node for --system-root: /proc/meminfo, /proc/stat, /proc/loadavg.
void write_proc_fixture(const std::string& root) {
    ::mkdir((root + "/proc").c_str(), 0755);
    std::ofstream(root + "/proc/meminfo") << "MemTotal:        2097152 kB\nMemFree:          1048576 kB\n"
                                             "SwapTotal:        1024 kB\nSwapFree:          512 kB\n";
    std::ofstream(root + "/proc/stat") << "cpu  1 2 3 4\nswap 10 20\n";
    std::ofstream(root + "/proc/loadavg") << "0.52 0.40 0.33 1/100 42\n";
}

TEST_F(StartdDaemon, KeyboardIdleTimeFromUtmpAndTheKeyboardIdleDaemon) {
    ASSERT_TRUE(cluster.startCollector());
    std::string root = cluster.dir.file("root");
    ::mkdir(root.c_str(), 0755);
    write_proc_fixture(root);
    ASSERT_TRUE(start("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n", {"--system-root=" + root}))
        << cluster.log();
    // Without a utmp file the idle time cannot be known: the largest int.
    EXPECT_TRUE(cluster.waitForLog("fopen failure of /var/run/utmp")) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Cannot calculate user idle time"));
    ASSERT_TRUE(waitReports(1)) << cluster.log();
    EXPECT_NE(lastReport().find("keyboard idle 2147483647"), std::string::npos) << lastReport();

    // With an empty utmp the idle time runs on from a day; a keyboard event brings it down at once.
    ::mkdir((root + "/var").c_str(), 0755);
    ::mkdir((root + "/var/run").c_str(), 0755);
    std::ofstream(root + "/var/run/utmp").close();
    ASSERT_TRUE(harness::eventually(
        [&] { return lastReport().find("keyboard idle 864") != std::string::npos; }, kWaitMs))
        << lastReport();
    time_t sent = ::time(nullptr);
    Connection::setLocalKind(KIND_KBDD);
    string why;
    DatagramSendStream* d = Connection::openUnixDatagram(cluster.unixDgram().c_str(), &why);
    ASSERT_NE(d, nullptr) << why.data();
    ASSERT_TRUE(Connection::beginDatagram(*d, kz_route_word(KIND_KBDD, KIND_STARTD, 28)) &&
                d->endofrecord(1));
    delete d;
    EXPECT_TRUE(cluster.waitForLog("X_EVENT_NOTIFICATION: Completed."));
    ASSERT_TRUE(harness::eventually(
        [&] {
            std::string r = lastReport();
            size_t at = r.find("keyboard idle ");
            return at != std::string::npos && std::stol(r.substr(at + 14)) <= ::time(nullptr) - sent;
        },
        kWaitMs))
        << lastReport();
}

}  // namespace

TEST_F(StartdDaemon, AdapterReportsAndTheRegionManagersHeartbeatMap) {
    ASSERT_TRUE(cluster.startResourceManager());
    // One adapter of the node in a region whose manager is this host (no region manager listens: its
    // report is tried and given up, the other managers' are independent of it).
    ASSERT_TRUE(start("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1000\nREGION_MGR_STREAM_PORT = " +
                          std::to_string(harness::free_port(SOCK_STREAM)) +
                          "\nregion r1 {\n    REGION_MGR_LIST = localhost\n}\n",
                      {},
                      "    REGION = r1\n    adapter lo0 {\n        INTERFACE_ADDRESS = 127.0.0.1\n"
                      "        INTERFACE_NETMASK = 255.0.0.0\n    }\n"))
        << cluster.log();
    const std::string report = "Adapters of localhost from localhost: 1 interfaces: lo0=127.0.0.1/255.0.0.0";
    auto reports = [&] { return Cluster::count(cluster.resourceManagerLog(), report); };
    EXPECT_TRUE(harness::eventually([&] { return reports() == 1; }, kWaitMs)) << cluster.resourceManagerLog();
    // One report for each manager: the collector, the resource manager and the region manager.
    const std::string prepared = "SendAllAdapters: Preparing machine object buffer with adapter list.";
    EXPECT_EQ(Cluster::count(cluster.log(), prepared), 3) << cluster.log();
    // A reconfiguration reports the adapters again.
    cluster.startd.signal(SIGHUP);
    EXPECT_TRUE(harness::eventually([&] { return reports() == 2; }, kWaitMs)) << cluster.resourceManagerLog();
    EXPECT_EQ(Cluster::count(cluster.log(), prepared), 6);

    harness::DatagramReceiver beats;
    ASSERT_GT(beats.port(), 0);
    // The map: from 127.0.0.1 to the listener every second.
    // The acknowledgement, -1 when none is awaited, -100 on failure.
    auto send_map = [&](int kind, int interval, bool await = true) {
        frame_test::Client c;
        if (!c.connectTcp(cluster.streamPort, kind) || !c.begin(190, kind, KIND_STARTD)) {
            return -100;
        }
        Ref<KzAdapterHeartbeat> map(new KzAdapterHeartbeat(), "test");
        map->set_interval(interval);
        map->set_port(beats.port());
        map->insertHeartbeatPair("127.0.0.1", "127.0.0.1");
        if (!map->routeFastPath(c.stream()) || !c.send()) {
            return -100;
        }
        if (!await) {
            c.endTransmission();
            return -1;
        }
        if (!c.reply()) {
            return -100;
        }
        int ack = -1;
        c.stream().decode();
        if (!c.stream().route(ack)) {
            return -100;
        }
        c.endTransmission();
        return ack;
    };
    // A sender that is not a daemon is refused and nothing beats.
    EXPECT_EQ(send_map(KIND_COMMAND, 1, false), -1);
    EXPECT_TRUE(cluster.waitForLog("only the region manager of this node sends its heartbeat map"))
        << cluster.log();
    EXPECT_TRUE(beats.receive(1500).empty());

    ASSERT_EQ(send_map(KIND_REGION_MANAGER, 1), 0) << cluster.log();
    std::vector<std::string> got = beats.receive(2500);
    ASSERT_GE(got.size(), 2u) << cluster.log();
    EXPECT_EQ(got[0], "KZ_HB\nlocalhost");
    // Interval 0 stops the beats.
    ASSERT_EQ(send_map(KIND_REGION_MANAGER, 0), 0);
    beats.receive(300);
    EXPECT_TRUE(beats.receive(2000).empty());
}

TEST_F(StartdDaemon, SwitchTableFailureFromAnyoneButAStepsStarterIsRefused) {
    ASSERT_TRUE(start()) << cluster.log();
    // As a starter sends it (the adapter's name, then the window ids as a routed vector of int), but from
    // root on this host that is no step's starter: refused, and no window is taken for failed.
    frame_test::Client c;
    ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_STARTER));
    ASSERT_TRUE(c.begin(92, KIND_STARTER, KIND_STARTD));
    string name("sw0");
    Vector<int> windows(0, 5);
    windows.insert(3);
    windows.insert(7);
    ASSERT_TRUE(c.stream().route(name) && c.stream().route(windows) && c.send());
    EXPECT_TRUE(cluster.waitForLog(
        "refused: only a step's own starter reports the switch-table failures of its windows."))
        << cluster.log();
    EXPECT_EQ(Cluster::count(cluster.log(), "Received Switch Table error"), 0) << cluster.log();
}

// A switch adapter's window edited in its state file from outside: the daemon's next evaluation sees the
// change, and the report that follows carries the adapters.
TEST_F(StartdDaemon, AWindowEditedInTheStateFileFromOutsideIsInTheNextMachineReport) {
    ASSERT_TRUE(cluster.startCollector());
    std::string spool = cluster.dir.file("spool");
    ::mkdir(spool.c_str(), 0755);
    ASSERT_TRUE(
        start("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nSPOOL = " + spool + "\n", {},
              "    adapter sn0 {\n        ADAPTER_KIND = SWITCH\n        SWITCH_WINDOWS = 4\n"
              "        NETWORK_ID = 7\n        LOGICAL_ID = 11\n        INTERFACE_NAME = lo\n    }\n"))
        << cluster.log();
    ASSERT_TRUE(waitReports(1)) << cluster.collectorLog();
    const std::string state = spool + "/switch.sn0.state";
    std::string text = harness::read_file(state);
    ASSERT_NE(text.find("3 free -\n"), std::string::npos) << text;
    text.replace(text.find("3 free -\n"), 9, "3 failed -\n");
    const int before = reports();
    std::ofstream(state) << text;
    EXPECT_TRUE(harness::eventually(
        [&] {
            std::string log = cluster.collectorLog();
            // The first report after the edit.
            size_t at = log.find("Machine context of localhost");
            for (int i = 0; i < before && at != std::string::npos; ++i) {
                at = log.find("Machine context of localhost", at + 1);
            }
            return at != std::string::npos &&
                   log.substr(at, log.find('\n', at) - at).find("MACHINE_ADAPTERS") != std::string::npos;
        },
        kWaitMs))
        << cluster.collectorLog();
}

// The CPU topology of a node of two sockets of four cores of two threads, under --system-root: the
// firmware's core entries, the cpuN directories and one NUMA node per socket.
void write_topology_fixture(const std::string& root) {
    auto dir = [](const std::string& path) {
        for (size_t i = 1; i <= path.size(); ++i) {
            if (i == path.size() || path[i] == '/') {
                ::mkdir(path.substr(0, i).c_str(), 0755);
            }
        }
    };
    for (int k = 0; k < 8; ++k) {
        dir(root + "/proc/device-tree/cpus/PowerPC,POWER9@" + std::to_string(k));
    }
    for (int s = 0; s < 2; ++s) {
        std::string node = root + "/sys/devices/system/node/node" + std::to_string(s);
        dir(node);
        std::ofstream(node + "/meminfo") << "Node " << s << " MemTotal:       16384 kB\n";
        for (int i = 0; i < 8; ++i) {
            int n = s * 8 + i;
            std::string cpu = root + "/sys/devices/system/cpu/cpu" + std::to_string(n);
            dir(cpu);
            std::ofstream(cpu + "/physical_id") << n << "\n";
            std::ofstream(cpu + "/online") << "1\n";
            ASSERT_EQ(::symlink(("../../cpu/cpu" + std::to_string(n)).c_str(),
                                (node + "/cpu" + std::to_string(n)).c_str()),
                      0);
        }
    }
}

TEST_F(StartdDaemon, MachineReportCarriesTheNodesCpuTopology) {
    ASSERT_TRUE(cluster.startCollector());
    std::string root = cluster.dir.file("root");
    ::mkdir(root.c_str(), 0755);
    write_proc_fixture(root);
    write_topology_fixture(root);
    ASSERT_TRUE(start("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n", {"--system-root=" + root}))
        << cluster.log();
    const char* topology =
        "; cpus 0-15; mcms 0:0-7 1:8-15; cores 0:0-1 1:2-3 2:4-5 3:6-7 4:8-9 5:10-11 6:12-13 7:14-15.";
    ASSERT_TRUE(
        harness::eventually([&] { return lastReport().find(topology) != std::string::npos; }, kWaitMs))
        << lastReport() << cluster.log();
    // A thread taken offline leaves the CPU set, its MCM's and its core's in a later report.
    std::ofstream(root + "/sys/devices/system/cpu/cpu15/online") << "0\n";
    ASSERT_TRUE(harness::eventually(
        [&] {
            return lastReport().find("; cpus 0-14; mcms 0:0-7 1:8-14; cores ") != std::string::npos &&
                   lastReport().find(" 7:14.") != std::string::npos;
        },
        kWaitMs))
        << lastReport();
}

namespace {

// The calling thread (and what it starts) in a network namespace of its own, with its loopback up, for the
// life of the object: the test may add interfaces to the node there.
class OwnNetwork {
public:
    OwnNetwork() {
        saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (saved_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            why = std::string("no network namespace of the test's own: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        why = ip({"link", "set", "lo", "up"});
    }
    ~OwnNetwork() {
        if (entered_) {
            ::setns(saved_, CLONE_NEWNET);
        }
        if (saved_ >= 0) {
            ::close(saved_);
        }
    }
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;
    // Runs ip with these words in the namespace: empty, or what failed.
    static std::string ip(const std::vector<std::string>& words) {
        std::vector<std::string> all = {"/usr/sbin/ip"};
        all.insert(all.end(), words.begin(), words.end());
        harness::Outcome o = harness::run(all);
        return o.status == 0 ? std::string() : "ip " + words[0] + " " + words[1] + ": " + o.err;
    }
    std::string why;

private:
    int saved_ = -1;
    bool entered_ = false;
};

// An interface that an adapter stanza names, added to the node: one reconfiguration for adapter changes,
// which reports the node's adapters to the resource manager anew and leaves process tracking and the
// prestarted starters alone (a reconfiguration by SIGHUP does both).
TEST_F(StartdDaemon, AnAddedInterfaceReconfiguresOnlyTheAdapters) {
    if (::access("/usr/sbin/ip", X_OK) != 0) {
        GTEST_SKIP() << "needs /usr/sbin/ip";
    }
    OwnNetwork net;
    if (!net.why.empty()) {
        GTEST_SKIP() << net.why;
    }
    std::string root = cluster.dir.file("root");
    ::mkdir(root.c_str(), 0755);
    write_proc_fixture(root);
    std::string module_dir = KELDA_PROCTRK;
    module_dir = module_dir.substr(0, module_dir.rfind('/'));
    cluster.debug = "D_STEP D_SCHEDULER D_HEARTBEAT";
    ASSERT_TRUE(cluster.startResourceManager());
    ASSERT_TRUE(
        start("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1000\nPROCESS_TRACKING = true\n"
              "PROCESS_TRACKING_EXTENSION = " +
                  module_dir + "\n",
              {"--system-root=" + root}, "    adapter kd0 {\n    }\n"))
        << cluster.log();
    // The tracking program the daemon started ends with the test.
    struct TrackerEnd {
        std::string file;
        ~TrackerEnd() {
            std::string name;
            int version = 0;
            pid_t tracker = 0;
            if ((std::ifstream(file) >> name >> version >> tracker) && name == "proctrk" && tracker > 0) {
                ::kill(tracker, SIGTERM);
            }
        }
    } tracker_end{root + "/run/kelda/processtracking/pt_module"};
    const std::string registered = "has been registered with process tracking module.";
    const std::string pool = "configured Prestarted Starters(";
    const std::string rereading = "Rereading configuration files.";
    const std::string before = "Adapters of localhost from localhost: 1 interfaces: kd0=/";
    const std::string after =
        "Adapters of localhost from localhost: 1 interfaces: kd0=10.77.0.1/255.255.255.0";
    auto count = [&](const std::string& text) { return Cluster::count(cluster.log(), text); };
    ASSERT_TRUE(cluster.waitForLog(registered)) << cluster.log();
    EXPECT_TRUE(harness::eventually([&] { return Cluster::count(cluster.resourceManagerLog(), before) == 1; },
                                    kWaitMs))
        << cluster.resourceManagerLog();
    // The daemon has its first picture of the node's interfaces.
    ASSERT_TRUE(cluster.waitForLog("HB: evaluateDynamicAdapters returned 0x0")) << cluster.log();
    const int pool_events = count(pool);

    ASSERT_EQ(OwnNetwork::ip({"link", "add", "kd0", "type", "veth", "peer", "name", "kd1"}), "");
    ASSERT_EQ(OwnNetwork::ip({"addr", "add", "10.77.0.1/24", "dev", "kd0"}), "");
    ASSERT_EQ(OwnNetwork::ip({"link", "set", "kd0", "up"}), "");
    ASSERT_TRUE(cluster.waitForLog("dynamic reconfig for adapter changes for localhost has completed."))
        << cluster.log();
    EXPECT_TRUE(harness::eventually([&] { return Cluster::count(cluster.resourceManagerLog(), after) == 1; },
                                    kWaitMs))
        << cluster.resourceManagerLog();
    EXPECT_EQ(count("Preparing to dynamic reconfig for adapter changes for localhost."), 1);
    EXPECT_EQ(count(rereading), 1);
    // The next polls see the same interfaces: no further reconfiguration.
    ASSERT_TRUE(
        harness::eventually([&] { return count("HB: evaluateDynamicAdapters returned 0x0") >= 3; }, kWaitMs));

    // A full reconfiguration: tracking registers again and the starter pool hears of it. Only then are the
    // counts above final: what the adapter reconfiguration did would have been logged before.
    cluster.startd.signal(SIGHUP);
    ASSERT_TRUE(
        harness::eventually([&] { return count(rereading) == 2 && count(pool) > pool_events; }, kWaitMs))
        << cluster.log();
    EXPECT_TRUE(harness::eventually([&] { return count(registered) == 2; }, kWaitMs)) << cluster.log();
    EXPECT_EQ(count(pool), pool_events + 1) << cluster.log();
    EXPECT_EQ(count("dynamic reconfig for adapter changes for localhost has completed."), 1);
}

}  // namespace
