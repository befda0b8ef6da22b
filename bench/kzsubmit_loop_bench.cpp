// kzsubmit against a real Kelda_schedd with the negotiator stand-in listening, as users submit: loops of
// the kzsubmit program, one job command file with one executable each time.
//
// Reports: jobs per second from 8 loops (KELDA_BENCH_LOOPS) over 4,000 jobs (KELDA_BENCH_KZSUBMITS); one
// loop's median and 99th percentile per kzsubmit run; the job manager's CPU time (user and system) per
// job; the start of kzsubmit (its usage message) beside a plain program's (/bin/true); and, as the rival
// in the same run, the raw fsync rate of the spool's disk (every job is durable before kzsubmit hears of
// it).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "tests/harness/harness.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using bench::Clock;
using bench::env_int;
using bench::fsync_rate;
using bench::percentile;
using bench::seconds_since;

// Runs the program with its output thrown away; its exit status.
int run(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const std::string& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The median time of runs of a program.
double median_run_ms(const std::vector<std::string>& words, int runs) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        run(words);
        ms.push_back(seconds_since(t) * 1000);
    }
    return percentile(ms, 0.5);
}

}  // namespace

int main() {
    const int jobs = env_int("KELDA_BENCH_KZSUBMITS", 4000);
    const int loops = env_int("KELDA_BENCH_LOOPS", 8);

    harness::SuiteMunged::start();
    if (harness::SuiteMunged::socket().empty()) {
        std::fprintf(stderr, "kzsubmit_loop_bench: munged did not start\n");
        return 1;
    }
    schedd_test::Cluster cluster;
    cluster.debug = "";
    std::string exe = cluster.dir.file("program.sh");
    std::ofstream(exe) << "#!/bin/sh\necho hello\n";
    ::chmod(exe.c_str(), 0755);
    std::string jcf = cluster.dir.file("job.cmd");
    std::ofstream(jcf) << "#!/bin/sh\n#KZ executable = " << exe << "\n#KZ queue\n";
    const double raw_fsync = fsync_rate(cluster.spool + "/fsync.test");

    schedd_test::Process negotiator;
    negotiator.start(
        {KELDA_NEGOTIATOR, "-f", "--no-config", "--munge-socket=" + harness::SuiteMunged::socket(),
         "--negotiator-port=" + std::to_string(cluster.negotiatorPort),
         "--collector-port=" + std::to_string(cluster.collectorPort), "--log=" + cluster.dir.file("cm.log")},
        cluster.dir.file("cm.out"));
    if (!harness::eventually(
            [&] {
                return harness::read_file(cluster.dir.file("cm.log")).find("Ready:") != std::string::npos;
            },
            15000) ||
        !cluster.writeConfiguration().empty()) {
        std::fprintf(stderr, "kzsubmit_loop_bench: the negotiator or the configuration did not come up\n");
        return 1;
    }
    cluster.startSchedd();
    if (!cluster.waitStarted()) {
        std::fprintf(stderr, "kzsubmit_loop_bench: the job manager did not start:\n%s\n",
                     cluster.log().c_str());
        return 1;
    }
    const std::vector<std::string> kzsubmit = {KZSUBMIT, "--schedd-host=localhost",
                                               "--schedd-port=" + std::to_string(cluster.streamPort),
                                               "--munge-socket=" + harness::SuiteMunged::socket(), jcf};

    // One client alone.
    std::vector<double> alone;
    for (int i = 0; i < 200; ++i) {
        auto t = Clock::now();
        run(kzsubmit);
        alone.push_back(seconds_since(t) * 1000);
    }

    // The loops.
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    const double cpu_before = bench::cpu_seconds(cluster.schedd.pid(), false);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < loops; ++t) {
        threads.emplace_back([&] {
            while (next.fetch_add(1) < jobs) {
                if (run(kzsubmit) != 0) {
                    failed.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const double elapsed = seconds_since(start);
    const double cpu = bench::cpu_seconds(cluster.schedd.pid(), false) - cpu_before;
    const double rate = (jobs - failed.load()) / elapsed;

    const double kzsubmit_start = median_run_ms({KZSUBMIT, "--help"}, 100);
    const double true_start = median_run_ms({"/bin/true"}, 100);

    std::printf(
        "kzsubmit from %d loops: %d jobs in %.2f s: %.0f jobs/s (%d failed); raw fsync rate %.0f per "
        "second; ratio %.2f\n",
        loops, jobs, elapsed, rate, failed.load(), raw_fsync, rate / raw_fsync);
    std::printf("one client alone: median %.1f ms, p99 %.1f ms per kzsubmit\n", percentile(alone, 0.5),
                percentile(alone, 0.99));
    std::printf("job manager CPU: %.2f ms per job (user and system)\n", cpu * 1000 / std::max(1, jobs));
    std::printf("start-up: kzsubmit --help %.2f ms, /bin/true %.2f ms (median of 100)\n", kzsubmit_start,
                true_start);
    bench::row(bench::text("kzsubmit from %d loops, %d jobs", loops, jobs),
               bench::text("%.0f jobs per second", rate),
               bench::text("raw fsync rate: %.0f per second", raw_fsync),
               bench::text("%.2f", rate / raw_fsync));
    bench::row("kzsubmit start-up (its usage message)", bench::text("%.2f ms", kzsubmit_start),
               bench::text("/bin/true: %.2f ms", true_start),
               bench::text("%.1f", kzsubmit_start / true_start));
    cluster.schedd.kill();
    negotiator.kill();
    std::fflush(stdout);
    ::_exit(0);
}
