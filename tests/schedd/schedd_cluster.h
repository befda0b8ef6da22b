// A private cluster for the job manager's multi-process tests: a temporary directory with the master
// configuration file and a configuration segment of the test's own, free ports for the job manager and
// its managers, the spool and the log, and Kelda_schedd started as a child with the suite's munged. The
// central manager and the resource manager are named "localhost", so a test client that puts that host
// into its credentials speaks as them.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/frame/config_segment.h"
#include "tests/harness/harness.h"

namespace schedd_test {

constexpr int kWaitMs = 15000;

class Process {
public:
    Process() = default;
    ~Process() { kill(); }
    void start(const std::vector<std::string>& words, const std::string& output);
    bool alive();
    // Waits for the exit; the wait status, or -1 when it did not end in time.
    int waitExit(int timeout_ms = kWaitMs);
    void signal(int sig);
    void kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

class Cluster {
public:
    Cluster();
    ~Cluster();

    // The configuration text; extra is appended to the top level.
    std::string configuration(const std::string& extra = "") const;
    // Writes the configuration into the segment; empty, or the error.
    std::string writeConfiguration(const std::string& extra = "");
    // Starts Kelda_schedd (after writeConfiguration).
    void startSchedd(const std::vector<std::string>& extra_options = {});
    // The log file text and the number of times text occurs in it.
    std::string log() const;
    int occurrences(const std::string& text) const;
    bool waitForLog(const std::string& text, int timeout_ms = kWaitMs) const;
    // Waits for the start banner and both listeners.
    bool waitStarted() const;

    harness::TempDir dir{"kelda-schedd", 0755};
    std::unique_ptr<frame_test::ConfigSegment> segment;
    std::string spool;
    std::string logFile;
    int streamPort = 0;
    int statusPort = 0;
    int negotiatorPort = 0;
    int collectorPort = 0;
    int resourceManagerPort = 0;
    Process schedd;
};

}  // namespace schedd_test
