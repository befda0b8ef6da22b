// A private cluster for the job manager's multi-process tests: a temporary directory with the master
// configuration file and a configuration segment of the test's own, free ports for the job manager and
// its managers, the spool and the log, and Kelda_schedd started as a child with the suite's munged. The
// central manager and the resource manager are named "localhost", so a test client that puts that host
// into its credentials speaks as them.
#pragma once

#include <functional>

class NetRecordStream;

#include <dirent.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/frame/config_segment.h"
#include "tests/harness/harness.h"

class Job;

namespace frame_test {
class Client;
}

namespace schedd_test {

// JobStart (3) on an open connection of the central manager: the step with step_id on the one named
// machine; the job manager's answer, -99 when none came.
int job_start(frame_test::Client& c, const std::string& step_id, const std::string& machine);
// The same with the step on the named machines, in their order.
int job_start(frame_test::Client& c, const std::string& step_id, const std::vector<std::string>& machines);
// JobStart for the steps "<host>.<i + 1>.0" (i from 0 to count - 1), step i on machine names[i % size], from
// the connections (this process speaking as the central manager) at once, each taking the next step in
// turn; how many were not answered 1 (a connection that could not be made counts one).
int start_steps(int port, int connections, int count, const std::string& host,
                const std::vector<std::string>& names);

constexpr int kWaitMs = 15000;

// The texts of the files in a directory (a test mail program's messages), one after another.
inline std::string files_text(const std::string& dir) {
    std::string text;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                text += harness::read_file(dir + "/" + e->d_name);
            }
        }
        ::closedir(d);
    }
    return text;
}

// What a direct submission over the job manager's arrival protocol got back: the job number's answer, and
// the two acknowledgements (-1: not received).
struct Submission {
    std::string host;
    int number = -1;
    int a1 = -1;
    int a2 = -1;
};

// GetJobid (30) on a new connection as a command of this process's user: the host text and the number.
bool get_jobid(int port, std::string& host, int& number);
// A job of `steps` steps numbered `number` by `host`, owned by the process's user, with one executable per
// entry of `executables` announced.
Job* make_job(const std::string& host, int number, int steps, int executables);
// JobArrived (34): the job, each executable (the last one broken half-way when break_last is set), the job
// command file flag and file. The job is consumed. after_a2, when given, runs after a second
// acknowledgement 1 (the exported credentials' record); false leaves out the end of transmission.
Submission send_job(int port, Job* job, const std::vector<std::string>& executables, const std::string& jcf,
                    bool break_last = false, const std::function<bool(NetRecordStream&)>& after_a2 = {});

// A child process of the test.
using Process = harness::Child;

class Cluster {
public:
    // The configuration segment's keys are derived from keys_of (a live process's id: this one, or for a
    // second cluster of one test another process that lives as long as the cluster).
    explicit Cluster(pid_t keys_of = ::getpid());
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
    // The job manager's debug categories.
    std::string debug = "D_STEP";
    // Keyword lines of the configuration's machine stanza of localhost.
    std::string localhostMachine;
    Process schedd;
};

}  // namespace schedd_test
