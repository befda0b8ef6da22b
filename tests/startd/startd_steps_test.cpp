// A step's road through Kelda_startd with real processes: the test speaks as the job manager (start orders,
// 3), a job-manager stand-in takes the statuses (63), and the test starter (tests/peers/test_starter) runs
// each step as its job's name says. Shown: a step that runs to completion and is cleaned up, repeated
// start orders, a drained daemon's refusal, the end of a starter with the processes it left (with process
// tracking also those that left its session), the usage of a busy process tree scaled by the speed factor,
// a final status kept while the job manager is down, and a starter that ends before it reported anything.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/stream/RouteWord.h"
#include "tests/frame/frame_client.h"
#include "tests/startd/startd_cluster.h"

namespace {

using startd_test::Cluster;
using startd_test::kWaitMs;

// The Cpus_allowed_list line of a process ("" when it is gone).
std::string cpus_allowed(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Cpus_allowed_list:", 0) == 0) {
            size_t at = line.find_first_not_of(" \t", sizeof "Cpus_allowed_list:" - 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    }
    return "";
}

// The calling thread (and so what it starts) runs on CPUs 0 to n-1 for the scope, as under taskset.
class OnFirstCpus {
public:
    explicit OnFirstCpus(int n) {
        CPU_ZERO(&saved_);
        ::sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t m;
        CPU_ZERO(&m);
        for (int c = 0; c < n; ++c) {
            CPU_SET(c, &m);
        }
        ok = ::sched_setaffinity(0, sizeof m, &m) == 0;
    }
    ~OnFirstCpus() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
    OnFirstCpus(const OnFirstCpus&) = delete;
    OnFirstCpus& operator=(const OnFirstCpus&) = delete;
    bool ok = false;

private:
    cpu_set_t saved_;
};

bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return false;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class StartdSteps : public startd_test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        cluster.starter = TEST_STARTER;
    }
    void TearDown() override {
        // A process-tracking module the daemon started for the test ends with it.
        std::string name;
        int version = 0;
        pid_t tracker = 0;
        if (!trackingDir.empty() &&
            (std::ifstream(trackingDir + "/pt_module") >> name >> version >> tracker) && name == "proctrk" &&
            tracker > 0) {
            ::kill(tracker, SIGTERM);
        }
        schedd.kill();
        for (pid_t p : leftovers) {
            ::kill(p, SIGKILL);
        }
    }

    bool start(const std::string& extra = "", const std::vector<std::string>& options = {},
               const std::string& machine_extra = "") {
        std::string config = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\n" + extra;
        EXPECT_EQ(cluster.writeConfiguration(config, machine_extra), "");
        cluster.startStartd(options);
        return cluster.waitStarted();
    }
    bool startSchedd(int ack = 1) {
        schedd.start({TEST_SCHEDD, "-f", "--no-config", "--machine=localhost",
                      "--munge-socket=" + harness::SuiteMunged::socket(),
                      "--stream-port=" + std::to_string(scheddPort),
                      "--log=" + cluster.dir.file("schedd.log"), "--ack=" + std::to_string(ack)},
                     cluster.dir.file("schedd.out"));
        return harness::eventually([&] { return scheddLog().find("Listening on port") != std::string::npos; },
                                   kWaitMs);
    }
    std::string scheddLog() const { return harness::read_file(cluster.dir.file("schedd.log")); }
    bool waitSchedd(const std::string& text, int ms = kWaitMs) const {
        return harness::eventually([&] { return scheddLog().find(text) != std::string::npos; }, ms);
    }
    std::string starterLog(const std::string& step) const {
        return harness::read_file(cluster.comm + "/test_starter." + step + ".log");
    }

    // The jobs the execution daemon's job query (31) for the step answers, asked as uid with the daemon
    // kind given (-1 when no whole answer came).
    int queryJobs(const std::string& step_id, int uid, int kind) {
        const int port = cluster.streamPort;
        auto ask = [port, step_id, kind] {
            frame_test::Client c;
            if (!c.connectTcp(port, kind) || !c.begin(31, kind, KIND_STARTD)) {
                return -1;
            }
            QueryParms parms(0);
            parms.flags(QueryParms::Q_STEP_IDS);
            parms.list(QueryParms::L_STEPS).insert(string(step_id.c_str()));
            Element* e = &parms;
            if (!c.stream().route(e) || !c.send() || !c.reply()) {
                return -1;
            }
            const int jobs = frame_test::answer_jobs(c);
            c.endTransmission();
            return jobs;
        };
        return uid == 0 ? ask() : harness::as_user(uid, ask);
    }
    // A running step of nobody's, queried by each kind of sender: its owner, root (as a command and as a
    // daemon) and an administrator get the job; another user gets the end marker alone, and the refusal is
    // logged with who asked.
    void jobQueryRound(bool private_queries) {
        constexpr int kNobody = 65534;
        constexpr int kDaemonUser = 1;  // "daemon", named in KELDA_ADMIN
        constexpr int kBinUser = 2;     // "bin", an ordinary user
        cluster.admins = "root daemon";
        ASSERT_TRUE(startSchedd());
        ASSERT_TRUE(start(private_queries ? "PRIVATE_JOB_QUERIES = true\n" : "")) << cluster.log();
        ASSERT_EQ(startOrder("busy", 30, 1700000030), 1) << cluster.log();
        ASSERT_TRUE(waitSchedd("status step=" + step(30) + " dispatch=1700000030 state=4 ")) << scheddLog();
        struct Case {
            const char* who;
            int uid;
            int kind;
            int jobs;
        } cases[] = {
            {"the owner", kNobody, KIND_COMMAND, 1},
            {"root", 0, KIND_COMMAND, 1},
            {"a daemon", 0, KIND_SCHEDD, 1},
            {"an administrator", kDaemonUser, KIND_COMMAND, 1},
            {"another user", kBinUser, KIND_COMMAND, 0},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(queryJobs(step(30), c.uid, c.kind), c.jobs) << c.who << "\n" << cluster.log();
        }
        const std::string refused = "QUERY: Step " + step(30) + " is not shown to uid 2 (bin)";
        EXPECT_TRUE(cluster.waitForLog(refused)) << cluster.log();
        EXPECT_EQ(Cluster::count(cluster.log(), "is not shown to"), 1) << cluster.log();
        EXPECT_EQ(cluster.log().find("(PRIVATE_JOB_QUERIES = true)") != std::string::npos, private_queries);
        std::ofstream(cluster.comm + "/go." + step(30)) << "go\n";
        EXPECT_TRUE(waitSchedd("status step=" + step(30) + " dispatch=1700000030 state=11 ")) << scheddLog();
    }

    int startOrder(const std::string& mode, int n, long long dispatch_time, int kind = KIND_SCHEDD) {
        return startd_test::send_start_order(cluster.streamPort, mode, n, dispatch_time, kind);
    }
    static std::string step(int n) { return "localhost." + std::to_string(n) + ".0"; }
    // The daemon with CPU_AFFINITY_MODE = LOGICAL started on CPUs 0-3 (as under taskset -c 0-3).
    bool startLogicalOnFourCpus(const std::string& extra = "", const std::string& machine_extra = "") {
        cluster.debug = "D_STEP D_AFFINITY";
        OnFirstCpus four(4);
        return four.ok && start("CPU_AFFINITY_MODE = LOGICAL\n" + extra, {}, machine_extra);
    }
    // The pid of the busy task of step n (0 when it does not show), killed at the end of the test.
    pid_t busyTask(int n) {
        pid_t pid = 0;
        std::string file = cluster.comm + "/task." + step(n);
        harness::eventually([&] { return (std::ifstream(file) >> pid) && pid > 0; }, kWaitMs);
        if (pid > 0) {
            leftovers.push_back(pid);
        }
        return pid;
    }

    harness::Child schedd;
    std::vector<pid_t> leftovers;
    std::string trackingDir;
};

