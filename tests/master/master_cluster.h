// A private node for the master's multi-process tests: a temporary directory with the master configuration
// file and a configuration segment of the test's own, free ports for the master and the daemons it starts,
// the log, spool and communication directories, and a mail directory that the test mail program fills. The
// node is this host (its machine stanza is named by gethostname); the job manager is the real Kelda_schedd,
// the execution daemon the stand-in tests/peers/test_startd.
//
// Masters started in the background leave their first process; the fixture makes the test process the
// subreaper of its descendants, and kills at the end every master and daemon that the logs name, then
// every process left that runs with the node's master configuration file.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "tests/frame/config_segment.h"
#include "tests/harness/harness.h"

namespace master_test {

// The longest wait for a daemon's start, answer or end: a bound, not a delay (the waits return as soon as
// the thing happens), generous for sanitizer builds on a loaded machine, where a daemon's end includes its
// leak check.
constexpr int kWaitMs = 60000;

using harness::Outcome;
using harness::run;

class Node {
public:
    Node();
    ~Node();

    // The configuration text (the settings below); extra goes to the top level, machine_extra into this
    // host's machine stanza.
    std::string configuration() const;
    // Writes it into the segment; empty, or the error.
    std::string write();

    // Starts Kelda_master as a child of the test; with foreground, "-f" comes first.
    void startMaster(const std::vector<std::string>& options = {}, bool foreground = true);
    // Waits for the master's start line (its listeners run) and answers its pid (-1: none in time).
    int waitMaster();
    // The pids the master's log gives for the daemon name ("Kelda_schedd"), in order; the last one.
    std::vector<int> daemonPids(const std::string& name) const;
    int daemonPid(const std::string& name) const;
    // Waits until the master's log names count pids of the daemon; the last one, or -1.
    int waitDaemon(const std::string& name, size_t count);
    // Waits until pid has ended (and reaps it when it is the test's child).
    bool waitGone(int pid, int timeout_ms = kWaitMs);

    std::string masterLog() const { return harness::read_file(masterLogFile); }
    std::string log(const std::string& path) const { return harness::read_file(path); }
    bool waitForLog(const std::string& path, const std::string& text, int timeout_ms = kWaitMs) const;
    int count(const std::string& path, const std::string& text) const;
    // The mails the test mail program stored, oldest first.
    std::vector<std::string> mails() const;

    // Ends everything this node started.
    void stopAll();

    harness::TempDir dir{"kelda-master", 0755};
    std::unique_ptr<frame_test::ConfigSegment> segment;
    std::string host;
    std::string masterLogFile, scheddLogFile, startdLogFile, mailDir, comm, spool;
    int masterPort = 0, masterDgramPort = 0, scheddPort = 0, scheddStatusPort = 0, startdPort = 0,
        startdDgramPort = 0, negotiatorPort = 0, collectorPort = 0, resmgrPort = 0;
    // Settings of the configuration.
    bool schedd = true;
    bool startd = true;
    int restartsPerHour = 12;
    int lines = 5;
    std::string admins = "root";
    std::string centralManagers = "localhost";
    std::string resourceManagers = "localhost";
    std::string startdCoreDir;
    std::string starter = "/bin/true";
    std::string masterDebug = "D_SCHEDULER";
    std::string extra;
    std::string machineExtra;
    // The master process the test started (the first process of a background start).
    pid_t master = -1;
};

// Runs fn in a child process of the test (which may leave namespaces or change its mounts without touching
// the test's own) and answers the text fn returned, or why it could not run.
std::string in_child(const std::function<std::string()>& fn);
// in_child with an IPC namespace of the child's own: what removes every configuration segment of the
// machine (a configurator's -d, or its -u without a running master) removes only those the child made,
// never another test's.
std::string in_ipc_namespace(const std::function<std::string()>& fn);

// The fixture of the master's tests: a private munged for the suite (its socket given to every program
// through KELDA_MUNGE_SOCKET) and a node for each test; the tests need root.
class NodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override;
    // Starts the master in the foreground and waits for its start line; its pid.
    int startNode(const std::vector<std::string>& options = {});
    // The same, then waits until the job manager and the execution daemon it runs (by the node's settings)
    // listen; the pids, and ok when everything that should start did.
    struct Started {
        int master = -1;
        int schedd = -1;
        int startd = -1;
        bool ok = false;
    };
    Started startWithDaemons(const std::vector<std::string>& options = {});
    // Waits for pid, the test's child, to exit; its exit code, or -2 when it did not end in time.
    int waitExit(pid_t pid);

    Node node;
};

}  // namespace master_test
