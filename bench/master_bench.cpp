// The master's start and restart of the daemons, timed on a private node (tests/master): the real
// Kelda_master, the real Kelda_schedd and the execution daemon stand-in.
//
// Start: from "kzrctl start" until the job manager and the execution daemon both answer a connection (the
// handshake of the frame). Restart: from a SIGKILL of the job manager until its replacement answers. The
// rival, measured in the same run, is the same daemons started directly, without a master, until they
// answer. Each figure is the median of KELDA_BENCH_ROUNDS rounds (default 7).
//
// A plain program: it starts a private munged, a private configuration segment and the daemons itself.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/harness.h"
#include "tests/master/master_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool answers(int port) {
    frame_test::Client c;
    if (!c.connectTcp(port, 1)) {
        return false;
    }
    c.endTransmission();
    return true;
}

bool wait_answer(int port) {
    return harness::eventually([&] { return answers(port); }, 20000, 1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "master_bench: the master runs as root; run the benchmark as root\n");
        return 1;
    }
    const char* r = std::getenv("KELDA_BENCH_ROUNDS");
    const int rounds = r != nullptr ? std::max(1, std::atoi(r)) : 7;
    harness::SuiteMunged::start();
    ::setenv("KELDA_MUNGE_SOCKET", harness::SuiteMunged::socket().c_str(), 1);
    master_test::Node node;
    if (!node.write().empty()) {
        std::fprintf(stderr, "master_bench: the configuration could not be written\n");
        return 1;
    }
    std::vector<double> start, restart, direct_both, direct_schedd;
    for (int i = 0; i < rounds; ++i) {
        // Through the master.
        auto t0 = Clock::now();
        master_test::Outcome o = master_test::run({KZRCTL, "-q", "start"});
        if (o.status != 0 || !wait_answer(node.scheddPort) || !wait_answer(node.startdPort)) {
            std::fprintf(stderr, "master_bench: the start failed: %s%s\n", o.out.c_str(), o.err.c_str());
            return 1;
        }
        start.push_back(ms_since(t0));
        size_t before = node.daemonPids("Kelda_schedd").size();
        int schedd = node.daemonPid("Kelda_schedd");
        t0 = Clock::now();
        ::kill(schedd, SIGKILL);
        if (node.waitDaemon("Kelda_schedd", before + 1) < 0 || !wait_answer(node.scheddPort)) {
            std::fprintf(stderr, "master_bench: the job manager was not restarted\n");
            return 1;
        }
        restart.push_back(ms_since(t0));
        master_test::run({KZRCTL, "-q", "stop"});
        node.stopAll();
        ::truncate(node.masterLogFile.c_str(), 0);

        // The rival: the same daemons started directly.
        t0 = Clock::now();
        pid_t s = harness::spawn({KELDA_SCHEDD, "-f", "-c", node.comm}, node.dir.file("schedd.out"));
        pid_t d = harness::spawn({TEST_STARTD, "-f", "-c", node.comm}, node.dir.file("startd.out"));
        if (!wait_answer(node.scheddPort) || !wait_answer(node.startdPort)) {
            std::fprintf(stderr, "master_bench: the direct start failed: %s%s\n",
                         harness::read_file(node.dir.file("schedd.out")).c_str(),
                         harness::read_file(node.dir.file("startd.out")).c_str());
            return 1;
        }
        direct_both.push_back(ms_since(t0));
        harness::kill_and_reap(s);
        harness::kill_and_reap(d);
        t0 = Clock::now();
        s = harness::spawn({KELDA_SCHEDD, "-f", "-c", node.comm}, node.dir.file("schedd.out"));
        if (!wait_answer(node.scheddPort)) {
            std::fprintf(stderr, "master_bench: the direct start failed\n");
            return 1;
        }
        direct_schedd.push_back(ms_since(t0));
        harness::kill_and_reap(s);
    }
    std::printf("master_bench: median of %d rounds\n", rounds);
    std::printf(
        "  kzrctl start until the job manager and the execution daemon answer: %.1f ms "
        "(direct start of both: %.1f ms, ratio %.2f)\n",
        median(start), median(direct_both), median(start) / median(direct_both));
    std::printf(
        "  job manager killed until its replacement answers: %.1f ms "
        "(direct start of the job manager: %.1f ms, ratio %.2f)\n",
        median(restart), median(direct_schedd), median(restart) / median(direct_schedd));
    bench::row("kzrctl start until the job manager and the execution daemon answer (median)",
               bench::text("%.1f ms", median(start)),
               bench::text("both started directly: %.1f ms", median(direct_both)),
               bench::text("%.2f", median(start) / median(direct_both)));
    bench::row("a job manager killed with SIGKILL until its replacement answers (median)",
               bench::text("%.1f ms", median(restart)),
               bench::text("the job manager started directly: %.1f ms", median(direct_schedd)),
               bench::text("%.2f", median(restart) / median(direct_schedd)));
    harness::SuiteMunged::stop();
    return 0;
}