TEST_F(StartdSteps, StepRunsToCompletionAndIsCleanedUp) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startOrder("complete", 1, 1700000001), 1) << cluster.log();
    // A serial step's STARTING still queued when RUNNING follows is not sent (RUNNING alone takes the step
    // on at the job manager): the job manager sees RUNNING and the end, and STARTING only when it was sent.
    for (int state : {4, 11}) {
        EXPECT_TRUE(waitSchedd("status step=" + step(1) +
                               " dispatch=1700000001 state=" + std::to_string(state) + " "))
            << state << scheddLog() << cluster.log();
    }
    EXPECT_TRUE(cluster.waitForLog(
        "Notification of user tasks termination received from Starter for job step " + step(1)));
    EXPECT_TRUE(cluster.waitForLog(" exited with status 0")) << cluster.log();
    EXPECT_NE(starterLog(step(1)).find("88 answer 1"), std::string::npos) << starterLog(step(1));
    // The status and usage files moved to the terminated directory; the execute directory holds none.
    EXPECT_TRUE(harness::eventually(
        [&] { return ::access((cluster.execute + "/terminated/job_status." + step(1)).c_str(), F_OK) == 0; },
        kWaitMs));
    EXPECT_EQ(::access((cluster.execute + "/job_status." + step(1)).c_str(), F_OK), -1);
    EXPECT_EQ(::access((cluster.execute + "/terminated/job_usage." + step(1)).c_str(), F_OK), 0);
}

TEST_F(StartdSteps, JobQueryAnswersOnlyOwnerAdministratorsAndDaemons) {
    jobQueryRound(false);
}

TEST_F(StartdSteps, JobQueryWithPrivateJobQueriesAnswersOnlyOwnerAdministratorsAndDaemons) {
    jobQueryRound(true);
}

TEST_F(StartdSteps, RepeatedStartOrdersAndADrainedDaemon) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startOrder("busy", 2, 1700000002), 1) << cluster.log();
    EXPECT_TRUE(waitSchedd("status step=" + step(2) + " dispatch=1700000002 state=4 ")) << scheddLog();
    // The same step again: ignored with the same dispatch time, refused with another.
    EXPECT_EQ(startOrder("busy", 2, 1700000002), 2);
    EXPECT_EQ(startOrder("busy", 2, 1700009999), -1);
    EXPECT_TRUE(cluster.waitForLog("Dispatch times for new request and already active step DO NOT match"));
    std::ofstream(cluster.comm + "/go." + step(2)) << "go\n";
    EXPECT_TRUE(waitSchedd("status step=" + step(2) + " dispatch=1700000002 state=11 ")) << scheddLog();
}

// Orders and reports from senders the step does not name: a start order from a daemon that is not a job
// manager, and a status and a job request for a running step from a root process that is not its starter.
TEST_F(StartdSteps, SendersTheStepDoesNotNameAreRefused) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    EXPECT_EQ(startOrder("busy", 10, 1700000010, KIND_MASTER), 0);
    EXPECT_TRUE(cluster.waitForLog("a start order comes only from the job manager of the step's job"));
    ASSERT_EQ(startOrder("busy", 11, 1700000011), 1);
    ASSERT_TRUE(waitSchedd("status step=" + step(11) + " dispatch=1700000011 state=4 ")) << scheddLog();
    std::string socket = cluster.comm + "/" + StartdUnixStreamFileName;
    {
        frame_test::Client c;
        ASSERT_TRUE(c.connectUnix(socket.c_str(), KIND_STARTER));
        string id = step(11).c_str();
        int answer = -100;
        ASSERT_TRUE(c.begin(88, KIND_STARTER, KIND_STARTD) && c.stream().route(id) && c.send() && c.reply() &&
                    c.stream().route(answer));
        EXPECT_EQ(answer, 0);
    }
    {
        frame_test::Client c;
        ASSERT_TRUE(c.connectUnix(socket.c_str(), KIND_STARTER));
        Ref<Status> st(new Status(), "test");
        st->state(Status::STATE_COMPLETED);
        datum d{};
        ASSERT_EQ(StarterWire::encodeStatusBuffer(*st, &d), 1);
        string id = step(11).c_str();
        int ack = -100;
        ASSERT_TRUE(c.begin(63, KIND_STARTER, KIND_STARTD) && c.stream().route(id) && c.stream().route(&d) &&
                    c.send() && c.reply() && c.stream().route(ack));
        std::free(d.dptr);
        EXPECT_EQ(ack, -1);
    }
    EXPECT_TRUE(cluster.waitForLog("only the step's own starter reports its status"));
    // The step still runs: its own starter ends it.
    std::ofstream(cluster.comm + "/go." + step(11)) << "go\n";
    EXPECT_TRUE(waitSchedd("status step=" + step(11) + " dispatch=1700000011 state=11 ")) << scheddLog();
    EXPECT_EQ(Cluster::count(scheddLog(), "status step=" + step(11) + " dispatch=1700000011 state=11 "), 1);
}

