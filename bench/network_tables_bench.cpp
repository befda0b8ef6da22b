// Network tables down a step's tree: a parallel step over 7 execution daemons in namespaces (a top node, 2
// children, 4 grandchildren: the job manager's fan-out 2), each host with a switch adapter stand-in, with T
// tasks and two network usages (one window per task instance each), beside the same step without usages in
// the same run. For each: the time from the start order ("JOB_START: Step ... was dispatched") to the step's
// change to Running at the job manager, the network tables sent ("is sent to host" in the execution daemons'
// logs) beside tables x tree edges, and each execution daemon's resident memory while the step runs.
//
//     network_tables_bench        KELDA_BENCH_TASKS (64,1024: a list of T; 4096 fits when the machine has
//     room),
//                                 KELDA_BENCH_WAIT (600: seconds a step may take to run, and to end)
//
// A plain program run as root where network namespaces can be made (scripts/bench); it prints its figures.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tests/cluster/cluster.h"

namespace {

constexpr size_t kNodes = 7;  // hosts 1..7 run the step; host 0 submits only
constexpr int kUsages = 2;

struct Run {
    double seconds = -1;     // start order to Running at the job manager
    int sent = 0;            // network tables sent by every execution daemon
    int sentBySteps = 0;     // of those: by a step, for a table it received or built
    int sentByCheck = 0;     // by the one-second check's verifyTablesSent
    int sentAll = 0;         // by sendAllTables
    long long rssMaxKb = 0;  // the largest execution daemon's resident memory while the step runs
    long long rssSumKb = 0;
    double ready = -1;     // start order to the last node's start status held for its tables (with usages)
    double loaded = -1;    // start order to the last node's tables loaded
    double released = -1;  // start order to the last node's held start status going on
};

// How long a step may take to run, and to end (KELDA_BENCH_WAIT seconds, 600).
int wait_ms() {
    return bench::env_int("KELDA_BENCH_WAIT", 600) * 1000;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// Seconds of the day of the log line holding position at ("MM/DD HH:MM:SS.micros ..."); -1 when none.
double stamp_at(const std::string& log, size_t at) {
    if (at == std::string::npos) {
        return -1;
    }
    const size_t line = log.rfind('\n', at);
    const std::string s = log.substr(line == std::string::npos ? 0 : line + 1, 21);
    int h = 0;
    int m = 0;
    double sec = 0;
    if (s.size() < 7 || std::sscanf(s.c_str() + 6, "%d:%d:%lf", &h, &m, &sec) != 3) {
        return -1;
    }
    return h * 3600.0 + m * 60.0 + sec;
}

// The position of the step's change to Running in the job manager's log; npos when none yet.
size_t running_at(const std::string& log, const std::string& id) {
    const std::string change = "KZ: Step " + id + ": state change ";
    for (size_t at = log.find(change); at != std::string::npos; at = log.find(change, at + 1)) {
        const size_t end = log.find('\n', at);
        if (log.substr(at, end - at).find("->Running(new)") != std::string::npos) {
            return at;
        }
    }
    return std::string::npos;
}

// The lines of a log that hold what.
std::string lines_with(const std::string& log, const std::string& what) {
    std::string out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(what) != std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

long long rss_in_host(cluster_test::Cluster& cluster, size_t i) {
    const std::vector<int> pids = cluster.daemonPids(i, "Kelda_startd");
    if (pids.empty()) {
        return 0;
    }
    harness::Outcome o = cluster.run(i, {"/bin/cat", "/proc/" + std::to_string(pids.back()) + "/status"});
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atoll(line.c_str() + 6);
        }
    }
    return 0;
}

// One step of tasks tasks over the 7 nodes, with or without the two usages; its tasks wait on a lock the
// bench holds until the step is measured. False with the reason on failure.
bool step(cluster_test::Cluster& cluster, int tasks, bool usages, int& jobs, Run& out) {
    const std::string name = "t" + std::to_string(tasks) + (usages ? "u" : "n");
    const std::string hold = cluster.userDir() + "/out/hold";
    cluster.userFile("out/hold", "", 0644);
    const int fd = ::open(hold.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        std::fprintf(stderr, "network_tables_bench: cannot lock %s\n", hold.c_str());
        return false;
    }
    std::string cmd = "#!/bin/sh\n#KZ node = " + std::to_string(kNodes) +
                      "\n#KZ total_tasks = " + std::to_string(tasks) + "\n";
    if (usages) {
        cmd += "#KZ network = 7, not_shared, 1, 0, switch\n#KZ network = 7, not_shared, 1, 1, switch\n";
    }
    cmd += "#KZ output = /dev/null\n#KZ error = /dev/null\n#KZ queue\nexec /usr/bin/flock -s out/hold true\n";
    cluster.userFile(name + ".cmd", cmd, 0755);
    // The execution daemons' logs so far: the sends counted are those that follow.
    std::vector<size_t> before(kNodes + 1, 0);
    for (size_t i = 1; i <= kNodes; ++i) {
        before[i] = cluster.log(i, "StartdLog").size();
    }
    harness::Outcome o = cluster.run(0, cluster.asUser({cluster.userProgram(KZSUBMIT), name + ".cmd"}));
    const std::vector<std::string> ids = cluster_test::submitted(o.out);
    if (o.status != 0 || ids.size() != 1) {
        std::fprintf(stderr, "network_tables_bench: kzsubmit: %s%s\n", o.out.c_str(), o.err.c_str());
        ::close(fd);
        return false;
    }
    const std::string id = ids[0] + ".0";
    auto is_running = [&] { return running_at(cluster.log(0, "ScheddLog"), id) != std::string::npos; };
    const bool ok = harness::eventually(is_running, wait_ms(), 50);
    if (ok) {
        for (size_t i = 1; i <= kNodes; ++i) {
            const long long kb = rss_in_host(cluster, i);
            out.rssMaxKb = std::max(out.rssMaxKb, kb);
            out.rssSumKb += kb;
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    ++jobs;
    if (!ok) {
        std::fprintf(stderr, "network_tables_bench: step %s never ran\n%s\n%s\n", id.c_str(),
                     cluster_test::tail(cluster.log(0, "ScheddLog")).c_str(),
                     lines_with(cluster.log(0, "NegotiatorLog"), ids[0]).c_str());
        for (size_t i = 1; usages && i <= kNodes; ++i) {
            const std::string startd = cluster.log(i, "StartdLog").substr(before[i]);
            std::fprintf(stderr, "  %s: network tables %s\n", cluster.hosts[i]->name.c_str(),
                         startd.find("The Network Tables of step " + id + " are loaded.") != std::string::npos
                             ? "loaded"
                             : "never loaded");
            // KELDA_BENCH_LOGS names a directory that keeps every node's execution daemon log of the stuck
            // step, for reading after the cluster is gone.
            if (const char* dir = std::getenv("KELDA_BENCH_LOGS")) {
                const std::string path = std::string(dir) + "/" + cluster.hosts[i]->name + ".StartdLog";
                if (FILE* f = std::fopen(path.c_str(), "w")) {
                    std::fwrite(startd.data(), 1, startd.size(), f);
                    std::fclose(f);
                }
            }
        }
        return false;
    }
    const std::string log = cluster.log(0, "ScheddLog");
    const double from = stamp_at(log, log.find("JOB_START: Step " + id + " was dispatched"));
    const double to = stamp_at(log, running_at(log, id));
    out.seconds = (from < 0 || to < 0) ? -1 : to - from;
    // Where the time goes: when each node's start status was held for its tables, and when they loaded.
    for (size_t i = 1; i <= kNodes; ++i) {
        const std::string startd = cluster.log(i, "StartdLog").substr(before[i]);
        const double held = stamp_at(startd, startd.find("The ready status of step " + id + " waits"));
        const double loaded =
            stamp_at(startd, startd.find("The Network Tables of step " + id + " are loaded."));
        if (held >= 0 && from >= 0) {
            out.ready = std::max(out.ready, held - from);
        }
        if (loaded >= 0 && from >= 0) {
            out.loaded = std::max(out.loaded, loaded - from);
        }
        const double released =
            stamp_at(startd, startd.find("The network tables of step " + id + " are loaded: its"));
        if (released >= 0 && from >= 0) {
            out.released = std::max(out.released, released - from);
        }
    }
    for (size_t i = 1; i <= kNodes; ++i) {
        const std::string startd = cluster.log(i, "StartdLog").substr(before[i]);
        out.sent += count(startd, "is sent to host (");
        out.sentBySteps += count(startd, "KzSwitchTable*) : " + id + " : The Network Table ") -
                           count(startd, "KzSwitchTable*) : " + id + " : The Network Table  ");
        out.sentByCheck += count(startd, "verifyTablesSent(string&): The Network Table is sent");
        out.sentAll += count(startd, "sendAllTables(string&): The Network Table is sent");
    }
    if (!harness::eventually([&] { return static_cast<int>(cluster.history(0).size()) >= jobs; }, wait_ms(),
                             100)) {
        std::fprintf(stderr, "network_tables_bench: step %s did not end\n", id.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main() {
    const std::string why = cluster_test::Cluster::unavailable();
    if (!why.empty()) {
        std::fprintf(stderr, "network_tables_bench: the cluster needs network namespaces: %s.\n",
                     why.c_str());
        return 1;
    }
    std::vector<int> sizes;
    {
        const char* list = std::getenv("KELDA_BENCH_TASKS");
        std::istringstream in(list != nullptr ? list : "64,1024");
        for (std::string t; std::getline(in, t, ',');) {
            if (std::atoi(t.c_str()) >= static_cast<int>(kNodes)) {
                sizes.push_back(std::atoi(t.c_str()));
            }
        }
    }
    if (sizes.empty()) {
        return 1;
    }
    const int most = *std::max_element(sizes.begin(), sizes.end());
    const int windows = kUsages * ((most + static_cast<int>(kNodes) - 1) / static_cast<int>(kNodes)) + 8;
    cluster_test::Cluster cluster(kNodes + 1);
    cluster.hosts[0]->runsStartd = false;
    for (size_t i = 1; i <= kNodes; ++i) {
        cluster.hosts[i]->stanza =
            "CLASS = No_Class(" + std::to_string(most) +
            ")\nMAX_STARTERS = 2\nadapter sn0 {\nADAPTER_KIND = SWITCH\nSWITCH_WINDOWS = " +
            std::to_string(windows) + "\nNETWORK_ID = 7\nLOGICAL_ID = " + std::to_string(20 + i) +
            "\nINTERFACE_NAME = eth0\n}\n";
    }
    cluster.extra = "STARTD_DEBUG = D_STEP\n";
    std::string error = cluster.build();
    if (error.empty()) {
        error = cluster.start();
    }
    if (!error.empty()) {
        std::fprintf(stderr, "network_tables_bench: %s\n", error.c_str());
        return 1;
    }
    cluster.userJobs();
    // Tables: one per usage instance; tree edges: 6 (7 nodes).
    const int tables = kUsages;
    const int edges = static_cast<int>(kNodes) - 1;
    int jobs = 0;
    std::printf(
        "network_tables_bench: a parallel step on %zu execution daemons (fan-out 2: 1 + 2 + 4), "
        "%d usages of one instance on a switch stand-in of %d windows\n",
        kNodes, kUsages, windows);
    for (int t : sizes) {
        Run plain;
        Run with;
        if (!step(cluster, t, false, jobs, plain) || !step(cluster, t, true, jobs, with)) {
            return 1;
        }
        const double ratio = plain.seconds > 0 ? with.seconds / plain.seconds : 0;
        std::printf("  T = %d: start order to Running %.3f s with usages, %.3f s without (ratio %.2f)\n", t,
                    with.seconds, plain.seconds, ratio);
        std::printf(
            "          with usages, after the start order: the last node's start status waiting for its "
            "tables %.3f s (-1: none waited), the last node's tables loaded %.3f s, the last held "
            "status going on %.3f s\n",
            with.ready, with.loaded, with.released);
        std::printf(
            "          network tables sent %d (tables x tree edges = %d x %d = %d), without usages %d\n",
            with.sent, tables, edges, tables * edges, plain.sent);
        std::printf(
            "          of those: %d by the steps on receipt, %d by the one-second check, %d by "
            "sendAllTables\n",
            with.sentBySteps, with.sentByCheck, with.sentAll);
        std::printf(
            "          Kelda_startd memory per node: largest %lld kB, mean %lld kB with usages; "
            "%lld kB, %lld kB without\n",
            with.rssMaxKb, with.rssSumKb / static_cast<long long>(kNodes), plain.rssMaxKb,
            plain.rssSumKb / static_cast<long long>(kNodes));
        bench::row(bench::text("network tables down a 1 + 2 + 4 tree, %d tasks, 2 usages: start order to "
                               "Running (`network_tables_bench`)",
                               t),
                   bench::text("%.3f s", with.seconds), bench::text("without usages: %.3f s", plain.seconds),
                   bench::text("%.2f", ratio));
    }
    return 0;
}
