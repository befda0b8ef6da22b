// kzrq over a large job mirror of a real Kelda_resource_mgr.
//
// The mirror is filled with KELDA_BENCH_MIRROR_JOBS one-step jobs (100,000 by default) as a job manager
// fills it (all-jobs events of 1,000 jobs). Reported: the fill rate; the resource manager's resident memory
// per mirrored job; kzrq's time to the first and to the last line of its standard listing (streamed from a
// sorted answer) beside the same listing with -W (the whole answer read and sorted first); the same query
// through the framework's API without a listing (the answer's transfer and decoding alone), in the
// positional form the API asks for and, as the rival, in the tagged form of a request without the flag.
// Then the latency of a job manager's step event (a state change, as the step's dispatch sends it) on a
// quiet resource manager and during a burst of KELDA_BENCH_BURST concurrent kzrq (100 by default), each
// listing one job.
//
// A plain program, run as root: it starts a private munged, a private configuration segment and the daemon.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "kzrapi/api/ResourceManagerApi.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/resmgr/resmgr_cluster.h"

namespace {

using bench::Clock;
using bench::env_int;
using bench::rss_kb;
using bench::seconds_since;

// Runs kzrq with the words, reading its output; the seconds to its first line and to its end, and the lines.
struct Listing {
    double first = -1;
    double last = -1;
    long lines = 0;
    int status = -1;
};

Listing run_kzrq(resmgr_test::Cluster& cluster, const std::vector<std::string>& words) {
    int out[2];
    Listing l;
    if (::pipe(out) != 0) {
        return l;
    }
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::setenv("KELDA_CONFIG", cluster.segment->masterFile().c_str(), 1);
        ::setenv("KELDA_MUNGE_SOCKET", harness::SuiteMunged::socket().c_str(), 1);
        std::vector<char*> argv;
        std::string program = KZRQ;
        argv.push_back(program.data());
        std::vector<std::string> copy = words;
        for (std::string& w : copy) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        if (l.first < 0 && std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) {
            l.first = seconds_since(start);
        }
        l.lines += std::count(buf, buf + n, '\n');
    }
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        l.status = WEXITSTATUS(status);
    }
    l.last = seconds_since(start);
    return l;
}

// The round trip of one step state-change event, in milliseconds.
double event_ms(resmgr_test::Cluster& cluster, const std::string& step, int state) {
    Ref<JobStateChangeRmEvent> e(new JobStateChangeRmEvent(), "bench");
    e->stepId = step.c_str();
    e->state = state;
    auto start = Clock::now();
    resmgr_test::send_event(cluster.port, cluster.host, *e);
    return seconds_since(start) * 1000;
}