// A start order down the tree of execution daemons is carried out when the connection proves it comes from
// the job manager of the step's job or from an execution daemon of one of the step's machines; a daemon of
// another kind is refused, whatever the message says of its origin. The step keeps its place in the tree.
TEST_F(StartdSteps, TreeStartOrdersComeOnlyFromTheStepsTree) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    struct Case {
        int kind;
        int n;
        bool carried_out;
    };
    for (const Case& c :
         {Case{KIND_MASTER, 30, false}, Case{KIND_SCHEDD, 31, true}, Case{KIND_STARTD, 32, true}}) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(
            startd_test::send_tree_start_order(cluster.streamPort, "complete", c.n, 1700000000 + c.n, c.kind),
            1);
        const std::string done =
            "status step=" + step(c.n) + " dispatch=" + std::to_string(1700000000 + c.n) + " state=11 ";
        if (c.carried_out) {
            EXPECT_TRUE(waitSchedd(done)) << scheddLog() << cluster.log();
            StatusFile f(string((cluster.execute + "/terminated").c_str()), string(step(c.n).c_str()));
            EXPECT_TRUE(harness::eventually([&] { return f.fileExists() == 1; }, kWaitMs));
            string parent;
            int level = -1;
            EXPECT_EQ(f.restore(StatusFile::PARENT_NODE, parent), StatusFile::OK);
            EXPECT_EQ(f.restore(StatusFile::TREE_LEVEL, level), StatusFile::OK);
            EXPECT_STREQ(parent.data(), "localhost");
            EXPECT_EQ(level, 0);
        } else {
            EXPECT_TRUE(cluster.waitForLog("The start order for step " + step(c.n) + " from "))
                << cluster.log();
        }
    }
    EXPECT_EQ(Cluster::count(scheddLog(), "status step=" + step(30)), 0) << scheddLog();
}

TEST_F(StartdSteps, DrainedDaemonRejectsWithItsReason) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start("", {"-d"})) << cluster.log();
    EXPECT_EQ(startOrder("complete", 3, 1700000003), 1);
    EXPECT_TRUE(
        waitSchedd("status step=" + step(3) +
                   " dispatch=1700000003 state=12 messages=1 from=localhost first=localhost: Startd machine "
                   "suspended, drained or flushed."))
        << scheddLog() << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("JOB_START: Machine is Drained. Job refused."));
}

TEST_F(StartdSteps, StarterEndKillsWhatItLeftBehind) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startOrder("orphans", 4, 1700000004), 1) << cluster.log();
    std::string pids_file = cluster.comm + "/orphans." + step(4);
    ASSERT_TRUE(harness::eventually([&] { return !harness::read_file(pids_file).empty(); }, kWaitMs));
    pid_t plain = 0, leader = 0, grandchild = 0;
    std::ifstream(pids_file) >> plain >> leader >> grandchild;
    leftovers = {plain, leader, grandchild};
    EXPECT_TRUE(cluster.waitForLog(" exited with status 3")) << cluster.log();
    // Without process tracking the starter's process group goes with it: its plain child and the
    // double-forked grandchild. (The child that called setsid left the group; process tracking follows it.)
    EXPECT_TRUE(harness::eventually([&] { return !alive(plain) && !alive(grandchild); }, kWaitMs));
    // The step ends as vacated, with the reason, since no final status came.
    EXPECT_TRUE(waitSchedd("status step=" + step(4) +
                           " dispatch=1700000004 state=15 messages=1 from=localhost first=Starter terminated "
                           "abnormally without reporting status."))
        << scheddLog();
}

TEST_F(StartdSteps, ProcessTrackingKillsAlsoWhatLeftTheSession) {
    std::string root = cluster.dir.file("root");
    startd_test::make_proc_root(root);
    std::string module_dir = KELDA_PROCTRK;
    module_dir = module_dir.substr(0, module_dir.rfind('/'));
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start("PROCESS_TRACKING = true\nPROCESS_TRACKING_EXTENSION = " + module_dir + "\n",
                      {"--system-root=" + root}))
        << cluster.log();
    std::string tracking = root + "/run/kelda/processtracking";
    trackingDir = tracking;
    EXPECT_TRUE(cluster.waitForLog("Successfully started process tracking program ")) << cluster.log();
    {
        // The line names the program and the tracker it left running.
        std::string name;
        int version = 0;
        pid_t tracker = 0;
        std::ifstream(tracking + "/pt_module") >> name >> version >> tracker;
        EXPECT_NE(cluster.log().find("Successfully started process tracking program " + module_dir +
                                     "/Kelda_proctrk, pid " + std::to_string(tracker) + "."),
                  std::string::npos)
            << cluster.log();
    }
    EXPECT_TRUE(cluster.waitForLog("has been registered with process tracking module"));
    ASSERT_EQ(startOrder("orphans", 5, 1700000005), 1) << cluster.log();
    std::string pids_file = cluster.comm + "/orphans." + step(5);
    ASSERT_TRUE(harness::eventually([&] { return !harness::read_file(pids_file).empty(); }, kWaitMs))
        << cluster.log();
    pid_t plain = 0, leader = 0, grandchild = 0;
    std::ifstream(pids_file) >> plain >> leader >> grandchild;
    leftovers = {plain, leader, grandchild};
    EXPECT_TRUE(cluster.waitForLog(" exited with status 3")) << cluster.log();
    EXPECT_TRUE(
        harness::eventually([&] { return !alive(plain) && !alive(leader) && !alive(grandchild); }, kWaitMs))
        << cluster.log() << harness::read_file(tracking + "/pt_log");
    EXPECT_TRUE(cluster.waitForLog("Killed every process of the job with starter pid"));
    std::string name;
    int version = 0;
    std::ifstream(tracking + "/pt_module") >> name >> version;
    EXPECT_EQ(name, "proctrk");
    EXPECT_EQ(version, 1000);
    // The module says how it tracks: with cgroups where it can make them, else on the process tree.
    std::string how = harness::read_file(tracking + "/pt_log");
    EXPECT_TRUE(how.find("tracking with cgroups") != std::string::npos ||
                how.find("tracking falls back to the process tree") != std::string::npos)
        << how;
}

