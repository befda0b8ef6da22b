// A lost job manager's spool moved to another host's job manager, on namespace hosts with the real master,
// resource manager, negotiator, job managers, execution daemons and starters: h1 serves the managers and
// runs an execution daemon, h2's job manager holds the jobs (it runs no execution daemon), h3 takes them:
// one whose step runs on another host while h2 is lost, and two queued.

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/cluster/cluster.h"

namespace {

using cluster_test::Cluster;
using cluster_test::kWaitMs;
using cluster_test::submitted;
using cluster_test::tail;

// The number of job records on a host's job queue file (a job stored twice counts twice).
size_t stored(const Cluster& cluster, size_t host) {
    size_t n = 0;
    for (const auto& [id, times] : cluster_test::queue_of(cluster, host)) {
        n += static_cast<size_t>(times);
    }
    return n;
}

TEST(MoveSpoolCluster, ACutOffJobManagersRunningAndQueuedJobsEndOnceWithTheJobManagerItsSpoolWasMovedTo) {
    const std::string why = Cluster::unavailable();
    if (!why.empty()) {
        GTEST_SKIP() << "The cluster tests need network namespaces: " << why << ".";
    }
    Cluster cluster(3);
    cluster.resourceManager = KELDA_RESOURCE_MGR;
    cluster.hosts[1]->runsStartd = false;
    cluster.extra = "MACHINE_UPDATE_INTERVAL = 5\n";
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    cluster.userJobs();
    // A step of h2's job manager runs (its task sleeps for 30 seconds) on another host.
    harness::Outcome first = cluster.run(1, cluster.submitLoop(1, 1, 30, "run"));
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    std::vector<std::string> running = submitted(first.out);
    ASSERT_EQ(running.size(), 1u) << first.out;
    ASSERT_TRUE(harness::eventually(
        [&] {
            for (size_t i : {0, 2}) {
                std::string n =
                    cluster.run(i, {"pgrep", "-c", "-u", std::to_string(cluster.uid), "-x", "sleep"}).out;
                if (std::atoi(n.c_str()) > 0) {
                    return true;
                }
            }
            return false;
        },
        kWaitMs))
        << tail(cluster.log(1, "ScheddLog"));
    // Cut off, h2's job manager keeps what is submitted there: it cannot tell the central manager.
    ASSERT_TRUE(cluster.link(1, false));
    harness::Outcome submit = cluster.run(1, cluster.submitLoop(1, 2));
    ASSERT_EQ(submit.status, 0) << submit.out << submit.err;
    std::vector<std::string> ids = submitted(submit.out);
    ASSERT_EQ(ids.size(), 2u) << submit.out;
    // The host is lost: its daemons stop, and the resource manager holds its job manager as down.
    harness::Outcome stop = cluster.run(1, {KZRCTL, "stop"}, 120000);
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    ASSERT_TRUE(cluster.waitForLog(1, "ScheddLog", "jobs on the queue."))
        << tail(cluster.log(1, "ScheddLog"));
    ASSERT_EQ(stored(cluster, 1), 3u);
    ASSERT_TRUE(cluster.waitForLog(0, "ResourceMgrLog", "Schedd on machine h2 is down"))
        << tail(cluster.log(0, "ResourceMgrLog"));

    const std::string spool = cluster.hosts[1]->file("spool");
    harness::Outcome move = cluster.run(2, {KZRMOVESPOOL, "-h", "h3", "-d", spool});
    EXPECT_EQ(move.status, 0) << move.out << move.err << tail(cluster.log(2, "ScheddLog"));
    EXPECT_NE(move.out.find("The job spool records in " + spool + " are being moved to h3."),
              std::string::npos)
        << move.out;
    for (const std::string& id : {running[0], ids[0], ids[1]}) {
        EXPECT_NE(move.out.find("The records for job " + id + " were successfully transferred."),
                  std::string::npos)
            << move.out;
    }
    EXPECT_NE(move.out.find("The transfer is complete."), std::string::npos) << move.out;
    EXPECT_EQ(stored(cluster, 1), 0u);
    EXPECT_TRUE(cluster.waitForLog(0, "ResourceMgrLog", "The Kelda_schedd on h2 is fenced by root on h3"));

    // Each job runs once, from h3's job manager, into h3's history.
    std::map<std::string, int> records;
    ASSERT_TRUE(harness::eventually(
        [&] {
            records.clear();
            for (const road::HistoryRecord& r : cluster.history(2)) {
                ++records[r.step_id];
            }
            return records.size() >= ids.size() + 1;
        },
        kWaitMs * 4, 500))
        << tail(cluster.log(2, "ScheddLog")) << tail(cluster.log(0, "NegotiatorLog"));
    for (size_t n = 1; n <= ids.size(); ++n) {
        const std::string& id = ids[n - 1];
        EXPECT_EQ(records[id + ".0"], 1) << id;
        const std::string out =
            harness::read_file(cluster.userDir() + "/out/h2." + std::to_string(n) + ".out");
        EXPECT_EQ(harness::count_of(out, "h2 " + std::to_string(n) + " ran as nobody on "), 1) << out;
    }
    // The running step's end reached its new job manager: its execution daemon took the new host and
    // nothing was taken back from it (a step made idle again would run twice).
    const std::string log = cluster.log(2, "ScheddLog");
    EXPECT_NE(log.find("Sending MoveSpoolJobsStartdOutbound to"), std::string::npos) << tail(log);
    EXPECT_EQ(log.find("Performing recovery on step"), std::string::npos) << tail(log);
    EXPECT_EQ(records[running[0] + ".0"], 1) << running[0];
    EXPECT_EQ(harness::count_of(harness::read_file(cluster.userDir() + "/out/run.1.out"),
                                "run 1 ran as nobody on "),
              1);
    EXPECT_TRUE(cluster.history(1).empty());
}

}  // namespace
