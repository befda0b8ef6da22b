// The resource manager with the real execution daemons and region manager of a cluster: every node's
// adapter list reaches it, the region manager's notice names its region's manager and its heartbeat reports
// are taken, a stopped region manager leaves its region without one until it announces itself again.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/cluster/cluster.h"

namespace {

using cluster_test::Cluster;
using cluster_test::kWaitMs;
using cluster_test::tail;

using ClusterRegions = cluster_test::NamespaceHostsTest;

// h1 runs the resource manager and r1's region manager; all three hosts are r1's, each with eth0.
TEST_F(ClusterRegions, TheRealDaemonsReportsReachTheResourceManagerAndASilentRegionManagerIsSeen) {
    Cluster cluster(3);
    cluster.resourceManager = KELDA_RESOURCE_MGR;
    cluster.extra =
        "RESOURCE_MGR_DEBUG = D_SCHEDULER D_TRANSACTION\nMACHINE_UPDATE_INTERVAL = 3\n"
        "REGION_MGR = " KELDA_REGION_MGR "\nREGION_MGR_LOG = " +
        cluster.hostPath("log/RegionMgrLog") +
        "\nregion r1 {\nREGION_MGR_LIST = h1\nADAPTER_HEARTBEAT_INTERVAL = 1\n"
        "ADAPTER_HEARTBEAT_RETRIES = 3\n}\n";
    for (auto& h : cluster.hosts) {
        h->stanza = "REGION = r1\nadapter eth0 {\nINTERFACE_NAME = eth0\n}\n";
    }
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    ASSERT_GT(cluster.waitDaemon(0, "Kelda_resource_mgr", 1), 0);
    ASSERT_GT(cluster.waitDaemon(0, "Kelda_region_mgr", 1), 0);
    auto rm_log = [&] { return cluster.log(0, "ResourceMgrLog"); };
    for (const char* h : {"h1", "h2", "h3"}) {
        EXPECT_TRUE(cluster.waitForLog(0, "ResourceMgrLog",
                                       std::string("@@@ SendAllAdaptersLocalTransaction from ") + h))
            << tail(rm_log());
    }
    EXPECT_EQ(rm_log().find("Filter prevented transaction"), std::string::npos) << tail(rm_log());
    harness::Outcome a = cluster.run(1, {KZRSTATUS, "-a"});
    for (const char* h : {"h1\neth0\n", "h2\neth0\n", "h3\neth0\n"}) {
        EXPECT_NE(a.out.find(h), std::string::npos) << a.out << a.err;
    }
    // The region manager announces itself; its heartbeat reports follow and are taken.
    ASSERT_TRUE(cluster.waitForLog(0, "ResourceMgrLog",
                                   "REGION_MGR_NOTIFY: Received new region manager h1 for region r1"))
        << tail(rm_log());
    EXPECT_TRUE(cluster.waitForLog(0, "ResourceMgrLog",
                                   "HeartbeatStatusLocalTransaction: Routed machine context for h2."))
        << tail(rm_log()) << tail(cluster.log(0, "RegionMgrLog"));
    EXPECT_EQ(cluster.run(1, {KZRSTATUS, "-d"}).out.find("r1: h1\n"), 0u);

    // Stopped past the machine update interval: r1 has no manager, its machines are announced.
    const int regmgr = cluster.waitDaemon(0, "Kelda_region_mgr", 1);
    ASSERT_TRUE(cluster.signal(0, regmgr, SIGSTOP));
    std::string d;
    EXPECT_TRUE(harness::eventually(
        [&] {
            d = cluster.run(1, {KZRSTATUS, "-d"}).out;
            return d.find("r1: None\n") == 0;
        },
        kWaitMs))
        << d << tail(rm_log());
    for (const char* h : {"h1", "h2", "h3"}) {
        EXPECT_NE(rm_log().find(std::string("Send KZR_MACHINE_UPDATE_ADAPTER_EVENT for machine ") + h),
                  std::string::npos);
    }
    // Going on, its signs of life are refused until it announces itself (SIGHUP).
    ASSERT_TRUE(cluster.signal(0, regmgr, SIGCONT));
    EXPECT_TRUE(cluster.waitForLog(0, "ResourceMgrLog",
                                   "REGION_MGR_UPDATE: bad state! the machine h1 is in REGMGR_DOWN now."))
        << tail(rm_log());
    ASSERT_TRUE(cluster.signal(0, regmgr, SIGHUP));
    EXPECT_TRUE(harness::eventually(
        [&] {
            d = cluster.run(1, {KZRSTATUS, "-d"}).out;
            return d.find("r1: h1\n") == 0;
        },
        kWaitMs))
        << d << tail(rm_log());
}

}  // namespace