TEST_F(StartdSteps, BusyTreeUsageIsScaledBySpeed) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start("JOB_LIMIT_POLICY = 1\n", {}, "SPEED = 2.0\n")) << cluster.log();
    ASSERT_EQ(startOrder("busy", 6, 1700000006), 1) << cluster.log();
    // The usage pass runs every second: it finds the child's 0.6 s of CPU and doubles it.
    // One step runs: every usage line of the log is its own ("job stime = S, utime = U" after scaling).
    std::regex usage(R"( job stime = (\d+)\.(\d+), utime = (\d+)\.(\d+))");
    double best = 0;
    harness::eventually(
        [&] {
            std::string log = cluster.log();
            for (auto it = std::sregex_iterator(log.begin(), log.end(), usage); it != std::sregex_iterator();
                 ++it) {
                double cpu = std::stod((*it)[1]) + std::stod((*it)[2]) / 1e6 + std::stod((*it)[3]) +
                             std::stod((*it)[4]) / 1e6;
                best = std::max(best, cpu);
            }
            return best >= 1.15;
        },
        kWaitMs);
    EXPECT_GE(best, 1.15) << cluster.log();
    EXPECT_LT(best, 2.0);
    std::ofstream(cluster.comm + "/go." + step(6)) << "go\n";
    EXPECT_TRUE(waitSchedd("status step=" + step(6) + " dispatch=1700000006 state=11 ")) << scheddLog();
}

TEST_F(StartdSteps, FinalStatusWaitsForTheJobManager) {
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startOrder("complete", 7, 1700000007), 1) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog(" exited with status 0")) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("JOB_STATUS: SendStatusOutboundTransaction failed.")) << cluster.log();
    // The step has left the table and its files are in the terminated directory; the final status is still
    // tried, and it goes through once the job manager is back.
    ::sleep(2);
    ASSERT_TRUE(startSchedd());
    EXPECT_TRUE(waitSchedd("status step=" + step(7) + " dispatch=1700000007 state=11 ", 60000))
        << scheddLog() << cluster.log();
    // The statuses on the way (READY, RUNNING) of a step that has ended are given up; the final one is sent
    // once.
    EXPECT_EQ(Cluster::count(scheddLog(), "status step=" + step(7) + " dispatch=1700000007 state=11 "), 1);
}

// What a restarted daemon finds in its execute directory: a running step whose starter is gone gets a
// recovery starter and ends requeued; an ended step waiting in the terminated directory has its final
// status sent again; a status file that cannot be read, and files and directories no status file names,
// are removed (a link as a link, not what it points at); a terminated directory others may write is closed.
TEST_F(StartdSteps, RestartTakesUpWhatTheExecuteDirectoryHolds) {
    pid_t gone = ::fork();
    if (gone == 0) {
        _exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    const std::string terminated = cluster.execute + "/terminated";
    // Left open to everyone (as an older release made it): the daemon closes it.
    ASSERT_EQ(::mkdir(terminated.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(terminated.c_str(), 0777), 0);
    auto status_file = [](const std::string& dir, const std::string& id, int state, long long dispatch,
                          int pid) {
        StatusFile f(string(dir.c_str()), string(id.c_str()));
        ASSERT_EQ(f.create(), StatusFile::OK);
        ASSERT_EQ(f.save(StatusFile::SCHEDD_HOST, string("localhost")), StatusFile::OK);
        f.save(StatusFile::OWNER_UID, 65534);
        f.save(StatusFile::DISPATCH_TIME, dispatch);
        f.save(StatusFile::STATE, state);
        f.save(StatusFile::STARTER_PID, pid);
    };
    status_file(cluster.execute, step(20), Status::STATE_RUNNING, 1700000020, gone);
    status_file(terminated, step(21), Status::STATE_COMPLETED, 1700000021, 0);
    std::ofstream(cluster.execute + "/job_status." + step(22)) << "not a status file\n";
    std::ofstream(cluster.execute + "/job_usage." + step(23)) << "usage without its step\n";
    std::ofstream(cluster.execute + "/stray") << "x\n";
    std::ofstream(terminated + "/stray") << "x\n";
    const std::string orphan_dir = cluster.execute + "/" + step(24);
    ASSERT_EQ(::mkdir(orphan_dir.c_str(), 0755), 0);
    std::ofstream(orphan_dir + "/file") << "x\n";
    const std::string outside = cluster.dir.file("outside");
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    std::ofstream(outside + "/kept") << "x\n";
    ASSERT_EQ(::symlink(outside.c_str(), (cluster.execute + "/link").c_str()), 0);

    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Step " + step(20) + ": Starting Kelda_starter in recovery mode"))
        << cluster.log();
    EXPECT_TRUE(waitSchedd("status step=" + step(20) +
                           " dispatch=1700000020 state=15 messages=1 from=localhost first=Starter terminated "
                           "abnormally without reporting status."))
        << scheddLog() << cluster.log();
    EXPECT_TRUE(waitSchedd("status step=" + step(21) + " dispatch=1700000021 state=11 ")) << scheddLog();
    for (const std::string& path :
         {cluster.execute + "/job_status." + step(22), terminated + "/job_status." + step(22),
          cluster.execute + "/job_usage." + step(23), cluster.execute + "/stray", terminated + "/stray",
          orphan_dir, cluster.execute + "/link"}) {
        struct stat st {};
        EXPECT_TRUE(harness::eventually([&] { return ::lstat(path.c_str(), &st) != 0; }, kWaitMs)) << path;
    }
    EXPECT_EQ(::access((outside + "/kept").c_str(), F_OK), 0);
    struct stat dir_mode {};
    ASSERT_EQ(::stat(terminated.c_str(), &dir_mode), 0);
    EXPECT_EQ(dir_mode.st_mode & 07777, 0755u);
    EXPECT_EQ(Cluster::count(scheddLog(), "status step=" + step(22)), 0) << scheddLog();
}

TEST_F(StartdSteps, StarterThatEndsAtOnceRejectsTheStep) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startOrder("vanish", 8, 1700000008), 1) << cluster.log();
    EXPECT_TRUE(waitSchedd("status step=" + step(8) +
                           " dispatch=1700000008 state=12 messages=1 from=localhost first=Starter terminated "
                           "abnormally without reporting status."))
        << scheddLog() << cluster.log();
    // The daemon goes on: the next step runs.
    ASSERT_EQ(startOrder("complete", 9, 1700000009), 1);
    EXPECT_TRUE(waitSchedd("status step=" + step(9) + " dispatch=1700000009 state=11 "))
        << scheddLog() << starterLog(step(9)) << cluster.log();
}

