// The network tables of a parallel step on hosts in namespaces (tests/cluster/cluster.h), each with a
// switch adapter stand-in: each host's execution daemon builds the rows of its own task, they exchange them
// (NetworkTableCmd) along the step's tree, each loads the complete table on its adapter, and the windows are
// freed again at the step's end.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cluster/cluster.h"
#include "tests/road/road_history.h"

namespace {

using cluster_test::Cluster;
using cluster_test::kWaitMs;
using cluster_test::submitted;

using NetworkTablesCluster = cluster_test::NamespaceHostsTest;

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// The time stamp ("MM/DD HH:MM:SS.micros") of the first line of text that holds what; empty when none.
std::string stamp(const std::string& text, const std::string& what) {
    const size_t at = text.find(what);
    if (at == std::string::npos) {
        return "";
    }
    const size_t line = text.rfind('\n', at);
    return text.substr(line == std::string::npos ? 0 : line + 1, 21);
}

// Every starter log of host i (a running starter's own file, then the merged one).
std::string starter_logs(const Cluster& cluster, size_t i) {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(cluster.hosts[i]->file("log"))) {
        if (e.path().filename().string().rfind("StarterLog", 0) == 0) {
            out += harness::read_file(e.path());
        }
    }
    return out;
}

std::string logs(const Cluster& cluster, size_t i) {
    std::string out;
    for (const char* name : {"StartdLog", "ScheddLog"}) {
        out += "== " + cluster.hosts[i]->name + " " + name + "\n" + cluster_test::tail(cluster.log(i, name));
    }
    return out;
}

// A step of N nodes (2, then 3: a top node and two children) on hosts 1 to N uses network 7 (one table of
// class 0); host 0 only submits. Its task on each host waits for out/go. While it runs each host holds one
// window of its 4 for the step and has loaded, once, the table with every node's row (the children's rows
// reach each other through the top node); at the end every window is free again.
TEST_F(NetworkTablesCluster, AStepsTablesAreExchangedDownItsTreeLoadedOnEveryNodeAndFreedAtItsEnd) {
    for (size_t nodes : {size_t{2}, size_t{3}}) {
        SCOPED_TRACE(std::to_string(nodes) + " nodes");
        Cluster cluster(nodes + 1);
        cluster.hosts[0]->runsStartd = false;
        std::vector<size_t> runs;
        for (size_t i = 1; i <= nodes; ++i) {
            runs.push_back(i);
            cluster.hosts[i]->stanza =
                "adapter sn0 {\nADAPTER_KIND = SWITCH\nSWITCH_WINDOWS = 4\nNETWORK_ID = 7\n"
                "LOGICAL_ID = " +
                std::to_string(20 + i) + "\nINTERFACE_NAME = eth0\n}\n";
        }
        cluster.extra = "STARTD_DEBUG = D_STEP D_SCHEDULER\n";
        ASSERT_EQ(cluster.build(), "");
        ASSERT_EQ(cluster.start(), "");
        cluster.userJobs();
        cluster.userFile("net.cmd",
                         "#!/bin/sh\n#KZ node = " + std::to_string(nodes) +
                             "\n#KZ network = 7, not_shared, 1, 0, switch\n"
                             "#KZ output = out/net.out\n#KZ error = out/net.err\n#KZ queue\n"
                             "i=0\nwhile [ ! -e out/go ] && [ $i -lt 300 ]; do sleep 1; i=$((i+1)); done\n",
                         0755);
        harness::Outcome o = cluster.run(0, cluster.asUser({cluster.userProgram(KZSUBMIT), "net.cmd"}));
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        ASSERT_EQ(submitted(o.out).size(), 1u) << o.out;
        const std::string step = submitted(o.out)[0] + ".0";
        auto state = [&](size_t i) {
            return harness::read_file(cluster.hosts[i]->file("spool/switch.sn0.state"));
        };
        const std::string complete = "The builted network Table (0,0) size " + std::to_string(nodes) +
                                     ", and Total tasks are " + std::to_string(nodes) + ".";
        for (size_t i : runs) {
            SCOPED_TRACE(cluster.hosts[i]->name);
            EXPECT_TRUE(
                cluster.waitForLog(i, "StartdLog", "The Network Tables of step " + step + " are loaded."))
                << logs(cluster, i);
            const std::string log = cluster.log(i, "StartdLog");
            EXPECT_NE(log.find(complete), std::string::npos) << logs(cluster, i);
            EXPECT_GE(count(log, "NTBL: Received Partial Network Table from "), 1) << logs(cluster, i);
            EXPECT_EQ(count(log, "Load Switch Table on adapter sn0"), 1) << logs(cluster, i);
            EXPECT_EQ(count(state(i), " held " + step + "\n"), 1) << state(i);
        }
        // The top node's partial table is complete with its own row and one from each child (2 or 3 of them);
        // each child's with its own (1 of 1).
        std::string all;
        for (size_t i : runs) {
            all += cluster.log(i, "StartdLog");
        }
        EXPECT_EQ(count(all, "is built by " + std::to_string(nodes) + " children and Total Children are  " +
                                 std::to_string(nodes) + "."),
                  1)
            << all;
        EXPECT_EQ(count(all, "is built by 1 children and Total Children are  1."),
                  static_cast<int>(nodes) - 1)
            << all;
        cluster.userFile("out/go", "go\n", 0644);
        ASSERT_TRUE(harness::eventually([&] { return cluster.history(0).size() == 1; }, kWaitMs))
            << logs(cluster, 0) << logs(cluster, 1) << logs(cluster, 2);
        const road::HistoryRecord r = cluster.history(0)[0];
        EXPECT_EQ(r.state, "Completed") << road::describe(r);
        // Each node's start status waited for its tables: the job manager's order to start the tasks, which
        // follows the start status of every machine, reached each starter after every node had loaded them.
        for (size_t i : runs) {
            SCOPED_TRACE(cluster.hosts[i]->name);
            const std::string started =
                stamp(starter_logs(cluster, i), "Step " + step + ": the order to start arrived.");
            ASSERT_FALSE(started.empty()) << starter_logs(cluster, i);
            for (size_t j : runs) {
                const std::string loaded =
                    stamp(cluster.log(j, "StartdLog"), "The Network Tables of step " + step + " are loaded.");
                EXPECT_LT(loaded, started) << cluster.hosts[j]->name;
            }
        }
        for (size_t i : runs) {
            SCOPED_TRACE(cluster.hosts[i]->name);
            EXPECT_TRUE(harness::eventually([&] { return count(state(i), " free -\n") == 4; }, kWaitMs))
                << state(i) << logs(cluster, i);
        }
    }
}

}  // namespace
