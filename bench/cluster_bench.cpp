// End to end across hosts: one-step jobs of an ordinary user from the first kzsubmit to the last history
// record, on a cluster of 8 hosts (tests/cluster: each host in network namespaces of its own, started by
// kzrctl) with a kzsubmit loop on every host to its own job manager and the steps placed over every host's
// execution daemon, beside a cluster of one host with the same 8 loops to its one job manager, in the same
// run. The figure is the 8 hosts' jobs per second; the rival the one host's.
//
//     cluster_bench          KELDA_BENCH_JOBS (400 in all), KELDA_BENCH_STARTERS (8: steps per host at once)
//
// A plain program run as root where network namespaces can be made (scripts/bench); it prints its figures.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tests/cluster/cluster.h"

namespace {

using bench::Clock;
using bench::env_int;
using bench::seconds_since;

struct Run {
    double submitted = 0;  // seconds until every loop had submitted its jobs
    double total = 0;      // seconds until the last history record
};

// jobs one-step jobs from 8 loops over the hosts of a new cluster; false with the reason on failure.
bool run(int hosts, int jobs, int starters, Run& out) {
    cluster_test::Cluster cluster(hosts);
    for (auto& host : cluster.hosts) {
        host->stanza = "MAX_STARTERS = " + std::to_string(starters) + "\n";
    }
    std::string error = cluster.build();
    if (error.empty()) {
        error = cluster.start();
    }
    if (!error.empty()) {
        std::fprintf(stderr, "cluster_bench: %d hosts: %s\n", hosts, error.c_str());
        return false;
    }
    cluster.userJobs();
    constexpr int kLoops = 8;
    std::vector<std::unique_ptr<harness::Child>> loops;
    Clock::time_point start = Clock::now();
    for (int l = 0; l < kLoops; ++l) {
        loops.push_back(std::make_unique<harness::Child>());
        cluster.spawn(
            static_cast<size_t>(l % hosts), *loops.back(),
            cluster.submitLoop(static_cast<size_t>(l % hosts), jobs / kLoops, 0, "loop" + std::to_string(l)),
            cluster.dir.file("submit" + std::to_string(l)));
    }
    for (auto& loop : loops) {
        if (loop->waitExit(600000) != 0) {
            std::fprintf(stderr, "cluster_bench: a kzsubmit loop failed\n");
            return false;
        }
    }
    out.submitted = seconds_since(start);
    auto ended = [&] {
        size_t n = 0;
        for (size_t i = 0; i < cluster.hosts.size(); ++i) {
            n += cluster.history(i).size();
        }
        return n;
    };
    const size_t all = static_cast<size_t>(jobs / kLoops * kLoops);
    if (!harness::eventually([&] { return ended() >= all; }, 600000, 100)) {
        std::fprintf(stderr, "cluster_bench: %d hosts: only %zu of %zu jobs ended\n", hosts, ended(), all);
        return false;
    }
    out.total = seconds_since(start);
    return true;
}

}  // namespace

int main() {
    const std::string why = cluster_test::Cluster::unavailable();
    if (!why.empty()) {
        std::fprintf(stderr, "cluster_bench: the cluster needs network namespaces: %s.\n", why.c_str());
        return 1;
    }
    const int jobs = env_int("KELDA_BENCH_JOBS", 400) / 8 * 8;
    const int starters = env_int("KELDA_BENCH_STARTERS", 8);
    Run one;
    Run eight;
    if (!run(1, jobs, starters, one) || !run(8, jobs, starters, eight)) {
        return 1;
    }
    const double rate1 = jobs / one.total;
    const double rate8 = jobs / eight.total;
    std::printf(
        "cluster_bench: %d one-step jobs (a shell script as nobody) from 8 kzsubmit loops, %d steps per "
        "host at once\n",
        jobs, starters);
    std::printf("  1 host:  %.1f s to the last history record, %.1f jobs/s (all submitted after %.1f s)\n",
                one.total, rate1, one.submitted);
    std::printf("  8 hosts: %.1f s to the last history record, %.1f jobs/s (all submitted after %.1f s)\n",
                eight.total, rate8, eight.submitted);
    std::printf("  ratio 8 hosts / 1 host: %.2f\n", rate8 / rate1);
    bench::row(bench::text("end to end, kzsubmit to the last history record, %d one-step jobs from 8 loops "
                           "(`cluster_bench`), 8 hosts",
                           jobs),
               bench::text("%.1f jobs per second", rate8), bench::text("1 host: %.1f jobs per second", rate1),
               bench::text("%.2f", rate8 / rate1));
    return 0;
}