// An ended step's files leave the terminated directory on its job manager's order (17) alone; an accounting
// event (61) is taken from the master on this host alone, and only with an event name.
TEST_F(StartdSteps, EndedStepFilesAndAccountingEventsOnlyFromTheirSenders) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startOrder("complete", 50, 1700000050), 1);
    ASSERT_TRUE(waitSchedd("status step=" + step(50) + " dispatch=1700000050 state=11 ")) << scheddLog();
    const std::string status = cluster.execute + "/terminated/job_status." + step(50);
    const std::string usage = cluster.execute + "/terminated/job_usage." + step(50);
    ASSERT_TRUE(harness::eventually([&] { return ::access(status.c_str(), F_OK) == 0; }, kWaitMs));
    auto remove_files = [&](int kind) {
        frame_test::Client c;
        string id = step(50).c_str();
        return c.connectTcp(cluster.streamPort, kind) && c.begin(17, kind, KIND_STARTD) &&
               c.stream().route(id) && c.send();
    };
    ASSERT_TRUE(remove_files(KIND_MASTER));
    EXPECT_TRUE(cluster.waitForLog("The order to remove the files of step " + step(50) +
                                   " from uid 0 (root) kind " + std::to_string(KIND_MASTER) +
                                   " on localhost is refused"))
        << cluster.log();
    EXPECT_EQ(::access(status.c_str(), F_OK), 0);
    ASSERT_TRUE(remove_files(KIND_SCHEDD));
    EXPECT_TRUE(harness::eventually(
        [&] { return ::access(status.c_str(), F_OK) != 0 && ::access(usage.c_str(), F_OK) != 0; }, kWaitMs));

    struct Case {
        int kind;
        const char* event;
        const char* logged;
    };
    const Case cases[] = {
        {KIND_SCHEDD, "nightly", "an accounting event comes only from the master on this host"},
        {KIND_MASTER, "", "Startd: No event specified, command not executed."},
        {KIND_MASTER, "weekly", "Startd: Accounting event weekly for the steps of this node."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.logged);
        Ref<CtlParms> parms(new CtlParms(), "test");
        if (*k.event != 0) {
            parms->words().insert(string(k.event));
        }
        frame_test::Client c;
        Element* e = parms.get();
        ASSERT_TRUE(c.connectTcp(cluster.streamPort, k.kind) && c.begin(61, k.kind, KIND_STARTD) &&
                    c.stream().route(e) && c.send());
        EXPECT_TRUE(cluster.waitForLog(k.logged)) << cluster.log();
    }
    EXPECT_EQ(Cluster::count(cluster.log(), "Accounting event nightly"), 0);
}

}  // namespace

// A job order down the tree ends a running step when a daemon of the step's tree sends it; the same order
// again does not kill the step a second time (it awaits its end already, or is gone), and one from a daemon
// of another kind is refused and changes nothing.
TEST_F(StartdSteps, TreeJobOrdersKillARunningStepOnceAndOnlyFromItsTree) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    ASSERT_EQ(startOrder("busy", 40, 1700000040), 1) << cluster.log();
    ASSERT_TRUE(waitSchedd("status step=" + step(40) + " dispatch=1700000040 state=4 ")) << scheddLog();
    EXPECT_EQ(startd_test::send_tree_job_order(cluster.streamPort, step(40), 53, 1700000040, KIND_MASTER), 1);
    EXPECT_TRUE(cluster.waitForLog("H_JOBCMD: The order 53 for step " + step(40) + " from "))
        << cluster.log();
    EXPECT_EQ(cluster.log().find("Called kill_job"), std::string::npos);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(startd_test::send_tree_job_order(cluster.streamPort, step(40), 53, 1700000040, KIND_SCHEDD),
                  1);
        EXPECT_TRUE(cluster.waitForLog("H_KILL: received transaction from schedd for step " + step(40)));
    }
    EXPECT_TRUE(harness::eventually(
        [&] {
            return Cluster::count(cluster.log(),
                                  "H_KILL: received transaction from schedd for step " + step(40)) == 2;
        },
        kWaitMs));
    EXPECT_TRUE(cluster.waitForLog("Deleting active job " + step(40) + "."));
    EXPECT_TRUE(cluster.waitForLog(" died on signal 2")) << cluster.log();
    EXPECT_TRUE(waitSchedd("status step=" + step(40) + " dispatch=1700000040 state=15 ")) << scheddLog();
    EXPECT_EQ(Cluster::count(cluster.log(), "Called kill_job(OK)"), 1) << cluster.log();
}

// The direct orders for steps this node holds no more, or never held: the answers come from the status file
// of the terminated step (kept in the terminated directory), which is rebuilt so that its final status
// reaches the job manager again; an order from a daemon on another host changes nothing, and the job
// manager's remove-files order takes the terminated step's files.
TEST_F(StartdSteps, DirectOrdersForStepsNotHeldHereAnswerFromTheStatusFile) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    for (int n : {42, 43, 44}) {
        ASSERT_EQ(startOrder("complete", n, 1700000000 + n), 1) << cluster.log();
        ASSERT_TRUE(waitSchedd("status step=" + step(n) + " dispatch=" + std::to_string(1700000000 + n) +
                               " state=11 "))
            << scheddLog();
    }
    auto terminated = [&](int n) {
        return ::access((cluster.execute + "/terminated/job_status." + step(n)).c_str(), F_OK) == 0;
    };
    for (int n : {42, 43, 44}) {
        ASSERT_TRUE(harness::eventually([&] { return terminated(n); }, kWaitMs)) << n;
    }
    auto order = [&](int code, const std::string& id, long long dispatch = -1) {
        frame_test::Client c;
        string sid = id.c_str();
        int time = static_cast<int>(dispatch);
        int answer = -100;
        if (!c.connectTcp(cluster.streamPort, KIND_SCHEDD) || !c.begin(code, KIND_SCHEDD, KIND_STARTD) ||
            !c.stream().route(sid) || (dispatch >= 0 && !c.stream().route(time)) || !c.send()) {
            return -100;
        }
        if (code == 17) {
            c.endTransmission();
            return 100;
        }
        return c.reply() && c.stream().route(answer) ? answer : -100;
    };
    auto finals = [&](int n) {
        return Cluster::count(scheddLog(), "status step=" + step(n) +
                                               " dispatch=" + std::to_string(1700000000 + n) + " state=11 ");
    };
    struct Case {
        int code;
        int n;
        long long dispatch;
        int answer;
        int resent;
    };
    for (const Case& c : {Case{53, 99, -1, 0, 0}, Case{55, 99, 1700000099, 0, 0}, Case{56, 99, -1, -1, 0},
                          Case{89, 99, -1, 0, 0}, Case{55, 43, 1700009999, 0, 0},
                          Case{55, 43, 1700000043, 2, 1}, Case{89, 42, -1, 2, 1}, Case{56, 44, -1, 1, 1}}) {
        SCOPED_TRACE(std::to_string(c.code) + " for " + step(c.n));
        const int before = finals(c.n);
        EXPECT_EQ(order(c.code, step(c.n), c.dispatch), c.answer) << cluster.log();
        if (c.resent > 0) {
            EXPECT_TRUE(harness::eventually([&] { return finals(c.n) == before + c.resent; }, kWaitMs))
                << scheddLog();
        }
    }
    EXPECT_TRUE(cluster.waitForLog("VERIFY_JOB: Step " + step(43) + " (dispatched at "));

    // From a daemon on another host: refused, the files stay.
    MungeCredential::setLocalHost("elsewhere.invalid");
    const int before = finals(42);
    EXPECT_EQ(order(89, step(42)), 0);
    EXPECT_EQ(order(17, step(42)), 100);
    MungeCredential::setLocalHost("localhost");
    EXPECT_TRUE(cluster.waitForLog(
        "an order for a step comes only from a daemon on the host of the step's job manager"));
    ::usleep(300000);
    EXPECT_EQ(finals(42), before);
    EXPECT_TRUE(terminated(42));
    // From the job manager: the files go.
    EXPECT_EQ(order(17, step(42)), 100);
    EXPECT_TRUE(harness::eventually([&] { return !terminated(42); }, kWaitMs)) << cluster.log();
    EXPECT_TRUE(terminated(43));
}

