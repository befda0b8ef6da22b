// Multi-process tests of the tree messages: a root (tree_test_node as daemon kind 2, "root") and up to 15
// nodes (tree_test_node as kind 4, "node0" ...), each a separate process on 127.0.0.1 with its own port,
// log and name, all on one private munged. The port map (tree_test_node.cpp) tells the names apart. The
// test asks the root to send one message (320 TreeSend) and reads what each node logged.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/TransAction.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/harness.h"

namespace {

// Starting a tree of processes and a message through it may take a while on a loaded machine.
constexpr int kWaitMs = 20000;

int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

struct Delivery {
    std::string parent;
    int level = -1;
    int children = -1;
    long long t = 0;
};

// The ideal tree over n names with fan-out F: the parent index (-1 for the root), the level and the number
// of children of every index (as HierarchicalCommunique::childIndexes draws it).
struct Ideal {
    std::vector<int> parent, level, children;
    Ideal(int n, int fanout) : parent(n, -1), level(n, 0), children(n, 0) { walk(0, 1, fanout, 0, n); }
    void walk(long long i, long long stride, int fanout, int depth, int n) {
        level[static_cast<size_t>(i)] = depth;
        for (long long c : HierarchicalCommunique::childIndexes(i, stride, fanout, n)) {
            parent[static_cast<size_t>(c)] = static_cast<int>(i);
            ++children[static_cast<size_t>(i)];
            walk(c, stride * fanout, fanout, depth + 1, n);
        }
    }
};

class TreeCluster : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        KELDA_REQUIRE_ROOT(
            "the nodes take tree messages from daemons only, and a daemon proves itself as root");
        ASSERT_TRUE(dir_.made());
    }

    void TearDown() override {
        for (auto& [name, pid] : pids_) {
            harness::stop_and_reap(pid, dir_.file(name) + ".out");
        }
        if (HasFailure()) {
            for (auto& [name, pid] : pids_) {
                std::cerr << "--- " << name << " ---\n" << log(name);
            }
        }
        dir_.remove();
    }

    // Starts the root and nodes node0..node{n-1}; extra options by node name. Waits until all listen and
    // writes the port map.
    void startCluster(int n, const std::map<std::string, std::string>& extra = {}) {
        names_.clear();
        for (int i = 0; i < n; ++i) {
            names_.push_back("node" + std::to_string(i));
        }
        start("root", "--kind=2", "");
        for (const std::string& name : names_) {
            auto it = extra.find(name);
            start(name, "--kind=4", it != extra.end() ? it->second : "");
        }
        std::string map;
        for (auto& entry : pids_) {
            // A plain name: the lambda below captures it.
            const std::string& name = entry.first;
            ASSERT_TRUE(harness::eventually([&] { return logged(name, "TreeTest: ready.") || !alive(name); },
                                            kWaitMs))
                << name;
            ASSERT_TRUE(alive(name)) << name << "\n" << log(name);
            int port = frame_test::listening_port(log(name), "stream");
            ASSERT_GT(port, 0) << name;
            ports_[name] = port;
            map += name + " " + std::to_string(port) + "\n";
        }
        std::string tmp = dir_.file("ports.tmp");
        std::ofstream(tmp) << map;
        ASSERT_EQ(::rename(tmp.c_str(), dir_.file("ports").c_str()), 0);
    }

    void start(const std::string& name, const std::string& kind, const std::string& extra) {
        std::vector<std::string> words = {TREE_TEST_NODE,
                                          "-f",
                                          "--machine=" + name,
                                          "--log=" + dir_.file(name) + ".log",
                                          "--debug=D_HIERARCHICAL",
                                          "--stream-port=any",
                                          "--munge-socket=" + harness::SuiteMunged::socket(),
                                          "--port-map=" + dir_.file("ports"),
                                          "--tree-attempts=2",
                                          "--retry-ms=50",
                                          "--no-config",
                                          kind};
        if (!extra.empty()) {
            words.push_back(extra);
        }
        pid_t pid = harness::spawn(words, dir_.file(name) + ".out");
        ASSERT_GT(pid, 0);
        pids_[name] = pid;
    }

    bool alive(const std::string& name) {
        pid_t& pid = pids_[name];
        if (pid <= 0) {
            return false;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        return true;
    }

    void stop(const std::string& name) {
        pid_t& pid = pids_[name];
        ASSERT_GT(pid, 0);
        harness::kill_and_reap(pid);
        pid = -1;
    }

    std::string log(const std::string& name) const { return harness::read_file(dir_.file(name) + ".log"); }
    bool logged(const std::string& name, const std::string& text) const {
        return log(name).find(text) != std::string::npos;
    }

    // Asks the root to send a message to all nodes; answers its id.
    long long send(int fanout, int flag) {
        frame_test::Client c;
        std::string why;
        EXPECT_TRUE(c.connectTcp(ports_["root"], KIND_COMMAND, &why)) << why;
        Vector<string> names(0, 5);
        for (const std::string& n : names_) {
            names.insert(string(n.c_str()));
        }
        long long id = 0;
        EXPECT_TRUE(c.begin(320) && c.stream().route(fanout) && c.stream().route(flag) &&
                    names.route(c.stream()) && c.send() && c.reply() && c.stream().route(id));
        EXPECT_NE(id, 0);
        c.endTransmission();
        return id;
    }

    // Waits until every live node has finished the message (its "done" line).
    bool waitDone(long long id) {
        std::string done = "Hierarchical message " + std::to_string(id) + " done at level";
        return harness::eventually(
            [&] {
                for (const std::string& n : names_) {
                    if (pids_[n] > 0 && !logged(n, done)) {
                        return false;
                    }
                }
                return true;
            },
            kWaitMs);
    }

    // The deliveries of message id in a node's log.
    std::vector<Delivery> deliveries(const std::string& name, long long id) const {
        std::vector<Delivery> found;
        std::regex line("TreeTest: delivered id=" + std::to_string(id) +
                        " at=(\\S+) parent=(\\S+) level=(\\d+) children=(\\d+) t=(\\d+)");
        std::string text = log(name);
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
            Delivery d;
            d.parent = (*it)[2];
            d.level = std::stoi((*it)[3]);
            d.children = std::stoi((*it)[4]);
            d.t = std::stoll((*it)[5]);
            EXPECT_EQ((*it)[1], name);
            found.push_back(d);
        }
        return found;
    }

    // The reports of message id that reached the root ("NAME:CODE,...").
    std::vector<std::string> reports(long long id) const {
        std::vector<std::string> found;
        std::regex line("TreeTest: report id=" + std::to_string(id) + " failed=(\\S+)");
        std::string text = log("root");
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
            found.push_back((*it)[1]);
        }
        return found;
    }

    // The number of failure reports the nodes sent for message id.
    int reportsSent(long long id) const {
        int n = 0;
        for (const std::string& name : names_) {
            n += count_of(log(name), "Hierarchical message " + std::to_string(id) + ": reporting ");
        }
        return n;
    }

    // Every live node took message id exactly once, from its nearest live ancestor in the ideal tree (the
    // root for none), at its level, after that sender's own delivery.
    void checkTree(long long id, int fanout) {
        int n = static_cast<int>(names_.size());
        Ideal ideal(n, fanout);
        std::map<int, Delivery> got;
        for (int i = 0; i < n; ++i) {
            if (pids_[names_[i]] <= 0) {
                EXPECT_TRUE(deliveries(names_[i], id).empty()) << names_[i];
                continue;
            }
            std::vector<Delivery> d = deliveries(names_[i], id);
            ASSERT_EQ(d.size(), 1u) << names_[i] << " took the message " << d.size() << " times";
            got[i] = d[0];
        }
        for (auto& [i, d] : got) {
            SCOPED_TRACE(names_[i]);
            int p = ideal.parent[static_cast<size_t>(i)];
            while (p >= 0 && got.count(p) == 0) {
                p = ideal.parent[static_cast<size_t>(p)];
            }
            EXPECT_EQ(d.parent, p >= 0 ? names_[p] : "root");
            EXPECT_EQ(d.level, ideal.level[static_cast<size_t>(i)]);
            EXPECT_EQ(d.children, ideal.children[static_cast<size_t>(i)]);
            if (p >= 0) {
                EXPECT_LT(got[p].t, d.t) << "delivered before its sender " << names_[p];
            }
        }
    }

    harness::TempDir dir_{"kelda-tree"};
    std::vector<std::string> names_;
    std::map<std::string, pid_t> pids_;
    std::map<std::string, int> ports_;
};

}  // namespace

