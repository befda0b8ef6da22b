// kzrstatus over a large machine table of a real Kelda_resource_mgr.
//
// KELDA_BENCH_MACHINES configured machines (10,000 by default) each report as an execution daemon does
// (StartdInfo 20). Reported: kzrstatus's standard listing with its summary, and its long listing (-l), each
// with its wall time and its peak resident memory, beside the bare machine query through the framework's API
// (type 2: the answer transferred and decoded, nothing printed) in the same run; each the median of three.
//
// A plain program, run as root: it starts a private munged, a private configuration segment and the daemon.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kzrapi/api/ResourceManagerApi.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "tests/resmgr/resmgr_cluster.h"

namespace {

using bench::Clock;
using bench::env_int;
using bench::seconds_since;

struct Run {
    double seconds = -1;
    long peak_kb = 0;
    int status = -1;
};

// kzrstatus with the words, its output thrown away.
Run run_kzrstatus(resmgr_test::Cluster& cluster, const std::vector<std::string>& words) {
    Run r;
    std::fflush(stdout);
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        ::setenv("KELDA_CONFIG", cluster.segment->masterFile().c_str(), 1);
        ::setenv("KELDA_MUNGE_SOCKET", harness::SuiteMunged::socket().c_str(), 1);
        std::vector<std::string> copy = words;
        std::string program = KZRSTATUS;
        std::vector<char*> argv;
        // KELDA_BENCH_PERF names a perf data file: the standard listing runs under perf record.
        std::string perf = "/usr/bin/perf", record = "record", out = "-o", dashes = "--";
        std::string data = std::getenv("KELDA_BENCH_PERF") != nullptr ? std::getenv("KELDA_BENCH_PERF") : "";
        if (!data.empty() && words.empty()) {
            argv = {perf.data(), record.data(), out.data(), data.data(), dashes.data()};
        }
        argv.push_back(program.data());
        for (std::string& w : copy) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    }
    r.seconds = seconds_since(start);
    r.peak_kb = usage.ru_maxrss;
    return r;
}

// The bare machine query through the API; the machines it gave, -1 on failure.
int api_query(double& seconds) {
    auto start = Clock::now();
    void* rm = nullptr;
    KzError* error = nullptr;
    int count = -1;
    if (kzr_init_resmgr(KZR_API_VERSION, &rm, &error) == 0) {
        void* query = nullptr;
        KzMachine** machines = nullptr;
        if (kzr_query_set(rm, &query, KZR_QUERY_MACHINES, 0, nullptr, &error) == 0 &&
            kzr_query_get_data(rm, query, 0, 0, &machines, &error) == 0) {
            count = 0;
            for (KzMachine** m = machines; m != nullptr && *m != nullptr; ++m) {
                ++count;
            }
        }
        kzr_query_free_data(rm, &query, &error);
        kzr_free_resmgr(&rm, &error);
    }
    delete error;
    seconds = seconds_since(start);
    return count;
}

template <class T>
T median3(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const int machines = env_int("KELDA_BENCH_MACHINES", 10000);
    harness::SuiteMunged::start();
    if (harness::SuiteMunged::socket().empty()) {
        std::fprintf(stderr, "kzrstatus_bench: munged did not start\n");
        return 1;
    }
    register_model_allocators();
    resmgr_test::Cluster cluster;
    cluster.resmgrDebug = "";
    std::string stanzas;
    auto name_of = [](int i) {
        char n[16];
        std::snprintf(n, sizeof n, "m%05d", i);
        return std::string(n);
    };
    for (int i = 0; i < machines; ++i) {
        stanzas += "machine " + name_of(i) + " {\n}\n";
    }
    if (!cluster.writeConfiguration(stanzas).empty()) {
        std::fprintf(stderr, "kzrstatus_bench: the configuration cannot be written\n");
        return 1;
    }
    cluster.startResmgr();
    if (!cluster.waitResmgr()) {
        std::fprintf(stderr, "kzrstatus_bench: the resource manager did not start\n");
        return 1;
    }
    auto fill = Clock::now();
    for (int i = 0; i < machines; ++i) {
        Ref<KzMachine> m(new KzMachine(string(name_of(i).c_str())), "bench");
        m->set_architecture(i % 2 ? "x86_64" : "ppc64");
        m->set_opsys("Linux");
        m->set_startd_state("Idle");
        m->set_cpus(8);
        if (!resmgr_test::send_startd_info(cluster.port, name_of(i), *m)) {
            std::fprintf(stderr, "kzrstatus_bench: report %d was not taken\n", i);
            return 1;
        }
    }
    double fill_s = seconds_since(fill);
    ::setenv("KELDA_CONFIG", cluster.segment->masterFile().c_str(), 1);
    ::setenv("KELDA_MUNGE_SOCKET", harness::SuiteMunged::socket().c_str(), 1);
    // The reports are taken one after the other; wait until the table shows them all.
    double s = 0;
    int got = 0;
    for (int tries = 0; tries < 100 && (got = api_query(s)) < machines; ++tries) {
        ::usleep(100000);
    }
    std::printf("reports: %d machines in %.2f s; the query shows %d\n", machines, fill_s, got);
    std::vector<double> bare, standard, long_listing;
    std::vector<long> standard_kb, long_kb;
    for (int i = 0; i < 3; ++i) {
        api_query(s);
        bare.push_back(s);
        Run r = run_kzrstatus(cluster, {});
        standard.push_back(r.seconds);
        standard_kb.push_back(r.peak_kb);
        Run l = run_kzrstatus(cluster, {"-l"});
        long_listing.push_back(l.seconds);
        long_kb.push_back(l.peak_kb);
        if (r.status != 0 || l.status != 0) {
            std::fprintf(stderr, "kzrstatus_bench: kzrstatus ended with %d / %d\n", r.status, l.status);
        }
    }
    double b = median3(bare), st = median3(standard);
    std::printf("bare type-2 query (API, decoded, nothing printed): %.3f s\n", b);
    std::printf("kzrstatus standard listing and summary: %.3f s (%.2f times the bare query), peak %ld KB\n",
                st, b > 0 ? st / b : 0.0, median3(standard_kb));
    std::printf("kzrstatus -l: %.3f s, peak %ld KB\n", median3(long_listing), median3(long_kb));
    cluster.resmgr.stop();
    harness::SuiteMunged::stop();
    return 0;
}
