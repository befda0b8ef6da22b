// Job arrival at a real Kelda_schedd and its recovery at start-up.
//
// Arrival: 8 concurrent submitters send 10,000 one-step jobs in all (each with one executable and its job
// command file) over the arrival protocol; every job is durable (job queue record and spool files synced)
// before its acknowledgement. Reports jobs per second beside the raw fsync rate of the same disk, measured
// in the same run, and their ratio, and the job manager's syncs to the disk per job (the count its exit
// logs). Recovery: a job queue of 100,000 stored jobs (KELDA_BENCH_RECOVERY_JOBS), written in batches through
// JobQueue::storeAll; the time from the start of Kelda_schedd until its listener answers, beside the same
// queue read and decoded in this process without the daemon, the size of the job queue files per job and
// the daemon's resident memory once it serves.
//
// A plain program: it starts a private munged, a private configuration segment and the daemon itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/security/MungeCredential.h"
#include "bench/bench_util.h"
#include "tests/harness/harness.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using bench::Clock;
using bench::env_int;
using bench::fsync_rate;
using bench::rss_kb;
using bench::seconds_since;

long long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

}  // namespace

int main() {
    const int jobs = env_int("KELDA_BENCH_ARRIVALS", 10000);
    const int submitters = env_int("KELDA_BENCH_SUBMITTERS", 8);
    const int stored = env_int("KELDA_BENCH_RECOVERY_JOBS", 100000);

    harness::SuiteMunged::start();
    if (harness::SuiteMunged::socket().empty()) {
        std::fprintf(stderr, "schedd_arrival_bench: munged did not start\n");
        return 1;
    }

    // ---- Arrival (KELDA_BENCH_ARRIVALS=0 measures the recovery alone).
    double raw_fsync = 0;
    if (jobs > 0) {
        schedd_test::Cluster cluster;
        cluster.debug = "";
        std::string exe = cluster.dir.file("program.sh");
        std::ofstream(exe) << "#!/bin/sh\necho hello\n";
        std::string jcf = cluster.dir.file("job.cmd");
        std::ofstream(jcf) << "#KZ queue\n";
        raw_fsync = fsync_rate(cluster.spool + "/fsync.test");
        if (!cluster.writeConfiguration().empty()) {
            std::fprintf(stderr, "schedd_arrival_bench: cannot write the configuration\n");
            return 1;
        }
        cluster.startSchedd();
        if (!cluster.waitStarted()) {
            std::fprintf(stderr, "schedd_arrival_bench: the job manager did not start:\n%s\n",
                         cluster.log().c_str());
            return 1;
        }
        std::atomic<int> next{0};
        std::atomic<int> failed{0};
        auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < submitters; ++t) {
            threads.emplace_back([&] {
                while (next.fetch_add(1) < jobs) {
                    std::string host;
                    int number = -1;
                    if (!schedd_test::get_jobid(cluster.streamPort, host, number) || number < 0) {
                        failed.fetch_add(1);
                        continue;
                    }
                    Job* job = schedd_test::make_job(host, number, 1, 1);
                    schedd_test::Submission s = schedd_test::send_job(cluster.streamPort, job, {exe}, jcf);
                    if (s.a2 != 1) {
                        failed.fetch_add(1);
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        double elapsed = seconds_since(start);
        double rate = (jobs - failed.load()) / elapsed;
        std::printf("arrival: %d jobs from %d submitters in %.2f s: %.0f jobs/s (%d failed)\n", jobs,
                    submitters, elapsed, rate, failed.load());
        std::printf("raw fsync rate of the spool's disk: %.0f per second; ratio jobs/fsync %.2f\n", raw_fsync,
                    rate / raw_fsync);
        bench::row(bench::text("job arrival: %d submitters, %d one-step jobs", submitters, jobs),
                   bench::text("%.0f jobs per second", rate),
                   bench::text("raw fsync rate of the disk: %.0f per second", raw_fsync),
                   bench::text("%.2f", rate / raw_fsync));
        // The job manager's own count of its syncs, from the line its shutdown logs.
        cluster.schedd.stop();
        const std::string log = cluster.log();
        const std::string mark = "syncs to the disk: ";
        const size_t at = log.rfind(mark);
        if (at != std::string::npos) {
            const double syncs = std::atof(log.c_str() + at + mark.size());
            std::printf("arrival: the job manager's syncs to the disk per job: %.2f\n", syncs / jobs);
            bench::row("job arrival: the job manager's syncs to the disk per job",
                       bench::text("%.2f", syncs / jobs), "", "");
        }
    }

    // ---- Recovery.
    {
        schedd_test::Cluster cluster;
        cluster.debug = "";
        auto fill_start = Clock::now();
        {
            // Written through the job manager's own queue code, in batches that each end with one sync
            // (a sync per job would make a queue of a million jobs take hours).
            JobQueue q((cluster.spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                       JobQueue::JOB_QUEUE);
            constexpr int kBatch = 10000;
            for (int first = 1; first <= stored; first += kBatch) {
                std::vector<Job*> batch;
                for (int i = first; i < first + kBatch && i <= stored; ++i) {
                    Job* job = schedd_test::make_job("benchhost", i, 1, 1);
                    job->get_ref("bench");
                    batch.push_back(job);
                }
                if (q.storeAll(batch, 1) != 0) {
                    std::fprintf(stderr, "schedd_arrival_bench: the job queue cannot be filled: %s\n",
                                 std::strerror(errno));
                    return 1;
                }
                for (Job* job : batch) {
                    job->rel_ref("bench");
                }
            }
        }
        std::fprintf(stderr, "(filled %d stored jobs in %.1f s)\n", stored, seconds_since(fill_start));
        // The rival: the same job queue read and decoded in this process, without the daemon.
        double scan = 0;
        {
            auto scan_start = Clock::now();
            JobQueue q((cluster.spool + "/job_queue").c_str(), O_RDONLY, 0, nullptr, JobQueue::JOB_QUEUE);
            int read = 0;
            for (Job* job : q.scan()) {
                ++read;
                delete job;
            }
            scan = seconds_since(scan_start);
            if (read != stored) {
                std::fprintf(stderr, "the scan read %d of %d stored jobs\n", read, stored);
            }
        }
        long long bytes =
            file_size(cluster.spool + "/job_queue.pag") + file_size(cluster.spool + "/job_queue.dir");
        if (!cluster.writeConfiguration().empty()) {
            return 1;
        }
        auto start = Clock::now();
        cluster.startSchedd();
        // A large queue takes longer than the harness's usual wait for the start-up lines.
        constexpr int kStartMs = 1800000;
        bool up = cluster.waitForLog("KELDA_SCHEDD STARTING UP", kStartMs) &&
                  cluster.waitForLog("Listening on port " + std::to_string(cluster.streamPort), kStartMs) &&
                  harness::eventually(
                      [&] {
                          std::string host;
                          int number = -1;
                          return schedd_test::get_jobid(cluster.streamPort, host, number);
                      },
                      600000, 5);
        double elapsed = seconds_since(start);
        long long rss = rss_kb(cluster.schedd.pid());
        std::printf("recovery: the job manager's resident memory %.0f MB, %.0f bytes per stored job\n",
                    rss / 1024.0, rss * 1024.0 / stored);
        std::printf(
            "recovery: %d stored jobs back in memory and serving in %.2f s%s; job queue files %lld bytes, "
            "%.0f bytes per job\n",
            stored, elapsed, up ? "" : " (NOT STARTED)", bytes, static_cast<double>(bytes) / stored);
        std::printf(
            "recovery: the same job queue read and decoded without the daemon in %.2f s; ratio %.2f\n", scan,
            elapsed / scan);
        bench::row(bench::text("job manager start-up with %d stored jobs", stored),
                   up ? bench::text("%.2f s until it serves", elapsed) : std::string("not started"),
                   bench::text("the job queue read and decoded alone: %.2f s", scan),
                   up ? bench::text("%.2f", elapsed / scan) : std::string());
        cluster.schedd.kill();
    }
    // The private munged and its directory go with the bench.
    harness::SuiteMunged::stop();
    std::fflush(stdout);
    ::_exit(0);
}