TEST_F(TreeCluster, ReachesFifteenNodesOnceEachInTreeOrder) {
    startCluster(15);
    long long id = send(2, 1);
    ASSERT_TRUE(waitDone(id));
    checkTree(id, 2);
    EXPECT_EQ(reportsSent(id), 0);
    EXPECT_TRUE(reports(id).empty());
}

// node5 down: node1 (its parent) names it in one report and reaches node9 and node13 itself. Then node0
// (the tree's root) down as well: the root names it (reportFailure in the root's own process) and reaches
// node1 and node2 itself; node1 still names node5.
TEST_F(TreeCluster, DownNodesAreReportedOnceAndTheNodesBelowThemAreStillReached) {
    startCluster(15);
    stop("node5");
    long long first = send(2, 1);
    ASSERT_TRUE(waitDone(first));
    checkTree(first, 2);
    EXPECT_EQ(deliveries("node9", first)[0].parent, "node1");
    EXPECT_EQ(deliveries("node13", first)[0].parent, "node1");
    EXPECT_EQ(reportsSent(first), 1);
    ASSERT_TRUE(harness::eventually([&] { return !reports(first).empty(); }, kWaitMs)) << log("root");
    EXPECT_EQ(reports(first), (std::vector<std::string>{"node5:4"}));

    stop("node0");
    long long second = send(2, 1);
    ASSERT_TRUE(waitDone(second));
    checkTree(second, 2);
    EXPECT_EQ(deliveries("node1", second)[0].parent, "root");
    EXPECT_EQ(deliveries("node2", second)[0].parent, "root");
    EXPECT_EQ(reportsSent(second), 1);
    ASSERT_TRUE(harness::eventually([&] { return reports(second).size() == 2; }, kWaitMs)) << log("root");
    std::vector<std::string> got = reports(second);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"node0:4", "node5:4"}));
}

// A node whose delivery fails reports itself with its result (0x1000 | 8) and still forwards: fan-out 3
// over 7 nodes, node2 failing, its child node5 reached.
TEST_F(TreeCluster, FailedDeliveryIsReportedWithItsResultAndTheMessageGoesOn) {
    startCluster(7, {{"node2", "--fail-delivery=8"}});
    long long id = send(3, 0);
    ASSERT_TRUE(waitDone(id));
    checkTree(id, 3);
    EXPECT_EQ(deliveries("node5", id)[0].parent, "node2");
    ASSERT_TRUE(harness::eventually([&] { return !reports(id).empty(); }, kWaitMs)) << log("root");
    EXPECT_EQ(reports(id), (std::vector<std::string>{"node2:" + std::to_string(0x1008)}));
    EXPECT_EQ(reportsSent(id), 1);
}
