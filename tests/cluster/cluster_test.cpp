// Several hosts on one machine (tests/cluster/cluster.h): each in network namespaces of its own on one
// bridge, with the real daemons started by kzrctl on every host.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/cluster/cluster.h"

namespace {

using cluster_test::Cluster;

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = Cluster::unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << "The cluster tests need network namespaces: " << why << ".";
        }
    }
};

TEST_F(ClusterTest, EightHostsStartAndReportToTheCentralManager) {
    Cluster cluster(8);
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "") << cluster.hosts[0]->masterLog();
    for (size_t i = 0; i < cluster.hosts.size(); ++i) {
        harness::Outcome name = cluster.run(i, {"hostname"});
        EXPECT_EQ(name.out, cluster.hosts[i]->name + "\n");
    }
    std::cerr << cluster.log(0, "NegotiatorLog") << cluster.log(1, "StartdLog") << cluster.log(1, "ScheddLog");
}

}  // namespace
