// The central and the resource manager's failover between the masters of a cluster: the alternate takes
// over when the primary falls silent, every other host is told, and the alternate steps back when the
// primary is heard again; the master of the active resource manager keeps the job manager host list, also
// after a takeover.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cluster/cluster.h"

namespace {

using cluster_test::Cluster;
using cluster_test::kWaitMs;
using cluster_test::tail;

using ManagerFailover = cluster_test::NamespaceHostsTest;

std::string masters(const Cluster& cluster) {
    std::string out;
    for (const auto& h : cluster.hosts) {
        out += "== " + h->name + " MasterLog\n" + tail(h->masterLog());
    }
    return out;
}

bool mailed(const Cluster& cluster, size_t i, const std::string& text) {
    for (const std::string& m : cluster.hosts[i]->mails()) {
        if (m.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// h1 is the primary central manager, h2 its alternate, h3 no candidate.
TEST_F(ManagerFailover, TheAlternateTakesOverFromASilentPrimaryAndStepsBackWhenItIsHeardAgain) {
    Cluster cluster(3);
    cluster.centralManagers = "h1 h2";
    cluster.extra = "FAILOVER_HEARTBEAT_INTERVAL = 1\nFAILOVER_HEARTBEAT_RETRIES = 6\n";
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    const std::string take_over = "Alternate central manager h2 will become an active central manager";
    // The primary's heartbeats keep the alternate standing by.
    std::this_thread::sleep_for(std::chrono::seconds(13));
    ASSERT_EQ(cluster.hosts[1]->masterLog().find(take_over), std::string::npos) << masters(cluster);
    ASSERT_TRUE(cluster.daemonPids(1, "Kelda_negotiator").empty());

    // The primary is cut off: the alternate finds it silent, takes over and runs the central manager.
    ASSERT_TRUE(cluster.link(0, false));
    EXPECT_TRUE(cluster.waitForLog(1, "MasterLog", "NOT receiving heartbeat from central manager h1"))
        << masters(cluster);
    ASSERT_TRUE(cluster.waitForLog(1, "MasterLog", take_over)) << masters(cluster);
    EXPECT_GT(cluster.waitDaemon(1, "Kelda_negotiator", 1), 0) << masters(cluster);
    EXPECT_TRUE(harness::eventually([&] { return mailed(cluster, 1, "Central manager recovery took place"); },
                                    kWaitMs))
        << masters(cluster);
    // Its central manager announces itself; the master tells the host that is no candidate, whose master
    // switches and passes the name on to its daemons.
    EXPECT_TRUE(cluster.waitForLog(2, "MasterLog", "CM_NOTIFY: Received new central manager: h2"))
        << masters(cluster);
    EXPECT_TRUE(cluster.waitForLog(2, "MasterLog", "Switching central manager to h2")) << masters(cluster);

    // The primary is back: its heartbeat makes the alternate step back, stop its central manager and tell
    // the primary, which recycles its own.
    ASSERT_TRUE(cluster.link(0, true));
    ASSERT_TRUE(
        cluster.waitForLog(1, "MasterLog", "Alternate central manager h2 will return to stand-by state"))
        << masters(cluster);
    EXPECT_TRUE(cluster.waitForLog(1, "MasterLog", "Switching central manager to h1")) << masters(cluster);
    EXPECT_TRUE(cluster.waitForLog(0, "MasterLog", "due to retiring alternate central manager h2"))
        << masters(cluster);
    EXPECT_TRUE(harness::eventually(
        [&] { return mailed(cluster, 1, "Alternate central manager returned to stand-by state"); }, kWaitMs))
        << masters(cluster);
    EXPECT_GT(cluster.waitDaemon(0, "Kelda_negotiator", 2), 0) << "the primary's central manager recycled";
}

// The public job managers host i's master hands out (transaction 15): "hosts" and the names.
std::string public_schedds(Cluster& cluster, size_t i) {
    return cluster.run(i, {CONFIG_CLIENT, "9616", "15"}).out;
}

// h1 is the primary resource manager, h2 its alternate, h3 no candidate; h1 and h3 are public job manager
// hosts, h2 is not.
TEST_F(ManagerFailover, TheAlternateResourceManagerTakesOverAndItsMasterKeepsTheJobManagerList) {
    Cluster cluster(3);
    cluster.resourceManagers = "h1 h2";
    cluster.resourceManager = KELDA_RESOURCE_MGR;
    cluster.hosts[0]->stanza = "SCHEDD_HOST = true\n";
    cluster.hosts[2]->stanza = "SCHEDD_HOST = true\n";
    cluster.extra = "FAILOVER_HEARTBEAT_INTERVAL = 1\nFAILOVER_HEARTBEAT_RETRIES = 4\n";
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    ASSERT_GT(cluster.waitDaemon(0, "Kelda_resource_mgr", 1), 0) << masters(cluster);
    // The primary's master asks its resource manager for the active job managers and hands out the public
    // ones, the first moving on by one at every request.
    std::string first;
    EXPECT_TRUE(harness::eventually(
        [&] {
            first = public_schedds(cluster, 0);
            return first == "hosts h1 h3\n" || first == "hosts h3 h1\n";
        },
        kWaitMs))
        << first << masters(cluster);
    EXPECT_EQ(public_schedds(cluster, 0), first == "hosts h1 h3\n" ? "hosts h3 h1\n" : "hosts h1 h3\n");
    // The alternate's master keeps no list while it stands by.
    EXPECT_EQ(public_schedds(cluster, 1), "hosts\n");
    ASSERT_TRUE(cluster.daemonPids(1, "Kelda_resource_mgr").empty());

    // The primary is cut off: the alternate takes over and runs the resource manager.
    ASSERT_TRUE(cluster.link(0, false));
    EXPECT_TRUE(cluster.waitForLog(1, "MasterLog", "NOT receiving heartbeat from resource manager h1"))
        << masters(cluster);
    ASSERT_TRUE(cluster.waitForLog(1, "MasterLog",
                                   "Alternate resource manager h2 will become an active resource manager"))
        << masters(cluster);
    EXPECT_GT(cluster.waitDaemon(1, "Kelda_resource_mgr", 1), 0) << masters(cluster);
    EXPECT_TRUE(harness::eventually(
        [&] { return mailed(cluster, 1, "Resource manager recovery took place"); }, kWaitMs))
        << masters(cluster);
    EXPECT_TRUE(cluster.waitForLog(2, "MasterLog", "Switching resource manager to h2")) << masters(cluster);
    // Its master now keeps the list: the job managers that report to the new resource manager, of which
    // h3's is public (h1's is cut off, h2's is not public).
    std::string after;
    EXPECT_TRUE(harness::eventually(
        [&] {
            after = public_schedds(cluster, 1);
            return after == "hosts h3\n";
        },
        kWaitMs))
        << after << masters(cluster) << tail(cluster.log(1, "ResourceMgrLog"));
    harness::Outcome status = cluster.run(2, {KZRSTATUS});
    EXPECT_NE(status.out.find("The Resource Manager is defined on h1, but is unusable"), std::string::npos)
        << status.out << status.err;
    EXPECT_NE(status.out.find("Alternate Resource Manager is serving from h2"), std::string::npos)
        << status.out;
    // The cut-off primary is absent; the serving alternate is not, though no execution daemon's report
    // names it as the resource manager's own host.
    const size_t absent = status.out.find("absent\n");
    const std::string absentees = absent == std::string::npos
                                      ? ""
                                      : status.out.substr(absent, status.out.find("\n\n", absent) - absent);
    EXPECT_NE(absentees.find("h1"), std::string::npos) << status.out;
    EXPECT_EQ(absentees.find("h2"), std::string::npos) << status.out;
    // The daemons of the other hosts report to the new resource manager.
    EXPECT_TRUE(cluster.waitForLog(1, "ResourceMgrLog", "Schedd on machine h3 is up"))
        << tail(cluster.log(1, "ResourceMgrLog"));

    // The primary is back: the alternate steps back to stand-by.
    ASSERT_TRUE(cluster.link(0, true));
    EXPECT_TRUE(
        cluster.waitForLog(1, "MasterLog", "Alternate resource manager h2 will return to stand-by state"))
        << masters(cluster);
    EXPECT_TRUE(harness::eventually(
        [&] { return mailed(cluster, 1, "Alternate resource manager returned to stand-by state"); }, kWaitMs))
        << masters(cluster);
}

// Region R1 has the region manager candidates h2 and h3, region R2 has h4 (and h3, which is R1's); h1
// belongs to no region.
TEST_F(ManagerFailover, TheRegionsAlternateTakesOverItsRegionAndIgnoresAnotherRegionsManager) {
    Cluster cluster(4);
    // The masters log the region notices (D_SCHEDULER), the execution daemons the notices they get (D_STEP).
    cluster.extra =
        "MASTER_DEBUG = D_SCHEDULER\nSTARTD_DEBUG = D_STEP\nFAILOVER_HEARTBEAT_INTERVAL = "
        "1\nFAILOVER_HEARTBEAT_RETRIES = 4\n"
        "REGION_MGR = " KELDA_REGION_MGR "\nREGION_MGR_LOG = " +
        cluster.hostPath("log/RegionMgrLog") +
        "\nregion R1 {\nREGION_MGR_LIST = h2 h3\n}\nregion R2 {\nREGION_MGR_LIST = h4 h3\n}\n";
    cluster.hosts[1]->stanza = "REGION = R1\n";
    cluster.hosts[2]->stanza = "REGION = R1\n";
    cluster.hosts[3]->stanza = "REGION = R2\n";
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    ASSERT_GT(cluster.waitDaemon(1, "Kelda_region_mgr", 1), 0) << masters(cluster);
    ASSERT_GT(cluster.waitDaemon(3, "Kelda_region_mgr", 1), 0) << masters(cluster);
    // h4, R2's manager, sends its heartbeats to h3, which is R1's: h3 ignores them.
    EXPECT_TRUE(cluster.waitForLog(2, "MasterLog",
                                   "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine h4"))
        << masters(cluster);
    EXPECT_TRUE(cluster.daemonPids(2, "Kelda_region_mgr").empty());

    // R1's primary is cut off: h3 takes over, runs the region manager and announces it to its region.
    ASSERT_TRUE(cluster.link(1, false));
    EXPECT_TRUE(cluster.waitForLog(2, "MasterLog", "NOT receiving heartbeat from region manager h2"))
        << masters(cluster);
    ASSERT_TRUE(cluster.waitForLog(2, "MasterLog",
                                   "Alternate region manager h3 will become an active region manager"))
        << masters(cluster);
    EXPECT_GT(cluster.waitDaemon(2, "Kelda_region_mgr", 1), 0) << masters(cluster);
    EXPECT_TRUE(cluster.waitForLog(2, "MasterLog", "REGION: region=R1,active_region_manager=h3,"))
        << masters(cluster);
    // The region's own execution daemon hears of it; those of the host outside the regions and of the other
    // region do not.
    EXPECT_TRUE(cluster.waitForLog(2, "StartdLog", "REGION_MGR_NOTIFY: Received new region manager h3"))
        << tail(cluster.log(2, "StartdLog"));
    for (size_t i : {size_t{0}, size_t{3}}) {
        EXPECT_EQ(cluster.log(i, "StartdLog").find("Received new region manager h3"), std::string::npos)
            << cluster.hosts[i]->name;
    }
    // R2 goes on under h4: the bad heartbeats changed nothing there.
    EXPECT_EQ(cluster.hosts[3]->masterLog().find("will become an active region manager"), std::string::npos);
    EXPECT_EQ(cluster.daemonPids(3, "Kelda_region_mgr").size(), 1u);
}

}  // namespace
