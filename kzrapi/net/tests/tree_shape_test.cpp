// The shape of the tree of a tree message and the take-over of failed nodes: the hops of
// HierarchicalCommunique::childHops and the failure handling of HierarchicalSendSet, driven by a small
// in-memory network in which some nodes are down.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/HierarchicalSend.h"

namespace {

Vector<string> names_of(int n) {
    Vector<string> v(0, 5);
    for (int i = 0; i < n; ++i) {
        v.insert(string(("node" + std::to_string(i)).c_str()));
    }
    return v;
}

int index_of(const string& name) {
    return std::stoi(std::string(name.data()).substr(4));
}

// The tree as the job query draws it: host 0 the root, the children of index reached with stride being
// index + k*stride (k = 1..F), reached with stride*F. Fills the parent (-1 for the root) and the depth.
void ideal_tree(long long index, long long stride, int fanout, int depth, int count, std::vector<int>& parent,
                std::vector<int>& level) {
    level[static_cast<size_t>(index)] = depth;
    for (long long child : HierarchicalCommunique::childIndexes(index, stride, fanout, count)) {
        parent[static_cast<size_t>(child)] = static_cast<int>(index);
        ideal_tree(child, stride * fanout, fanout, depth + 1, count, parent, level);
    }
}

void preorder(long long index, long long stride, int fanout, int count, std::vector<long long>& out) {
    out.push_back(index);
    for (long long child : HierarchicalCommunique::childIndexes(index, stride, fanout, count)) {
        preorder(child, stride * fanout, fanout, count, out);
    }
}

TEST(TreeShape, ChildIndexesDrawTheQueryTree) {
    std::vector<long long> order;
    preorder(0, 1, 2, 5, order);
    EXPECT_EQ(order, (std::vector<long long>{0, 1, 3, 2, 4}));
    EXPECT_EQ(HierarchicalCommunique::childIndexes(1, 2, 2, 15), (std::vector<long long>{3, 5}));
    EXPECT_EQ(HierarchicalCommunique::childIndexes(6, 4, 2, 15), (std::vector<long long>{10, 14}));
    EXPECT_TRUE(HierarchicalCommunique::childIndexes(7, 8, 2, 15).empty());
}

// Walking childHops from the root hop reaches every index once, each hop's list being its subtree with
// itself first, at the level and position of the query's tree.
TEST(TreeShape, HopsCoverTheListOnceInTheQueryTree) {
    const std::vector<std::pair<int, int>> cases = {{1, 2},   {2, 2}, {15, 2}, {16, 3},
                                                    {100, 4}, {7, 1}, {10, 20}};
    for (const auto& c : cases) {
        // Plain names: the lambda below captures them.
        const int n = c.first;
        const int fanout = c.second;
        SCOPED_TRACE("n=" + std::to_string(n) + " fanout=" + std::to_string(fanout));
        Vector<string> all = names_of(n);
        std::vector<int> parent(static_cast<size_t>(n), -1), level(static_cast<size_t>(n), -1);
        ideal_tree(0, 1, fanout, 0, n, parent, level);
        std::vector<int> seen(static_cast<size_t>(n), 0);
        std::function<void(const HierarchicalHop&, int)> walk = [&](const HierarchicalHop& hop, int from) {
            int me = static_cast<int>(hop.position);
            ASSERT_GE(me, 0);
            ASSERT_LT(me, n);
            ++seen[static_cast<size_t>(me)];
            EXPECT_EQ(index_of(hop.names[0]), me);
            EXPECT_EQ(parent[static_cast<size_t>(me)], from);
            EXPECT_EQ(hop.level, level[static_cast<size_t>(me)]);
            long long stride = HierarchicalCommunique::strideAt(hop.level, fanout);
            for (int j = 0; j < hop.names.size(); ++j) {
                EXPECT_EQ(index_of(hop.names[j]), me + j * stride);
            }
            std::vector<HierarchicalHop> children = HierarchicalCommunique::childHops(hop, fanout);
            EXPECT_EQ(static_cast<int>(children.size()), std::min(fanout, hop.names.size() - 1));
            for (const HierarchicalHop& child : children) {
                walk(child, me);
            }
        };
        HierarchicalHop root;
        root.names = all;
        walk(root, -1);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << "index " << i;
        }
    }
}

// A network of n nodes, some down and some whose acknowledgement is lost; each node that gets the message
// sends to its children through a HierarchicalSendSet, as HierarchicalCommunique::receive does.
struct Network {
    int fanout = 2;
    std::set<int> down;
    std::set<int> lost_ack;
    bool stopping = false;
    std::map<int, int> deliveries;  // copies taken, by node (copies at one position count once, as the
                                    // receiver's memory of taken messages does)
    std::map<int, std::set<long long>> positions;
    std::map<int, int> sender;  // the node that sent the copy taken (-1: the originator)
    std::map<int, int> levels;
    std::vector<std::pair<int, HierarchicalFailure>> reports;  // reporter (-1: the originator), failure