// The local master drains a job class (85) and resumes every class (86, "allclasses"): a start order of the
// drained class is rejected with its reason while another class still starts; after the resume the class
// starts again. A class list from a daemon that is not the local master changes nothing.
TEST_F(StartdSteps, DrainedClassRefusesItsStepsUntilResumed) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start("class small {\n}\nclass big {\n}\n", {}, "    CLASS = small(2) big(2)\n"))
        << cluster.log();
    auto classes = [&](int code, int kind, std::vector<std::string> names) {
        frame_test::Client c;
        CtlParms parms(0);
        parms.controlCode(code == 85 ? CtlParms::CTL_DRAIN_CLASS : CtlParms::CTL_RESUME_CLASS);
        for (const std::string& n : names) {
            parms.words().insert(string(n.c_str()));
        }
        Element* e = &parms;
        bool sent = c.connectTcp(cluster.streamPort, kind) && c.begin(code, kind, KIND_STARTD) &&
                    c.stream().route(e) && c.send();
        c.endTransmission();
        return sent;
    };
    auto started = [&](int n, const std::string& class_name) {
        EXPECT_EQ(startd_test::send_start_order(cluster.streamPort, "complete", n, 1700000000 + n,
                                                KIND_SCHEDD, class_name),
                  1);
        const std::string prefix = "status step=" + step(n) + " dispatch=" + std::to_string(1700000000 + n);
        EXPECT_TRUE(harness::eventually(
            [&] {
                std::string log = scheddLog();
                return log.find(prefix + " state=11 ") != std::string::npos ||
                       log.find(prefix + " state=12 ") != std::string::npos;
            },
            kWaitMs))
            << scheddLog() << cluster.log();
        return scheddLog().find(prefix + " state=11 ") != std::string::npos;
    };
    ASSERT_TRUE(classes(85, KIND_SCHEDD, {"small"}));
    EXPECT_TRUE(cluster.waitForLog("come only from the local master"));
    EXPECT_TRUE(started(50, "small"));
    ASSERT_TRUE(classes(85, KIND_MASTER, {"small", "nosuchclass"}));
    EXPECT_TRUE(cluster.waitForLog("Got DRAIN_CLASS command."));
    EXPECT_FALSE(started(51, "small"));
    EXPECT_NE(scheddLog().find("first=localhost: Startd Class specified is not available."),
              std::string::npos)
        << scheddLog();
    EXPECT_TRUE(started(52, "big"));
    ASSERT_TRUE(classes(86, KIND_MASTER, {"allclasses"}));
    EXPECT_TRUE(cluster.waitForLog("Got RESUMECLASS command."));
    EXPECT_TRUE(started(53, "small"));
}

// With process tracking, a preempt order down the tree stops every process of the step's job through the
// tracker (here the starter's busy child) but not the starter; the direct resume continues them.
TEST_F(StartdSteps, PreemptAndResumeStopAndContinueTheStepsProcessesThroughTheTracker) {
    std::string root = cluster.dir.file("root");
    startd_test::make_proc_root(root);
    std::string module_dir = KELDA_PROCTRK;
    module_dir = module_dir.substr(0, module_dir.rfind('/'));
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start("PROCESS_TRACKING = true\nPROCESS_TRACKING_EXTENSION = " + module_dir + "\n",
                      {"--system-root=" + root}))
        << cluster.log();
    trackingDir = root + "/run/kelda/processtracking";
    ASSERT_TRUE(cluster.waitForLog("Successfully started process tracking program ")) << cluster.log();
    ASSERT_EQ(startOrder("busy", 60, 1700000060), 1) << cluster.log();
    ASSERT_TRUE(waitSchedd("status step=" + step(60) + " dispatch=1700000060 state=4 ")) << scheddLog();
    ASSERT_TRUE(cluster.waitForLog("has been registered with process tracking module"));
    // The starter and its busy child.
    const std::string started = "Starting. Starter process id = ";
    std::string log = cluster.log();
    const pid_t starter = std::atoi(log.c_str() + log.find(started) + started.size());
    pid_t child = 0;
    ASSERT_TRUE(harness::eventually(
        [&] {
            std::ifstream in("/proc/" + std::to_string(starter) + "/task/" + std::to_string(starter) +
                             "/children");
            return static_cast<bool>(in >> child);
        },
        kWaitMs));
    leftovers = {child};
    auto state = [](pid_t p) {
        std::ifstream in("/proc/" + std::to_string(p) + "/stat");
        std::string line;
        std::getline(in, line);
        size_t close = line.rfind(')');
        return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
    };
    EXPECT_EQ(startd_test::send_tree_job_order(cluster.streamPort, step(60), 95, 1700000060, KIND_SCHEDD), 1);
    EXPECT_TRUE(harness::eventually([&] { return state(child) == 'T'; }, kWaitMs))
        << state(child) << cluster.log();
    EXPECT_NE(state(starter), 'T');
    EXPECT_TRUE(cluster.waitForLog("stop: Suspended Starter " + std::to_string(starter)));
    {
        frame_test::Client c;
        string id = step(60).c_str();
        ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_SCHEDD) && c.begin(96, KIND_SCHEDD, KIND_STARTD) &&
                    c.stream().route(id) && c.send());
        c.endTransmission();
    }
    EXPECT_TRUE(harness::eventually([&] { return state(child) != 'T'; }, kWaitMs))
        << state(child) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("resume: Resumed Starter " + std::to_string(starter)));
    std::ofstream(cluster.comm + "/go." + step(60)) << "go\n";
    EXPECT_TRUE(waitSchedd("status step=" + step(60) + " dispatch=1700000060 state=11 ")) << scheddLog();
}

