// Tree fan-out: one tree message (the job manager's start orders travel this way) from a root to 64 and to
// 1,024 nodes, from the send until the last node has delivered it, with the default fan-out of 2 and with
// a fan-out of 8, beside the same message sent by the root to every node itself (fan-out = the node
// count) in the same run. Each node is a real daemon on the frame (tests/tree/tree_test_node); 64 node
// processes serve the 1,024 names as well, 16 names each (each message to a name still arrives on its own
// connection and is delivered and forwarded as that name's), since the machine cannot hold 1,024 daemons.
//
//     tree_bench            KELDA_BENCH_TREE_PROCESSES (64), KELDA_BENCH_TREE_ROUNDS (5: median of)
//
// A plain program run as root (the nodes take tree messages from daemons only); it prints its figures.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/lib/Vector.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/harness.h"
#include "tests/harness/munge.h"

namespace {

using bench::env_int;

long long monotonic_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class Tree {
public:
    explicit Tree(int processes) : processes_(processes) {}
    ~Tree() {
        for (auto& [name, pid] : pids_) {
            harness::stop_and_reap(pid, dir_.file(name) + ".out");
        }
    }

    // Starts the root and the node processes; false when one did not come up.
    bool start() {
        if (!spawn("root", "--kind=2")) {
            return false;
        }
        for (int p = 0; p < processes_; ++p) {
            if (!spawn("p" + std::to_string(p), "--kind=4")) {
                return false;
            }
        }
        for (auto& [name, pid] : pids_) {
            const std::string& n = name;
            if (!harness::eventually([&] { return log(n).find("TreeTest: ready.") != std::string::npos; },
                                     60000)) {
                std::fprintf(stderr, "tree_bench: %s did not start\n%s", n.c_str(), log(n).c_str());
                return false;
            }
            ports_[n] = frame_test::listening_port(log(n), "stream");
        }
        return true;
    }

    // The names node0..node{count-1}, name j served by process j % processes; written to the port map.
    void names(int count) {
        names_.clear();
        std::string map;
        for (int j = 0; j < count; ++j) {
            names_.push_back("node" + std::to_string(j));
            map += names_.back() + " " + std::to_string(ports_["p" + std::to_string(j % processes_)]) + "\n";
        }
        const std::string tmp = dir_.file("ports.tmp");
        std::ofstream(tmp) << map;
        ::rename(tmp.c_str(), dir_.file("ports").c_str());
    }

    // One message to every name with fan-out; the seconds from the send to the last delivery, -1 on failure.
    double send(int fanout) {
        frame_test::Client c;
        std::string why;
        if (!c.connectTcp(ports_["root"], KIND_COMMAND, &why)) {
            std::fprintf(stderr, "tree_bench: root: %s\n", why.c_str());
            return -1;
        }
        Vector<string> list(0, 64);
        for (const std::string& n : names_) {
            list.insert(string(n.c_str()));
        }
        long long id = 0;
        int flag = 0;
        const long long start = monotonic_ns();
        if (!(c.begin(320) && c.stream().route(fanout) && c.stream().route(flag) && list.route(c.stream()) &&
              c.send() && c.reply() && c.stream().route(id))) {
            std::fprintf(stderr, "tree_bench: the root did not take the message\n");
            return -1;
        }
        c.endTransmission();
        const std::string mark = "TreeTest: delivered id=" + std::to_string(id) + " ";
        long long last = 0;
        const bool all = harness::eventually(
            [&] {
                size_t n = 0;
                last = 0;
                for (int p = 0; p < processes_; ++p) {
                    const std::string text = log("p" + std::to_string(p));
                    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
                        ++n;
                        const size_t t = text.find(" t=", at);
                        last = std::max(last, std::atoll(text.c_str() + t + 3));
                    }
                }
                return n >= names_.size();
            },
            120000, 20);
        if (!all) {
            std::fprintf(stderr, "tree_bench: message %lld did not reach every node\n", id);
            return -1;
        }
        return (last - start) / 1e9;
    }

private:
    bool spawn(const std::string& name, const char* kind) {
        pid_t pid =
            harness::spawn({TREE_TEST_NODE, "-f", "--machine=" + name, "--log=" + dir_.file(name) + ".log",
                            "--stream-port=any", "--munge-socket=" + harness::SuiteMunged::socket(),
                            "--port-map=" + dir_.file("ports"), "--no-config", kind},
                           dir_.file(name) + ".out");
        pids_[name] = pid;
        return pid > 0;
    }
    std::string log(const std::string& name) const { return harness::read_file(dir_.file(name) + ".log"); }

    int processes_;
    harness::TempDir dir_{"tree-bench"};
    std::map<std::string, pid_t> pids_;
    std::map<std::string, int> ports_;
    std::vector<std::string> names_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr,
                     "tree_bench: run me as root (the nodes take tree messages from daemons only).\n");
        return 1;
    }
    const int processes = env_int("KELDA_BENCH_TREE_PROCESSES", 64);
    const int rounds = std::max(1, env_int("KELDA_BENCH_TREE_ROUNDS", 5));
    harness::SuiteMunged::start();
    int rc = 0;
    {
        Tree tree(processes);
        if (!tree.start()) {
            rc = 1;
        }
        for (int nodes : {64, 1024}) {
            if (rc != 0) {
                break;
            }
            tree.names(nodes);
            std::map<int, std::vector<double>> times;
            for (int r = 0; r < rounds && rc == 0; ++r) {
                for (int fanout : {2, 8, nodes}) {
                    const double s = tree.send(fanout);
                    if (s < 0) {
                        rc = 1;
                        break;
                    }
                    times[fanout].push_back(s);
                }
            }
            if (rc != 0) {
                break;
            }
            const double flat = median(times[nodes]);
            std::printf(
                "tree_bench: %d nodes over %d processes, median of %d: fan-out 2 %.1f ms, fan-out 8 %.1f ms, "
                "the root to every node %.1f ms\n",
                nodes, std::min(nodes, processes), rounds, median(times[2]) * 1000, median(times[8]) * 1000,
                flat * 1000);
            bench::row(bench::text(
                           "a tree message from the root until all %d nodes have delivered it (`tree_bench`, "
                           "%d node processes), fan-out 2 / 8",
                           nodes, std::min(nodes, processes)),
                       bench::text("%.1f / %.1f ms", median(times[2]) * 1000, median(times[8]) * 1000),
                       bench::text("the root sending to every node itself: %.1f ms", flat * 1000),
                       bench::text("%.2f / %.2f", median(times[2]) / flat, median(times[8]) / flat));
        }
    }
    harness::SuiteMunged::stop();
    return rc;
}