    void send(int me, const std::vector<HierarchicalHop>& hops) {
        std::vector<HierarchicalHop> reached;
        auto set = std::make_shared<HierarchicalSendSet>(
            fanout, 1, [&](HierarchicalSendSet& s, const HierarchicalHop& hop) {
                int to = index_of(hop.names[0]);
                if (down.count(to) != 0) {
                    s.complete(hop, HierarchicalData::HIC_ERR_UNREACHABLE);
                    return;
                }
                if (positions[to].insert(hop.position).second) {
                    ++deliveries[to];
                    sender[to] = me;
                    levels[to] = hop.level;
                    reached.push_back(hop);
                }
                s.complete(hop, lost_ack.count(to) != 0 ? HierarchicalData::HIC_ERR_NO_ACK : 0);
            });
        for (const HierarchicalHop& hop : hops) {
            set->send(hop);
        }
        set->run([this] { return stopping; });
        for (const HierarchicalFailure& f : set->failures()) {
            reports.push_back({me, f});
        }
        for (const HierarchicalHop& hop : reached) {
            send(index_of(hop.names[0]), HierarchicalCommunique::childHops(hop, fanout));
        }
    }

    void start(int n) {
        HierarchicalHop root;
        root.names = names_of(n);
        send(-1, {root});
    }
};

// The nearest ancestor in the ideal tree that is up (-1: none, the originator sends).
int alive_ancestor(const std::vector<int>& parent, const std::set<int>& down, int node) {
    int p = parent[static_cast<size_t>(node)];
    while (p >= 0 && down.count(p) != 0) {
        p = parent[static_cast<size_t>(p)];
    }
    return p;
}

TEST(TreeShape, DownNodesAreReportedByTheirNearestLiveAncestorWhoReachesTheirSubtree) {
    const int n = 15;
    const std::vector<std::set<int>> cases = {{}, {5}, {0}, {0, 5}, {5, 9}, {14}, {1, 3, 7}, {0, 1, 2}};
    for (const std::set<int>& down : cases) {
        std::string what = "down:";
        for (int d : down) {
            what += " " + std::to_string(d);
        }
        SCOPED_TRACE(what);
        std::vector<int> parent(n, -1), level(n, -1);
        ideal_tree(0, 1, 2, 0, n, parent, level);
        Network net;
        net.down = down;
        net.start(n);
        int reported = 0;
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE("node" + std::to_string(i));
            if (down.count(i) != 0) {
                EXPECT_EQ(net.deliveries.count(i), 0u);
                continue;
            }
            EXPECT_EQ(net.deliveries[i], 1);
            EXPECT_EQ(net.sender[i], alive_ancestor(parent, down, i));
            EXPECT_EQ(net.levels[i], level[static_cast<size_t>(i)]);
        }
        for (const auto& [reporter, failure] : net.reports) {
            int node = index_of(failure.name);
            EXPECT_EQ(down.count(node), 1u) << failure.name.data();
            EXPECT_EQ(reporter, alive_ancestor(parent, down, node)) << failure.name.data();
            EXPECT_EQ(failure.code, HierarchicalData::HIC_ERR_UNREACHABLE);
            EXPECT_EQ(failure.position, node);
            ++reported;
        }
        EXPECT_EQ(reported, static_cast<int>(down.size()));
    }
}

// A node that took the message without acknowledging it is named (0x20) and its children are still
// reached; the sender's copies go to the same positions as the node's own, so the receivers take one.
TEST(TreeShape, LostAcknowledgementIsReportedAndItsChildrenAreStillReached) {
    Network net;
    net.lost_ack = {1};
    net.start(15);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(net.deliveries[i], 1) << i;
        EXPECT_EQ(net.positions[i], (std::set<long long>{i})) << i;
    }
    ASSERT_EQ(net.reports.size(), 1u);
    EXPECT_EQ(net.reports[0].first, 0);
    EXPECT_STREQ(net.reports[0].second.name.data(), "node1");
    EXPECT_EQ(net.reports[0].second.code, HierarchicalData::HIC_ERR_NO_ACK);
}

// While the process shuts down no send starts: the failed node's whole subtree is named, in tree order.
TEST(TreeShape, ShutdownNamesTheSubtreeOfAFailedNodeInsteadOfReachingIt) {
    Network net;
    net.down = {1};
    net.stopping = true;
    net.start(15);
    std::vector<std::string> named;
    for (const auto& [reporter, failure] : net.reports) {
        EXPECT_EQ(reporter, 0);
        EXPECT_EQ(failure.code, HierarchicalData::HIC_ERR_UNREACHABLE);
        named.push_back(failure.name.data());
    }
    EXPECT_EQ(named,
              (std::vector<std::string>{"node1", "node3", "node5", "node7", "node9", "node11", "node13"}));
    for (int odd = 1; odd < 15; odd += 2) {
        EXPECT_EQ(net.deliveries.count(odd), 0u) << odd;
    }
}

}  // namespace
