// Checkpoint orders at a real Kelda_schedd beside its vacate orders, in one run: 2 x 1,000 running
// checkpointable steps, each on one of 64 test execution daemons (tests/peers/test_startd, each on a
// loopback address of its own). At once, from 16 connections, the administrator orders a checkpoint (94)
// of each step of the first half and a vacate (job control, which the job manager turns into its vacate
// order 56) of each step of the second half, the two kinds interleaved. The latency of each order is the
// time from its request to the arrival of its order (94 or 56) at the step's execution daemon (that
// daemon's log line); the run prints the median and the 99th percentile of both kinds, their ratio, and the
// largest thread count the job manager reached.
//
// A plain program: it starts a private munged, a private configuration segment and the daemons itself.
// KELDA_BENCH_STEPS (per kind), KELDA_BENCH_STARTDS and KELDA_BENCH_CONNECTIONS change the sizes.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/startd_fleet.h"
#include "kzrapi/api/JobControl.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/harness.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using bench::env_int;
using schedd_test::job_start;

int occurrences(const std::string& all, const std::string& text) {
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++n;
    }
    return n;
}

// Seconds since local midnight, as the daemons' log lines give their time.
double now_of_day() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm t {};
    localtime_r(&tv.tv_sec, &t);
    return t.tm_hour * 3600.0 + t.tm_min * 60.0 + t.tm_sec + tv.tv_usec / 1e6;
}

// The time of a log line "MM/DD HH:MM:SS.UUUUUU ...", in seconds since midnight; -1 when it has none.
double line_time(const std::string& line) {
    int mo = 0, d = 0, h = 0, mi = 0, s = 0, us = 0;
    if (std::sscanf(line.c_str(), "%d/%d %d:%d:%d.%d", &mo, &d, &h, &mi, &s, &us) != 6) {
        return -1;
    }
    return h * 3600.0 + mi * 60.0 + s + us / 1e6;
}

