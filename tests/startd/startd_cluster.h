// A private cluster for the execution daemon's multi-process tests: a temporary directory with the master
// configuration file and a configuration segment of the test's own, free ports for the execution daemon
// and its managers, the log, execute and communication directories, and Kelda_startd started as the master
// starts it ("-f", "-c" and the communication directory) with the suite's munged. The daemon's own host,
// the central manager and the resource manager are all named "localhost", so a test client that puts that
// host into its credentials speaks as any of them (and as the local master).
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Job.h"
#include "tests/frame/config_segment.h"
#include "tests/harness/harness.h"

namespace startd_test {

constexpr int kWaitMs = 15000;

using Child = harness::Child;

class Cluster {
public:
    Cluster();
    ~Cluster();

    // The configuration text; extra is appended to the top level, machine_extra inside the daemon's
    // machine stanza.
    std::string configuration(const std::string& extra = "", const std::string& machine_extra = "") const;
    // Writes the configuration into the segment; empty, or the error.
    std::string writeConfiguration(const std::string& extra = "", const std::string& machine_extra = "");
    // Starts Kelda_startd (after writeConfiguration).
    void startStartd(const std::vector<std::string>& extra_options = {});
    // Starts the negotiator stand-in as the collector and the resource manager stand-in; each waits until
    // it serves.
    bool startCollector();
    bool startResourceManager();
    bool startMaster();

    std::string log() const;
    std::string collectorLog() const { return harness::read_file(dir.file("cm.log")); }
    std::string resourceManagerLog() const { return harness::read_file(dir.file("rm.log")); }
    std::string masterLog() const { return harness::read_file(dir.file("master.log")); }
    std::string output() const { return harness::read_file(dir.file("startd.out")); }
    static int count(const std::string& text, const std::string& part);
    bool waitForLog(const std::string& text, int timeout_ms = kWaitMs) const;
    // Waits for the banner and the stream listener.
    bool waitStarted() const;
    // The execution daemon's Unix-domain sockets.
    std::string unixStream() const { return comm + "/startd_unix_stream"; }
    std::string unixDgram() const { return comm + "/startd_unix_dgram"; }

    harness::TempDir dir{"kelda-startd", 0755};
    std::unique_ptr<frame_test::ConfigSegment> segment;
    std::string logFile;
    std::string execute;
    std::string comm;
    std::string mail;
    int streamPort = 0;
    int dgramPort = 0;
    int negotiatorPort = 0;
    int collectorPort = 0;
    int resourceManagerPort = 0;
    int masterPort = 0;
    std::string debug = "D_STEP D_SCHEDULER";
    std::string centralManager = "localhost";
    // KELDA_ADMIN.
    std::string admins = "root";
    std::string starter = "/bin/true";
    // The execution daemon's program (a benchmark sets an older build's beside this one's).
    std::string startdProgram = KELDA_STARTD;
    Child startd;
    Child collector;
    Child resourceManager;
    Child master;
};

// A suite's set-up and tear-down: the suite's munged, its socket in the environment (the daemon's starters
// inherit it, so a starter reaches the same munged), this process as localhost, the model's allocators.
void start_suite();
void stop_suite();

// The fixture of a test against a real execution daemon: the suite's munged, the test's own cluster and a
// free port for its job manager stand-in. Skipped unless the test runs as root (the daemon runs its
// starters as root): a test's own SetUp calls this one first and returns when IsSkipped().
class RootTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_suite(); }
    static void TearDownTestSuite() { stop_suite(); }
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the execution daemon runs its starters as root: run as root";
        }
        scheddPort = harness::free_port(SOCK_STREAM);
    }

    Cluster cluster;
    int scheddPort = 0;
};

