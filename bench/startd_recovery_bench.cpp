// Restart recovery of a real Kelda_startd: N one-task steps (KELDA_RECOVERY_STEPS, default "16,64,256")
// sleep under their Kelda_starters; the daemon is killed with SIGKILL and started again. The figure is the
// time from the restarted daemon's first log line until every step is re-attached (its starter answered the
// ping; the later of that and the stream listener), beside the same daemon's first start, with an empty
// execute directory, in the same run (its first log line until its stream listener). Both are read from the
// daemon's own log times. KELDA_RECOVERY_LOG=<file> keeps the restarted daemon's log.
// KELDA_RECOVERY_BEFORE=<directory> names another build's Kelda_startd and Kelda_starter: each count is
// run with those first, then with this build's, and both figures are printed.
//
// A plain program, run as root: it starts a private munged, a private configuration segment, the job
// manager stand-in and the daemon itself.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/startd/startd_cluster.h"

namespace {

using bench::Clock;
using bench::seconds_since;

// The time of a log line ("MM/DD HH:MM:SS.ffffff ..."), in seconds of its day; -1 when it has none.
double line_time(const std::string& line) {
    int month = 0;
    int day = 0;
    int h = 0;
    int m = 0;
    double s = 0;
    if (std::sscanf(line.c_str(), "%d/%d %d:%d:%lf", &month, &day, &h, &m, &s) != 5) {
        return -1;
    }
    return h * 3600.0 + m * 60.0 + s;
}

struct Span {
    double first = -1;  // the first line's time
    double last = -1;   // the time of the last line that ends the span
    int count = 0;      // lines that matched one of the ending texts
};

// From the log text after offset: the first line's time and the time of the last line holding one of
// ends (each counted).
Span span_of(const std::string& log, size_t offset, const std::vector<std::string>& ends) {
    Span out;
    std::istringstream in(log.substr(offset));
    for (std::string line; std::getline(in, line);) {
        double t = line_time(line);
        if (t < 0) {
            continue;
        }
        if (out.first < 0) {
            out.first = t;
        }
        for (const std::string& e : ends) {
            if (line.find(e) != std::string::npos) {
                out.last = t;
                ++out.count;
            }
        }
    }
    return out;
}

bool wait_for(const std::function<bool()>& done, double seconds) {
    auto t0 = Clock::now();
    while (!done()) {
        if (seconds_since(t0) > seconds) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One run with n steps: the empty start and the recovery, in seconds; false when the run failed.
bool run(int n, double& empty, double& recovery, const std::string& startd, const std::string& starter) {
    startd_test::Cluster cluster;
    cluster.debug = "";
    cluster.starter = starter;
    cluster.startdProgram = startd;
    const std::string work = cluster.dir.file("work");
    ::mkdir(work.c_str(), 0777);
    ::chmod(work.c_str(), 0777);
    const std::string script = work + "/sleep.sh";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 600\n";
    ::chmod(script.c_str(), 0755);
    const int schedd_port = harness::free_port(SOCK_STREAM);
    std::string error =
        cluster.writeConfiguration("SCHEDD_STREAM_PORT = " + std::to_string(schedd_port) + "\n");
    startd_test::ScheddStandIn schedd;
    if (!error.empty() || !schedd.start(TEST_SCHEDD, cluster, schedd_port)) {
        std::fprintf(stderr, "startd_recovery_bench: no configuration or job manager: %s\n", error.c_str());
        return false;
    }
    const std::string listener =
        "Listening on port " + std::to_string(cluster.streamPort) + " (stream listener)";
    cluster.startStartd();
    if (!cluster.waitStarted()) {
        std::fprintf(stderr, "startd_recovery_bench: Kelda_startd did not start\n%s", cluster.log().c_str());
        return false;
    }
    Span first = span_of(cluster.log(), 0, {listener});
    empty = first.last - first.first;
    for (int i = 1; i <= n; ++i) {
        Ref<Job> job = startd_test::make_start_job("recover", i, 1700000000 + i);
        startd_test::add_script_task(*job, script, work);
        if (startd_test::send_job_start_order(cluster.streamPort, *job) != 1) {
            std::fprintf(stderr, "startd_recovery_bench: step %d was not accepted\n", i);
            return false;
        }
    }
    auto running = [&] { return startd_test::Cluster::count(schedd.log(), " state=4 ") >= n; };
    if (!wait_for(running, 300)) {
        std::fprintf(stderr, "startd_recovery_bench: not every step ran\n");
        return false;
    }
    cluster.startd.kill();
    const size_t offset = cluster.log().size();
    cluster.startStartd();
    const std::string attached = "answered; the step goes on.";
    bool ok = wait_for(
        [&] {
            Span s = span_of(cluster.log(), offset, {attached});
            return s.count >= n && cluster.log().find(listener, offset) != std::string::npos;
        },
        300);
    Span again = span_of(cluster.log(), offset, {attached, listener});
    // KELDA_RECOVERY_LOG names a file that takes the restarted daemon's log (where its time went).
    if (const char* keep = std::getenv("KELDA_RECOVERY_LOG")) {
        std::ofstream(keep) << cluster.log().substr(offset);
    }
    recovery = again.last - again.first;
    cluster.startd.stop();
    schedd.kill();
    if (!ok) {
        std::fprintf(stderr, "startd_recovery_bench: %d of %d steps re-attached\n", again.count - 1, n);
    }
    return ok;
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "startd_recovery_bench: run as root (the daemon runs its starters as root)\n");
        return 1;
    }
    const char* counts = std::getenv("KELDA_RECOVERY_STEPS");
    std::istringstream list(counts != nullptr ? counts : "16,64,256");
    startd_test::start_suite();
    struct Build {
        const char* name;
        std::string startd;
        std::string starter;
    };
    std::vector<Build> builds;
    if (const char* before = std::getenv("KELDA_RECOVERY_BEFORE")) {
        builds.push_back(
            {"before", std::string(before) + "/Kelda_startd", std::string(before) + "/Kelda_starter"});
    }
    builds.push_back({"this build", KELDA_STARTD, KELDA_STARTER});
    int rc = 0;
    for (std::string item; std::getline(list, item, ',');) {
        const int n = std::atoi(item.c_str());
        for (const Build& b : builds) {
            double empty = 0;
            double recovery = 0;
            if (n < 1 || !run(n, empty, recovery, b.startd, b.starter)) {
                rc = 1;
                continue;
            }
            std::printf(
                "%4d sleeping steps (%s): restart to every step re-attached %.1f ms; start with an empty "
                "execute directory %.1f ms; ratio %.2f\n",
                n, b.name, recovery * 1000, empty * 1000, empty > 0 ? recovery / empty : 0);
            std::fflush(stdout);
        }
    }
    startd_test::stop_suite();
    return rc;
}