// A machine whose START expression is false for the step rejects it with its reason and starts no starter.
TEST_F(StartdSteps, StartExpressionFalseRejectsTheStep) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start("", {}, "    START = F\n")) << cluster.log();
    EXPECT_EQ(startOrder("complete", 70, 1700000070), 1);
    EXPECT_TRUE(waitSchedd(
        "status step=" + step(70) +
        " dispatch=1700000070 state=12 messages=1 from=localhost first=localhost: Startd can't eval "
        "START expression or is false."))
        << scheddLog() << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("JOB_START: Step " + step(70) + " \"START\" expression returns FALSE."));
    EXPECT_EQ(cluster.log().find("Starting. Starter process id"), std::string::npos);
}

namespace {

// With CPU_AFFINITY_MODE = LOGICAL and the daemon started on CPUs 0-3 (as under taskset -c 0-3), four
// steps at once each get one CPU of their own, which their tasks inherit; a fifth is rejected for want of
// CPUs; a step of a drained class gives its reservation back; once the four end the next step is bound to
// CPU 0 again.
TEST_F(StartdSteps, LogicalAffinityBindsEachStepsTasksToACpuOfItsOwn) {
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 4) {
        GTEST_SKIP() << "needs four online CPUs";
    }
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(startLogicalOnFourCpus("class closed {\n}\n", "    CLASS = closed(1)\n")) << cluster.log();
    std::set<std::string> seen;
    for (int n = 60; n < 64; ++n) {
        ASSERT_EQ(startOrder("busy", n, 1700000000 + n), 1) << cluster.log();
        pid_t task = busyTask(n);
        ASSERT_GT(task, 0) << cluster.log();
        std::string cpus = cpus_allowed(task);
        EXPECT_TRUE(cpus == "0" || cpus == "1" || cpus == "2" || cpus == "3") << n << ": " << cpus;
        EXPECT_TRUE(seen.insert(cpus).second) << "CPU " << cpus << " given twice";
        EXPECT_TRUE(cluster.waitForLog("CPU affinity set for " + step(n) + ", pid ")) << cluster.log();
    }
    ASSERT_EQ(startOrder("busy", 64, 1700000064), 1);
    EXPECT_TRUE(
        waitSchedd("status step=" + step(64) +
                   " dispatch=1700000064 state=12 messages=1 from=localhost first=localhost: All available "
                   "CPUs on this machine are currently busy. Startd is unable to allocate exclusive CPU "
                   "for this job step."))
        << scheddLog() << cluster.log();

    for (int n = 60; n < 64; ++n) {
        std::ofstream(cluster.comm + "/go." + step(n)) << "\n";
    }
    for (int n = 60; n < 64; ++n) {
        EXPECT_TRUE(waitSchedd("status step=" + step(n) + " dispatch=" + std::to_string(1700000000 + n) +
                               " state=11 "))
            << scheddLog();
    }
    auto cleared = [&] {
        std::string log = cluster.log();
        int n = 0;
        for (size_t at = log.find("CPU affinity cleared for "); at != std::string::npos;
             at = log.find("CPU affinity cleared for ", at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_TRUE(harness::eventually([&] { return cleared() == 4; }, kWaitMs)) << cluster.log();
    // A step of a drained class is refused after its reservation, which it gives back: all four units are
    // free again.
    frame_test::Client c;
    CtlParms parms(0);
    parms.controlCode(CtlParms::CTL_DRAIN_CLASS);
    parms.words().insert(string("closed"));
    Element* e = &parms;
    ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_MASTER) && c.begin(85, KIND_MASTER, KIND_STARTD) &&
                c.stream().route(e) && c.send());
    c.endTransmission();
    ASSERT_TRUE(cluster.waitForLog("Got DRAIN_CLASS command."));
    EXPECT_EQ(
        startd_test::send_start_order(cluster.streamPort, "busy", 65, 1700000065, KIND_SCHEDD, "closed"), 1);
    EXPECT_TRUE(waitSchedd("status step=" + step(65) + " dispatch=1700000065 state=12 ")) << scheddLog();
    EXPECT_TRUE(cluster.waitForLog("CPU reserved for step " + step(65) +
                                   " has been released. Available CPU count is 4 after release."))
        << cluster.log();

    // Every unit is free again: the next step gets CPU 0.
    ASSERT_EQ(startOrder("busy", 66, 1700000066), 1);
    pid_t task = busyTask(66);
    ASSERT_GT(task, 0) << cluster.log();
    EXPECT_EQ(cpus_allowed(task), "0");
    std::ofstream(cluster.comm + "/go." + step(66)) << "\n";
    EXPECT_TRUE(waitSchedd("status step=" + step(66) + " dispatch=1700000066 state=11 ")) << scheddLog();
}

}  // namespace

namespace {

// Steps of a kind this system does not run are rejected before a starter is launched, with the reason
// naming the program's release.
TEST_F(StartdSteps, PvmAndNqsStepsAreRejectedWithTheirCodes) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start()) << cluster.log();
    struct Case {
        int type;
        int n;
        std::string reason;
    } cases[] = {
        {Step::PVM_JOB, 70,
         std::string("The job step is a PVM job. Version ") + NetProcess::releaseNumber() +
             " of Keldane does not support PVM."},
        {Step::NQS_JOB, 71,
         std::string("The job step is an NQS job. Version ") + NetProcess::releaseNumber() +
             " of Keldane for Linux does not support NQS."},
    };
    for (const Case& c : cases) {
        Ref<Job> job = startd_test::make_start_job("complete", c.n, 1700000000 + c.n);
        JobStep::cursor_t cursor = nullptr;
        job->getFirstStep(cursor)->jobType(c.type);
        ASSERT_EQ(startd_test::send_job_start_order(cluster.streamPort, *job), 1) << cluster.log();
        EXPECT_TRUE(waitSchedd("status step=" + step(c.n) + " dispatch=" + std::to_string(1700000000 + c.n) +
                               " state=12 messages=1 from=localhost first=localhost: " + c.reason))
            << scheddLog() << cluster.log();
        EXPECT_TRUE(cluster.waitForLog("The job step " + step(c.n) + " is a"));
        EXPECT_EQ(::access((cluster.comm + "/test_starter." + step(c.n) + ".log").c_str(), F_OK), -1);
    }
}

}  // namespace