// The whole query answered in the tagged form (a request without the positional flag), decoded as the API
// decodes it; the jobs read, -1 when the answer broke off.
int tagged_query(resmgr_test::Cluster& cluster) {
    string why;
    std::unique_ptr<ClientStream> stream(
        Connection::openStream(cluster.host.c_str(), cluster.port, nullptr, &why));
    if (!stream) {
        return -1;
    }
    unsigned int word = kz_route_word(KIND_COMMAND, KIND_RESOURCE_MANAGER, 31);
    QueryParms parms(0);
    parms.cmdCode(31);
    parms.flags(QueryParms::Q_ALL);
    parms.userName("root");
    stream->encode();
    stream->set_command(word);
    Element* e = &parms;
    if (!stream->route(word) || !stream->route(e) || !stream->endofrecord(1)) {
        return -1;
    }
    stream->decode();
    if (!stream->skiprecord()) {
        return -1;
    }
    std::vector<Ref<Job>> jobs;
    for (;;) {
        Element* got = nullptr;
        if (!Element::route_decode(*stream, got)) {
            return -1;
        }
        if (got->type() == KZ_INTEGER) {
            got->deallocate();
            break;
        }
        if (auto* job = dynamic_cast<Job*>(got)) {
            jobs.emplace_back(job, "bench");
        } else {
            kz_discard_received(got);
        }
    }
    return static_cast<int>(jobs.size());
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double maximum(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace

int main() {
    const int jobs = env_int("KELDA_BENCH_MIRROR_JOBS", 100000);
    const int burst = env_int("KELDA_BENCH_BURST", 100);
    harness::SuiteMunged::start();
    if (harness::SuiteMunged::socket().empty()) {
        std::fprintf(stderr, "resmgr_query_bench: munged did not start\n");
        return 1;
    }
    resmgr_test::Cluster cluster;
    // The daemon logs as in production: no line per job or step.
    cluster.resmgrDebug = "";
    if (!cluster.writeConfiguration().empty()) {
        std::fprintf(stderr, "resmgr_query_bench: the configuration cannot be written\n");
        return 1;
    }
    cluster.startResmgr();
    if (!cluster.waitResmgr()) {
        std::fprintf(stderr, "resmgr_query_bench: the resource manager did not start\n");
        return 1;
    }
    long long before = rss_kb(cluster.resmgr.pid());
    auto fill = Clock::now();
    for (int first = 1; first <= jobs; first += 1000) {
        Ref<AllJobsRmEvent> all(new AllJobsRmEvent(), "bench");
        for (int n = first; n < first + 1000 && n <= jobs; ++n) {
            Ref<Job> job(resmgr_test::make_job(cluster.host, n, 1, "root", 0), "bench");
            all->addJob(job.get());
        }
        if (resmgr_test::send_event(cluster.port, cluster.host, *all) != 0) {
            std::fprintf(stderr, "resmgr_query_bench: the mirror took no jobs\n");
            return 1;
        }
    }
    double fill_s = seconds_since(fill);
    // The last batch is applied once a query of its last job finds it.
    harness::eventually(
        [&] { return run_kzrq(cluster, {cluster.host + "." + std::to_string(jobs)}).lines >= 3; }, 60000);
    long long after = rss_kb(cluster.resmgr.pid());
    std::printf("mirror: %d jobs in %.2f s (%.0f per second); %.0f bytes of resident memory per job\n", jobs,
                fill_s, jobs / fill_s, (after - before) * 1024.0 / jobs);
    bench::row(bench::text("the resource manager's mirror of %d one-step jobs", jobs),
               bench::text("%.0f bytes of resident memory per job; filled at %.0f jobs per second",
                           (after - before) * 1024.0 / jobs, jobs / fill_s));

    Listing l = run_kzrq(cluster, {});
    std::printf("kzrq, standard listing of %d jobs: first line %.2f s, last line %.2f s (%ld lines)\n", jobs,
                l.first, l.last, l.lines);
    // The rival: the same listing with -W, which reads the whole answer and sorts it before its first line.
    Listing wide = run_kzrq(cluster, {"-W"});
    std::printf(
        "kzrq -W (the whole answer read and sorted first): first line %.2f s, last line %.2f s (%ld lines); "
        "first line streamed / whole: %.3f\n",
        wide.first, wide.last, wide.lines, wide.first > 0 ? l.first / wide.first : 0);
    bench::row(bench::text("kzrq's standard listing of %d mirrored one-step jobs", jobs),
               bench::text("first line %.2f s, last line %.2f s", l.first, l.last),
               bench::text("kzrq -W (whole answer read and sorted first): first line %.2f s, last %.2f s",
                           wide.first, wide.last),
               bench::text("%.3f (first line)", wide.first > 0 ? l.first / wide.first : 0));

    {
        void* rm = nullptr;
        KzError* error = nullptr;
        ::setenv("KELDA_CONFIG", cluster.segment->masterFile().c_str(), 1);
        MungeCredential::setLocalHost(cluster.host.c_str());
        auto start = Clock::now();
        void* query = nullptr;
        Job** result = nullptr;
        int rc = kzr_init_resmgr(KZR_API_VERSION, &rm, &error);
        rc = rc == 0 ? kzr_query_set(rm, &query, KZR_QUERY_JOBS, 0, nullptr, &error) : rc;
        rc = rc == 0 ? kzr_query_get_data(rm, query, 0, 0, &result, &error) : rc;
        double api_s = seconds_since(start);
        int n = 0;
        while (result != nullptr && result[n] != nullptr) {
            ++n;
        }
        std::printf(
            "the query alone through the API: %d jobs in %.2f s; kzrq's last line / the query: %.2f\n", n,
            api_s, api_s > 0 ? l.last / api_s : 0);
        auto tagged_start = Clock::now();
        int tagged = tagged_query(cluster);
        double tagged_s = seconds_since(tagged_start);
        std::printf(
            "the same query in the tagged form (rival): %d jobs in %.2f s; positional / tagged: %.2f\n",
            tagged, tagged_s, tagged_s > 0 ? api_s / tagged_s : 0);
        kzr_query_free_data(rm, &query, &error);
        kzr_free_resmgr(&rm, &error);
        delete error;
    }

    std::vector<double> quiet;
    for (int i = 0; i < 50; ++i) {
        quiet.push_back(event_ms(cluster, cluster.host + "." + std::to_string(1 + i) + ".0", i % 2 ? 3 : 0));
    }
    std::vector<double> busy;
    std::vector<std::thread> clients;
    std::vector<Listing> results(static_cast<size_t>(burst));
    auto burst_start = Clock::now();
    for (int i = 0; i < burst; ++i) {
        clients.emplace_back([&, i] {
            results[static_cast<size_t>(i)] = run_kzrq(cluster, {cluster.host + "." + std::to_string(1 + i)});
        });
    }
    for (int i = 0; i < 50 && seconds_since(burst_start) < 60; ++i) {
        busy.push_back(event_ms(cluster, cluster.host + "." + std::to_string(1 + i) + ".0", i % 2 ? 3 : 0));
    }
    for (std::thread& t : clients) {
        t.join();
    }
    double burst_s = seconds_since(burst_start);
    std::vector<double> kzrq_s;
    int failed = 0;
    for (const Listing& r : results) {
        kzrq_s.push_back(r.last);
        failed += r.status != 0 || r.lines < 3 ? 1 : 0;
    }
    std::printf(
        "%d concurrent kzrq of one job each: all done in %.2f s (median %.2f s, slowest %.2f s), %d failed\n",
        burst, burst_s, median(kzrq_s), maximum(kzrq_s), failed);
    std::printf(
        "a step event's round trip: quiet median %.2f ms (max %.2f); during the burst median %.2f ms (max "
        "%.2f)\n",
        median(quiet), maximum(quiet), median(busy), maximum(busy));
    cluster.resmgr.signal(SIGTERM);
    cluster.resmgr.waitExit();
    harness::SuiteMunged::stop();
    return 0;
}
