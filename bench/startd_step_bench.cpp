// Start latency of one step at a real Kelda_startd: from the start order (JobStart, 3, sent as the job
// manager) to the step's starter running with its job (the test starter makes a file once it has fetched
// the job), and completion latency: from that file to the job manager stand-in logging the final status.
// Beside it, in the same run, the rival: a bare fork and exec of the same starter program until it runs
// (it makes the same file at once with an unknown step, then ends). Median and 90th percentile of
// KELDA_STEPS (default 50) steps, one at a time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/startd/startd_cluster.h"

extern char** environ;

namespace {

using bench::Clock;
using bench::seconds_since;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Waits for the file, polling every 100 µs: the seconds waited, or -1 after 10 s.
double wait_file(const std::string& path, Clock::time_point since) {
    while (!exists(path)) {
        if (seconds_since(since) > 10) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return seconds_since(since);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
    const int steps = bench::env_int("KELDA_STEPS", 50);
    harness::SuiteMunged::start();
    MungeCredential::setLocalHost("localhost");
    register_model_allocators();
    ::setenv("KELDA_MUNGE_SOCKET", harness::SuiteMunged::socket().c_str(), 1);
    startd_test::Cluster cluster;
    cluster.debug = "";
    cluster.starter = TEST_STARTER;
    int schedd_port = harness::free_port(SOCK_STREAM);
    std::string error =
        cluster.writeConfiguration("SCHEDD_STREAM_PORT = " + std::to_string(schedd_port) + "\n");
    harness::Child schedd;
    schedd.start({TEST_SCHEDD, "-f", "--no-config", "--machine=localhost",
                  "--munge-socket=" + harness::SuiteMunged::socket(),
                  "--stream-port=" + std::to_string(schedd_port), "--log=" + cluster.dir.file("schedd.log")},
                 cluster.dir.file("schedd.out"));
    cluster.startStartd();
    if (!error.empty() || !cluster.waitStarted()) {
        std::fprintf(stderr, "startd_step_bench: Kelda_startd did not start: %s\n%s", error.c_str(),
                     cluster.log().c_str());
        return 1;
    }
    std::vector<double> start_latency;
    std::vector<double> completion_latency;
    for (int n = 1; n <= steps; ++n) {
        std::string id = "localhost." + std::to_string(n) + ".0";
        auto t0 = Clock::now();
        if (startd_test::send_start_order(cluster.streamPort, "latency", n, 1700000000 + n) != 1) {
            std::fprintf(stderr, "startd_step_bench: step %d was not accepted\n%s", n, cluster.log().c_str());
            return 1;
        }
        double s = wait_file(cluster.comm + "/running." + id, t0);
        auto t1 = Clock::now();
        std::string done = "status step=" + id + " dispatch=" + std::to_string(1700000000 + n) + " state=11 ";
        while (harness::read_file(cluster.dir.file("schedd.log")).find(done) == std::string::npos &&
               seconds_since(t1) < 10) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        start_latency.push_back(s);
        completion_latency.push_back(seconds_since(t1));
    }
    // The rival: the same program forked and executed directly.
    std::vector<double> spawn_latency;
    for (int n = 1; n <= steps; ++n) {
        std::string id = "rival." + std::to_string(n);
        std::vector<std::string> words = {"Kelda_starter", "-p", "211", "-s", id, "-c", cluster.comm};
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        auto t0 = Clock::now();
        pid_t pid = -1;
        if (posix_spawn(&pid, TEST_STARTER, nullptr, nullptr, argv.data(), environ) != 0) {
            return 1;
        }
        // The stand-in asks the daemon for its job (refused: no such step) and ends; its end is the rival's
        // "running with its answer".
        ::waitpid(pid, nullptr, 0);
        spawn_latency.push_back(seconds_since(t0));
    }
    double s50 = percentile(start_latency, 0.5) * 1000;
    double r50 = percentile(spawn_latency, 0.5) * 1000;
    std::printf(
        "start latency (start order to the starter running with its job), %d steps: median %.2f ms, "
        "p90 %.2f ms\n",
        steps, s50, percentile(start_latency, 0.9) * 1000);
    std::printf(
        "rival: the starter forked and run directly until it has the daemon's answer: median %.2f ms "
        "(ratio %.1f)\n",
        r50, r50 > 0 ? s50 / r50 : 0);
    std::printf(
        "completion latency (starter running to the final status at the job manager): median %.2f ms, "
        "p90 %.2f ms\n",
        percentile(completion_latency, 0.5) * 1000, percentile(completion_latency, 0.9) * 1000);
    schedd.kill();
    harness::SuiteMunged::stop();
    return 0;
}
