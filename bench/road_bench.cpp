// The whole road on one node: trivial one-step jobs (/bin/true as an ordinary user) submitted by kzsubmit
// loops, from the first kzsubmit to the last history record, beside the same submissions to a cluster
// without an execution daemon (the arrival rate alone) in the same run; and jobs one at a time for the
// completion latency (the end of the task to its history record) and the start latency (kzsubmit to the
// task running), handed to a prestarted starter and, beside it, on a node that starts a starter per step.
// The daemons' CPU per job of the whole road is printed with the rest (and the execution daemon's own,
// without the starters and tasks it reaps), the round trips each daemon made to munged per job and the job
// manager's syncs to the disk per job (the counts their exits log).
//
//     road_bench            KELDA_BENCH_JOBS (1000), KELDA_BENCH_LOOPS (8), KELDA_BENCH_SINGLES (20),
//                           KELDA_BENCH_STARTERS (64: the steps the node runs at once)
//
// A plain program run as root (scripts/bench); it prints its figures.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "tests/road/road_cluster.h"

namespace {

using bench::Clock;
using bench::env_int;
using bench::seconds_since;

const char* kJob =
    "#!/bin/sh\n"
    "#KZ executable = /bin/true\n"
    "#KZ queue\n";

// Submits jobs from loops at once; the seconds it took, or -1 when a submission failed.
double submit_all(road::Cluster& cluster, int jobs, int loops) {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int l = 0; l < loops; ++l) {
        threads.emplace_back([&] {
            std::string why;
            while (next.fetch_add(1) < jobs && !failed) {
                if (cluster.submit("job.cmd", why).empty()) {
                    std::fprintf(stderr, "road_bench: %s\n", why.c_str());
                    failed = true;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return failed ? -1 : seconds_since(start);
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The modification time of a file in seconds (with nanoseconds).
double mtime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

double now_seconds() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The CPU seconds of the cluster's daemons so far, with the programs each has run and reaped (the execution
// daemon's starters and, through them, the tasks).
double daemons_cpu(road::Cluster& cluster) {
    return bench::cpu_seconds(cluster.negotiator.pid(), true) +
           bench::cpu_seconds(cluster.schedd.pid(), true) + bench::cpu_seconds(cluster.startd.pid(), true);
}

// Jobs one at a time: the task writes its output file as it runs; the record's appearance is polled. The
// medians of kzsubmit to the task running and of the task's end to its history record, in seconds; false
// when a job did not go through.
bool one_at_a_time(road::Cluster& cluster, int singles, double& startup, double& completion) {
    const char* kOne =
        "#!/bin/sh\n"
        "#KZ output = one.out\n"
        "#KZ queue\n"
        "date +%s.%N\n";
    cluster.userFile("one.cmd", kOne, 0755);
    std::vector<double> completions;
    std::vector<double> startups;
    std::string why;
    for (int i = 0; i < singles; ++i) {
        size_t before = cluster.history().size();
        double submitted_at = now_seconds();
        if (cluster.submit("one.cmd", why).empty()) {
            std::fprintf(stderr, "road_bench: %s\n", why.c_str());
            return false;
        }
        bool ended = harness::eventually([&] { return cluster.history().size() > before; }, 60000, 2);
        double seen = now_seconds();
        if (!ended) {
            std::fprintf(stderr, "road_bench: a single job did not end\n");
            return false;
        }
        double ran_at = std::atof(harness::read_file(cluster.userPath("one.out")).c_str());
        completions.push_back(seen - mtime(cluster.userPath("one.out")));
        startups.push_back(ran_at - submitted_at);
    }
    startup = median(startups);
    completion = median(completions);
    return true;
}

// A count a daemon kept over its life, from the line its exit logs ("MUNGE round trips: ", "syncs to the
// disk: "); -1 when the log has none (a build that does not count it).
long long logged_count(road::Cluster& cluster, const char* log, const std::string& mark) {
    const std::string text = harness::read_file(cluster.dir.file(std::string("log/") + log));
    size_t at = text.rfind(mark);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + mark.size());
}

long long munge_round_trips(road::Cluster& cluster, const char* log) {
    return logged_count(cluster, log, "MUNGE round trips: ");
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "road_bench: run me as root (the daemons run as root, the jobs as nobody).\n");
        return 1;
    }
    harness::SuiteMunged::start();
    const int jobs = env_int("KELDA_BENCH_JOBS", 1000);
    const int loops = env_int("KELDA_BENCH_LOOPS", 8);
    const int singles = env_int("KELDA_BENCH_SINGLES", 20);
    std::string why;

    // The arrival rate alone: no execution daemon, the jobs wait in the queue.
    double arrival = 0;
    {
        road::Cluster cluster;
        if (!cluster.start(why, false)) {
            std::fprintf(stderr, "road_bench: %s\n", why.c_str());
            return 1;
        }
        cluster.userFile("job.cmd", kJob, 0755);
        double s = submit_all(cluster, jobs, loops);
        if (s < 0) {
            return 1;
        }
        arrival = jobs / s;
    }

    // The whole road: from the first kzsubmit to the last history record.
    road::Cluster cluster;
    cluster.max_starters = env_int("KELDA_BENCH_STARTERS", 64);
    if (!cluster.start(why)) {
        std::fprintf(stderr, "road_bench: %s\n", why.c_str());
        return 1;
    }
    // One job at a time, handed to a prestarted starter (the configuration's default), before the whole road
    // fills the history and the queue; beside it, later, the same on a node that starts a starter for each
    // step (PRESTARTED_STARTERS = 0), as empty.
    double startup = 0;
    double completion = 0;
    if (!one_at_a_time(cluster, singles, startup, completion)) {
        return 1;
    }
    const size_t before_road = cluster.history().size();
    cluster.userFile("job.cmd", kJob, 0755);
    const double cpu_before = daemons_cpu(cluster);
    const double startd_before = bench::cpu_seconds(cluster.startd.pid(), false);
    Clock::time_point start = Clock::now();
    if (submit_all(cluster, jobs, loops) < 0) {
        return 1;
    }
    double submitted = seconds_since(start);
    if (!cluster.waitHistory(before_road + static_cast<size_t>(jobs), 600000)) {
        std::fprintf(stderr, "road_bench: only %zu of %d jobs ended\n%s",
                     cluster.history().size() - before_road, jobs, cluster.logs().c_str());
        return 1;
    }
    double total = seconds_since(start);
    const double cpu_per_job = (daemons_cpu(cluster) - cpu_before) / jobs;
    const double startd_per_job = (bench::cpu_seconds(cluster.startd.pid(), false) - startd_before) / jobs;

    cluster.stop();
    // Over the cluster's whole life (its start, the single jobs and the road), per job it ran.
    const double ran = static_cast<double>(jobs + singles);
    const long long munge_schedd = munge_round_trips(cluster, "ScheddLog");
    const long long munge_startd = munge_round_trips(cluster, "StartdLog");
    const long long munge_negotiator = munge_round_trips(cluster, "NegotiatorLog");
    const long long syncs_schedd = logged_count(cluster, "ScheddLog", "syncs to the disk: ");
    double fresh_startup = 0;
    double fresh_completion = 0;
    {
        road::Cluster fresh;
        fresh.max_starters = cluster.max_starters;
        fresh.prestarted_starters = 0;
        if (!fresh.start(why)) {
            std::fprintf(stderr, "road_bench: %s\n", why.c_str());
            return 1;
        }
        if (!one_at_a_time(fresh, singles, fresh_startup, fresh_completion)) {
            return 1;
        }
    }

    std::printf(
        "road_bench: %d one-step jobs (/bin/true as nobody) from %d kzsubmit loops, at most %d at once\n",
        jobs, loops, cluster.max_starters);
    std::printf(
        "  whole road, first kzsubmit to last history record: %.1f s, %.1f jobs/s (all submitted after %.1f "
        "s)\n",
        total, jobs / total, submitted);
    std::printf("  arrival alone (no execution daemon), same loops:   %.1f jobs/s\n", arrival);
    std::printf("  ratio whole road / arrival: %.2f\n", (jobs / total) / arrival);
    std::printf("  CPU of the daemons per job (their reaped starters and tasks included): %.1f ms\n",
                cpu_per_job * 1000);
    std::printf("  CPU of the execution daemon alone per job (without its starters and tasks): %.1f ms\n",
                startd_per_job * 1000);
    std::printf(
        "  one job at a time (%d): kzsubmit to the task running %.0f ms (median), "
        "the task's end to its history record %.0f ms (median)\n",
        singles, startup * 1000, completion * 1000);
    std::printf(
        "  the same without prestarted starters (a starter started per step): %.0f ms to the task running, "
        "%.0f ms to the record; ratio prestarted / started per step, to the task running: %.2f\n",
        fresh_startup * 1000, fresh_completion * 1000, fresh_startup > 0 ? startup / fresh_startup : 0);
    std::printf(
        "  munged round trips per job (credentials made and decoded, over the cluster's life): job manager "
        "%.2f, execution daemon %.2f, negotiator %.2f\n",
        munge_schedd / ran, munge_startd / ran, munge_negotiator / ran);
    std::printf(
        "  the job manager's syncs to the disk per job (its job queue, spool files and history): %.2f\n",
        syncs_schedd / ran);
    bench::row("road: jobs per second, first kzsubmit to last history record",
               bench::text("%.1f", jobs / total), bench::text("arrival alone %.1f", arrival),
               bench::text("%.2f", (jobs / total) / arrival));
    bench::row("road: munged round trips per job, job manager / execution daemon",
               bench::text("%.2f / %.2f", munge_schedd / ran, munge_startd / ran),
               bench::text("negotiator %.2f", munge_negotiator / ran), "aim: at most 2 each");
    bench::row("road: one job, kzsubmit to the task running (median, ms), prestarted starter",
               bench::text("%.0f", startup * 1000),
               bench::text("a starter started per step %.0f", fresh_startup * 1000),
               bench::text("%.2f", fresh_startup > 0 ? startup / fresh_startup : 0));
    bench::row("road: the job manager's syncs to the disk per job", bench::text("%.2f", syncs_schedd / ran),
               "", "");
    harness::SuiteMunged::stop();
    return 0;
}