namespace {

// Kelda_startd killed outright while two bound steps run, then started again on the same CPUs: the rebuilt
// steps' starters hold their units again (found by their masks), so a new step gets the next free CPU.
TEST_F(StartdSteps, RestartedDaemonFindsItsBoundStartersByTheirMasks) {
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 4) {
        GTEST_SKIP() << "needs four online CPUs";
    }
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(startLogicalOnFourCpus()) << cluster.log();
    for (int n = 80; n < 82; ++n) {
        ASSERT_EQ(startOrder("busy", n, 1700000000 + n), 1) << cluster.log();
        pid_t task = busyTask(n);
        ASSERT_GT(task, 0) << cluster.log();
        EXPECT_EQ(cpus_allowed(task), std::to_string(n - 80));
    }
    cluster.startd.kill();
    {
        OnFirstCpus four(4);
        ASSERT_TRUE(four.ok);
        cluster.startStartd({});
    }
    // The log goes on from the first run: the second start-up is the second listener line.
    ASSERT_TRUE(
        harness::eventually([&] { return Cluster::count(cluster.log(), "(stream listener)") == 2; }, kWaitMs))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("JOB_RECOVERY: Step " + step(81))) << cluster.log();
    ASSERT_EQ(startOrder("busy", 82, 1700000082), 1) << cluster.log();
    pid_t task = busyTask(82);
    ASSERT_GT(task, 0) << cluster.log();
    EXPECT_EQ(cpus_allowed(task), "2") << cluster.log();
    for (int n = 80; n < 83; ++n) {
        std::ofstream(cluster.comm + "/go." + step(n)) << "\n";
    }
    EXPECT_TRUE(waitSchedd("status step=" + step(82) + " dispatch=1700000082 state=11 ")) << scheddLog();
}

}  // namespace

namespace {

// On an x86 node of four cores of two threads (siblings n and n + 4, a fixture tree under --system-root), a
// not_shared parallel step with smt = no runs with the second thread of each core offline; after a
// reconfiguration or a restart of the daemon with the step's threads off, and at the step's end, the node is
// put back as it booted.
TEST_F(StartdSteps, ANotSharedStepWithoutSmtRunsOnTheFirstThreadsAndItsEndRestoresThem) {
    namespace fs = std::filesystem;
    fs::path root = cluster.dir.file("root");
    fs::create_directories(root / "proc");
    std::ofstream(root / "proc/meminfo") << "MemTotal:        2097152 kB\nMemFree:          1048576 kB\n";
    std::ofstream(root / "proc/stat") << "cpu  1 2 3 4\nswap 10 20\n";
    std::ofstream(root / "proc/loadavg") << "0.52 0.40 0.33 1/100 42\n";
    auto online = [&](int c) { return root / ("sys/devices/system/cpu/cpu" + std::to_string(c)) / "online"; };
    for (int c = 0; c < 8; ++c) {
        fs::path cpu = root / ("sys/devices/system/cpu/cpu" + std::to_string(c));
        fs::create_directories(cpu / "topology");
        std::ofstream(cpu / "topology/thread_siblings_list") << c % 4 << "," << c % 4 + 4 << "\n";
        if (c > 0) {
            std::ofstream(online(c)) << "1\n";
        }
    }
    auto states = [&] {
        std::string out;
        for (int c = 1; c < 8; ++c) {
            std::string v;
            std::ifstream(online(c)) >> v;
            out += v;
        }
        return out;
    };
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start("", {"--system-root=" + root.string()})) << cluster.log();
    auto start_smt_off = [&](int n) {
        Ref<Job> job = startd_test::make_start_job("busy", n, 1700000000 + n);
        JobStep::cursor_t cursor = nullptr;
        Step* s = job->getFirstStep(cursor);
        s->jobType(Step::PARALLEL_JOB);
        s->stepVars()->nodeUsage(StepVars::NOT_SHARED);
        s->stepVars()->smtRequest(StepVars::SMT_NO);
        // The order carries the step's machine as the job manager last heard of it, with SMT off: the
        // daemon keeps the states it read from its node.
        Step::MachineStatusList::cursor_t mc = nullptr;
        s->getFirstMachine(mc)->set_smt_original_state(0);
        s->getFirstMachine(mc)->set_smt_state(0);
        ASSERT_EQ(startd_test::send_job_start_order(cluster.streamPort, *job), 1) << cluster.log();
        EXPECT_TRUE(cluster.waitForLog("SMT is not requested for step " + step(n) +
                                       ". SMT original state=SMT_ENABLED, smt_state=SMT_ENABLED."))
            << cluster.log();
        EXPECT_TRUE(waitSchedd("status step=" + step(n) + " dispatch=" + std::to_string(1700000000 + n) +
                               " state=4 "))
            << scheddLog();
        EXPECT_EQ(states(), "1110000");
    };
    // A reconfiguration while the step's threads are off keeps the boot state read at the start: the
    // step's end (which waits for the reconfiguration) switches them back on.
    start_smt_off(89);
    cluster.startd.signal(SIGHUP);
    ASSERT_TRUE(cluster.waitForLog("Rereading configuration files.")) << cluster.log();
    std::ofstream(cluster.comm + "/go." + step(89)) << "\n";
    EXPECT_TRUE(waitSchedd("end step=" + step(89) + " ")) << scheddLog() << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Restore SMT original state for step " + step(89) +
                                   ". SMT original state=SMT_ENABLED, smt_state=SMT_DISABLED."))
        << cluster.log();
    EXPECT_EQ(states(), "1111111");
    start_smt_off(90);
    // Killed outright and started again, the daemon reads the node with the step's threads off: the boot
    // state comes from the step's status file, and the recovery starter (the test starter answers no
    // ping) puts it back.
    cluster.startd.kill();
    ASSERT_TRUE(start("", {"--system-root=" + root.string()})) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("SMT is not requested for step " + step(90) +
                                   ". SMT original state=SMT_ENABLED. SMT state=SMT_DISABLED."))
        << cluster.log();
    EXPECT_TRUE(harness::eventually([&] { return states() == "1111111"; }, kWaitMs)) << cluster.log();
    // However the step ends (the test starter taking over may find no daemon listening yet), the node
    // stays as it booted.
    std::ofstream(cluster.comm + "/go." + step(90)) << "\n";
    EXPECT_TRUE(waitSchedd("end step=" + step(90) + " ")) << scheddLog() << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Restore SMT original state for step " + step(90))) << cluster.log();
    EXPECT_EQ(states(), "1111111");
}

}  // namespace