int threads_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 8, "Threads:") == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main() {
    const int per_kind = env_int("KELDA_BENCH_STEPS", 1000);
    const int startds = env_int("KELDA_BENCH_STARTDS", 64);
    const int connections = env_int("KELDA_BENCH_CONNECTIONS", 16);
    const int steps = 2 * per_kind;

    harness::SuiteMunged::start();
    if (harness::SuiteMunged::socket().empty()) {
        std::fprintf(stderr, "schedd_ckpt_bench: munged did not start\n");
        return 1;
    }
    schedd_test::Cluster cluster;
    cluster.debug = "D_STEP";
    // The stored jobs: one idle restartable step each; the first half checkpointable.
    {
        JobQueue q((cluster.spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                   JobQueue::JOB_QUEUE);
        for (int i = 1; i <= steps; ++i) {
            Job* job = schedd_test::make_job("benchhost", i, 1, 0);
            JobStep::cursor_t c = nullptr;
            Step* s = job->getFirstStep(c);
            int flags = StepVars::RESTARTABLE;
            if (i <= per_kind) {
                s->stepVars()->checkpoint(3);
                flags |= StepVars::CHECKPOINT;
            }
            s->stepVars()->flags(s->stepVars()->flags() | flags);
            job->get_ref("bench");
            q.store(*job, 1);
            job->rel_ref("bench");
        }
    }
    std::vector<std::string> names;
    std::string machines;
    for (int i = 0; i < startds; ++i) {
        names.push_back("127.0." + std::to_string((2 + i) / 256) + "." + std::to_string((2 + i) % 256));
        machines += "machine " + names.back() +
                    " {\n    STARTD_STREAM_PORT = " + std::to_string(harness::free_port(SOCK_STREAM)) +
                    "\n}\n";
    }
    if (!cluster.writeConfiguration("KELDA_ADMIN = root\n" + machines).empty()) {
        std::fprintf(stderr, "schedd_ckpt_bench: cannot write the configuration\n");
        return 1;
    }
    cluster.startSchedd();
    if (!cluster.waitStarted()) {
        std::fprintf(stderr, "schedd_ckpt_bench: the job manager did not start:\n%s\n",
                     cluster.log().c_str());
        return 1;
    }
    bench::StartdFleet fleet;
    if (!fleet.start("schedd_ckpt_bench", TEST_STARTD, cluster, names, {"--report=2,4"})) {
        return 1;
    }
    const std::vector<std::string>& logs = fleet.logs;
    // Every step started and running.
    MungeCredential::setLocalHost("localhost");
    {
        frame_test::Client c;
        if (!c.connectTcp(cluster.streamPort, KIND_CENTRAL_MANAGER)) {
            std::fprintf(stderr, "schedd_ckpt_bench: cannot connect as the central manager\n");
            return 1;
        }
        for (int i = 0; i < steps; ++i) {
            job_start(c, "benchhost." + std::to_string(i + 1) + ".0", names[i % startds]);
        }
        c.endTransmission();
    }
    MungeCredential::setLocalHost(nullptr);
    if (!harness::eventually([&] { return occurrences(cluster.log(), "->Running(new)") >= steps; }, 600000,
                             100)) {
        std::fprintf(stderr, "schedd_ckpt_bench: only %d of %d steps run\n",
                     occurrences(cluster.log(), "->Running(new)"), steps);
        return 1;
    }

    // The burst: even indexes checkpoint the first half's steps, odd ones vacate the second half's.
    std::vector<double> sent(steps, -1);
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::atomic<bool> sending{true};
    int peak_threads = threads_of(cluster.schedd.pid());
    std::thread watcher([&] {
        while (sending.load()) {
            peak_threads = std::max(peak_threads, threads_of(cluster.schedd.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&] {
            for (int k = next.fetch_add(1); k < steps; k = next.fetch_add(1)) {
                const int step_index = k % 2 == 0 ? k / 2 : per_kind + k / 2;
                const std::string id = "benchhost." + std::to_string(step_index + 1) + ".0";
                sent[step_index] = now_of_day();
                if (k % 2 == 0) {
                    frame_test::Client c;
                    Ref<CkptParms> p(new CkptParms(0), "bench");
                    p->stepId(string(id.c_str()));
                    p->kind(CkptParms::CKPT);
                    Element* e = p.get();
                    // The order is not answered: its outcome goes to a requester's port (none here).
                    const bool ok = c.connectTcp(cluster.streamPort, KIND_COMMAND) &&
                                    c.begin(94, KIND_COMMAND, KIND_SCHEDD) && c.stream().route(e) && c.send();
                    c.endTransmission();
                    if (!ok) {
                        failed.fetch_add(1);
                        std::fprintf(stderr, "checkpoint order for %s not sent\n", id.c_str());
                    }
                } else {
                    kz_job_control::Target where;
                    where.host = "127.0.0.1";
                    where.port = cluster.streamPort;
                    std::vector<kz_job_control::StepAnswer> answers;
                    KzError* error = nullptr;
                    if (!kz_job_control::terminate(where, string(id.c_str()), kz_job_control::VACATE, 0,
                                                   answers, &error) ||
                        answers.empty() || answers[0].code != 1) {
                        failed.fetch_add(1);
                        std::fprintf(stderr, "vacate of %s answered %d\n", id.c_str(),
                                     answers.empty() ? -99 : answers[0].code);
                    }
                    delete error;
                    for (auto& a : answers) {
                        delete a.error;
                    }
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The arrivals: each step's first order of its kind in its execution daemon's log.
    std::map<std::string, double> arrived;
    bool all = harness::eventually(
        [&] {
            arrived.clear();
            for (const std::string& log : logs) {
                std::ifstream in(log);
                for (std::string line; std::getline(in, line);) {
                    size_t at = line.find("step=benchhost.");
                    bool ckpt = line.find("TEST_STARTD: ckpt order ") != std::string::npos;
                    bool vacate = line.find("command=56") != std::string::npos ||
                                  line.find("TEST_STARTD: transaction 56 ") != std::string::npos;
                    if (at == std::string::npos || (!ckpt && !vacate)) {
                        continue;
                    }
                    std::string id = line.substr(at + 5, line.find(' ', at) - at - 5);
                    arrived.emplace(id, line_time(line));
                }
            }
            return static_cast<int>(arrived.size()) >= steps - failed.load();
        },
        120000, 200);
    sending.store(false);
    watcher.join();
    std::vector<double> ckpt;
    std::vector<double> vacate;
    for (int i = 0; i < steps; ++i) {
        auto it = arrived.find("benchhost." + std::to_string(i + 1) + ".0");
        if (it == arrived.end() || sent[i] < 0 || it->second < 0) {
            continue;
        }
        double ms = (it->second - sent[i]) * 1000.0;
        (i < per_kind ? ckpt : vacate).push_back(ms);
    }
    const double c50 = percentile(ckpt, 0.5), c99 = percentile(ckpt, 0.99);
    const double v50 = percentile(vacate, 0.5), v99 = percentile(vacate, 0.99);
    std::printf(
        "checkpoint orders: %zu of %d arrived%s, p50 %.1f ms, p99 %.1f ms; vacate orders: %zu of %d, p50 "
        "%.1f "
        "ms, p99 %.1f ms; p99 ratio %.2f; %d refused; job manager threads at most %d\n",
        ckpt.size(), per_kind, all ? "" : " (NOT ALL)", c50, c99, vacate.size(), per_kind, v50, v99,
        v99 > 0 ? c99 / v99 : 0.0, failed.load(), peak_threads);
    bench::row(bench::text("%d checkpoint orders at once beside %d vacate orders, %d execution daemons",
                           per_kind, per_kind, startds),
               bench::text("checkpoint p50 %.1f ms, p99 %.1f ms; vacate p50 %.1f ms, p99 %.1f ms", c50, c99,
                           v50, v99),
               bench::text("job manager threads at most %d", peak_threads), bench::text("%.2f", c99 / v99));
    fleet.kill();
    cluster.schedd.kill();
    std::fflush(stdout);
    ::_exit(0);
}
