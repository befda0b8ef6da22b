// Dispatch at a real Kelda_schedd: 10,000 idle one-node steps (stored in the job queue before the job
// manager starts) are started by JobStart orders from the central manager (this program, on 8 connections at
// once), each on one of 64 test execution daemons (tests/peers/test_startd, each on a loopback address of its
// own); the time from the first JobStart to the last start order received down the tree gives the starts
// per second. The job queue writes per start come from the job manager's job queue traces. Beside them, the
// raw fsync rate of the same disk in the same run (each start is durable, Pending in the job queue, before
// its JobStart is answered).
//
// Status intake: with KELDA_BENCH_REPORTS=2,4,11 every execution daemon reports those machine statuses (63)
// for each step it is given (starting, running, completed), and the run goes on until every step has
// completed: the reports per second from the first JobStart to the last completion, and the job queue
// writes per step over the whole run (its start, its reports and its end).
//
// A plain program: it starts a private munged, a private configuration segment and the daemons itself.
// KELDA_BENCH_STEPS, KELDA_BENCH_STARTDS and KELDA_BENCH_CONNECTIONS change the sizes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/startd_fleet.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/harness.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using bench::Clock;
using bench::env_int;
using bench::fsync_rate;
using bench::seconds_since;

int occurrences(const std::string& all, const std::string& text) {
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

int main() {
    const int steps = env_int("KELDA_BENCH_STEPS", 10000);
    const int startds = env_int("KELDA_BENCH_STARTDS", 64);
    const int connections = env_int("KELDA_BENCH_CONNECTIONS", 8);
    const std::string reports =
        std::getenv("KELDA_BENCH_REPORTS") != nullptr ? std::getenv("KELDA_BENCH_REPORTS") : "";
    const int reports_per_step = reports.empty() ? 0 : 1 + occurrences(reports, ",");

    harness::SuiteMunged::start();
    if (harness::SuiteMunged::socket().empty()) {
        std::fprintf(stderr, "schedd_dispatch_bench: munged did not start\n");
        return 1;
    }
    schedd_test::Cluster cluster;
    cluster.debug = env_int("KELDA_BENCH_TRACE", 0) != 0 ? "D_JOBQUEUE D_STEP D_HIERARCHICAL D_LOCKING"
                    : std::getenv("KELDA_BENCH_DEBUG") != nullptr ? std::getenv("KELDA_BENCH_DEBUG")
                                                                  : "D_JOBQUEUE";
    // KELDA_BENCH_SPOOL puts the spool on another file system (a directory made there for this run).
    if (!bench::spool_elsewhere(cluster.spool, "schedd_dispatch_bench")) {
        return 1;
    }
    double raw_fsync = fsync_rate(cluster.spool + "/fsync.test");

    // The stored jobs: one idle step each.
    {
        JobQueue q((cluster.spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                   JobQueue::JOB_QUEUE);
        for (int i = 1; i <= steps; ++i) {
            Job* job = schedd_test::make_job("benchhost", i, 1, 0);
            job->get_ref("bench");
            q.store(*job, 1);
            job->rel_ref("bench");
        }
    }
    std::vector<std::string> names;
    std::vector<int> ports;
    std::string machines;
    for (int i = 0; i < startds; ++i) {
        names.push_back("127.0." + std::to_string((2 + i) / 256) + "." + std::to_string((2 + i) % 256));
        ports.push_back(harness::free_port(SOCK_STREAM));
        machines += "machine " + names.back() +
                    " {\n    STARTD_STREAM_PORT = " + std::to_string(ports.back()) + "\n}\n";
    }
    if (!cluster.writeConfiguration(machines).empty()) {
        std::fprintf(stderr, "schedd_dispatch_bench: cannot write the configuration\n");
        return 1;
    }
    cluster.startSchedd();
    if (!cluster.waitStarted()) {
        std::fprintf(stderr, "schedd_dispatch_bench: the job manager did not start:\n%s\n",
                     cluster.log().c_str());
        return 1;
    }
    bench::StartdFleet fleet;
    std::vector<std::string> options;
    if (!reports.empty()) {
        options.push_back("--report=" + reports);
    }
    if (!fleet.start("schedd_dispatch_bench", TEST_STARTD, cluster, names, options)) {
        return 1;
    }
    const std::vector<std::string>& logs = fleet.logs;
    int writes_before = occurrences(cluster.log(), "Writing to job Q");

    MungeCredential::setLocalHost("localhost");
    auto start = Clock::now();
    const int refused = schedd_test::start_steps(cluster.streamPort, connections, steps, "benchhost", names);
    double answered = seconds_since(start);
    int received = 0;
    bool all = harness::eventually(
        [&] {
            received = 0;
            for (const std::string& log : logs) {
                received += occurrences(harness::read_file(log), "TEST_STARTD: start order step=");
            }
            return received >= steps - refused;
        },
        600000, 20);
    double elapsed = seconds_since(start);
    int writes = occurrences(cluster.log(), "Writing to job Q") - writes_before;
    double rate = received / elapsed;
    std::printf(
        "dispatch: %d steps over %d execution daemons from %d connections: all JobStarts answered in %.2f s, "
        "%d start orders received in %.2f s%s: %.0f starts/s (%d refused)\n",
        steps, startds, connections, answered, received, elapsed, all ? "" : " (NOT ALL)", rate, refused);
    std::printf(
        "job queue writes per start: %.2f; raw fsync rate of the spool's disk: %.0f per second; ratio "
        "starts/fsync %.2f\n",
        received > 0 ? static_cast<double>(writes) / received : 0.0, raw_fsync, rate / raw_fsync);
    if (reports_per_step > 0) {
        int completed = 0;
        bool ended = harness::eventually(
            [&] {
                // A step that ended and left the job manager with its job.
                completed = occurrences(cluster.log(), "ScheddStep deleted.");
                return completed >= steps - refused;
            },
            600000, 50);
        double intake = seconds_since(start);
        int all_writes = occurrences(cluster.log(), "Writing to job Q") - writes_before;
        double report_rate = static_cast<double>(completed) * reports_per_step / intake;
        std::printf(
            "status intake: %d steps completed%s after %d reports each (%s) in %.2f s from the first "
            "JobStart: %.0f reports/s; job queue writes per step over its start, reports and end: %.2f\n",
            completed, ended ? "" : " (NOT ALL)", reports_per_step, reports.c_str(), intake, report_rate,
            completed > 0 ? static_cast<double>(all_writes) / completed : 0.0);
        bench::row(bench::text("status intake: %d steps over %d execution daemons, each reporting %s", steps,
                               startds, reports.c_str()),
                   bench::text("%.0f reports per second (start to completion %.2f s); %.2f job queue writes "
                               "per step",
                               report_rate, intake,
                               completed > 0 ? static_cast<double>(all_writes) / completed : 0.0),
                   bench::text("raw fsync rate: %.0f per second", raw_fsync),
                   bench::text("%.2f", report_rate / raw_fsync));
    }
    if (const char* keep = std::getenv("KELDA_BENCH_KEEP_LOG")) {
        std::string cmd = std::string("cp ") + cluster.logFile + " " + keep;
        (void)std::system(cmd.c_str());
    }
    fleet.kill();
    cluster.schedd.kill();
    std::fflush(stdout);
    ::_exit(0);
}