// A start order (JobStart, 3) for step <n>.0 of job localhost.<n>, named mode (the test starter's
// behaviour), owned by nobody, as the job manager on localhost, to the execution daemon at stream_port:
// the daemon's answer, or -100 when none came.
// kind is the daemon kind the order comes as.
// class_name is the step's job class (none when empty).
int send_start_order(int stream_port, const std::string& mode, int n, long long dispatch_time,
                     int kind = 2 /* KIND_SCHEDD */, const std::string& class_name = "");

// The job of those start orders, for a test that gives it more (a task, checkpoint settings) before it
// sends it with send_job_start_order.
Ref<Job> make_start_job(const std::string& mode, int n, long long dispatch_time);
int send_job_start_order(int stream_port, Job& job, int kind = 2 /* KIND_SCHEDD */);

// The same start order as tree message 103 (a communique of one destination, localhost, with the order as
// its payload), sent as the daemon kind given: the daemon's answer (1 taken), or -100 when none came.
int send_tree_start_order(int stream_port, const std::string& mode, int n, long long dispatch_time, int kind);
// The same with the step's further machines after localhost in the destination list: the daemon's children
// in the step's tree.
int send_tree_start_order(int stream_port, const std::string& mode, int n, long long dispatch_time, int kind,
                          const std::vector<std::string>& children);

// A start order down the tree for the first step of job (made with make_start_job and given more).
int send_tree_job_start_order(int stream_port, Job& job, int kind = 2 /* KIND_SCHEDD */,
                              const std::vector<std::string>& children = {});

// A job order (the tree message 103 with a HierJobCmd payload: the step id, the order code, the dispatch
// time) for a step of this node, as the daemon kind given: the daemon's answer (1 taken), or -100.
// A master-port tree message (the job manager's, once a parallel step's machines all run it) for step_id,
// sent as the daemon kind given: the daemon's answer, or -100.
int send_tree_master_port(int stream_port, const std::string& step_id, int port, const std::string& host,
                          int kind = 2 /* KIND_SCHEDD */);
// preempt is the preempt flag of a preempt order (95): 1 releases the step's adapter windows.
int send_tree_job_order(int stream_port, const std::string& step_id, int command, long long dispatch_time,
                        int kind, int preempt = 0);

// NetworkTableCmd (212) with table (class 0, number 0 on network 7) of step_id holding one row per task
// instance given (adapter 3, window 4 + its index), as the daemon kind given from the current host (see
// MungeCredential::setLocalHost): the acknowledgement, or -100 when none came (none is waited for unless
// wait).
int send_network_table(int stream_port, const std::string& step_id, const std::vector<int>& task_instances,
                       int kind, bool wait = true);

// The job manager stand-in (tests/peers/test_schedd, at program) on port, as localhost, logging into the
// cluster's schedd.log.
class ScheddStandIn {
public:
    // Starts it (with the further options given) and waits until it listens.
    bool start(const std::string& program, const Cluster& cluster, int port,
               const std::vector<std::string>& options = {});
    std::string log() const;
    bool wait(const std::string& text, int timeout_ms = kWaitMs) const;
    void kill() { child.kill(); }

    Child child;
    std::string logFile;
};

// The mails the test mailer kept in dir (its "mail-*" files), one after another.
std::string mails(const std::string& dir);

// Gives the first step of job a master task that runs script, in initial_dir.
void add_script_task(Job& job, const std::string& script, const std::string& initial_dir);

// The system files of a node for --system-root, under root (made): /proc/meminfo, /proc/stat and
// /proc/loadavg of a quiet machine with 2 GB of memory.
inline void make_proc_root(const std::string& root) {
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/proc").c_str(), 0755);
    std::ofstream(root + "/proc/meminfo") << "MemTotal:        2097152 kB\nMemFree:          1048576 kB\n";
    std::ofstream(root + "/proc/stat") << "cpu  1 2 3 4\nswap 10 20\n";
    std::ofstream(root + "/proc/loadavg") << "0.52 0.40 0.33 1/100 42\n";
}

}  // namespace startd_test
