// kzrctl stop and start on a one-host cluster of the real daemons (tests/cluster/cluster.h) while a step
// runs whose task started a child, a child in a session of its own and an orphan: after the stop no Kelda
// daemon, no starter and no process of the step is left; after the start the step is in the history once,
// or back in the queue and runs again, once. Three rounds, with process tracking on and off.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cluster/cluster.h"
#include "tests/road/road_history.h"

namespace {

using cluster_test::Cluster;
using cluster_test::kWaitMs;

// The state letter of a process ('?' when it is gone).
char state_of(const std::string& pid) {
    std::string stat = harness::read_file("/proc/" + pid + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The living processes of this machine (a zombie has ended) whose environment holds entry ("NAME=value"),
// but the process tracker, which stays, as a loaded module would, across the daemons' restarts.
std::vector<std::string> living_with(const std::string& entry) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string env = harness::read_file("/proc/" + pid + "/environ");
        const std::string comm = harness::read_file("/proc/" + pid + "/comm");
        const char state = state_of(pid);
        if (env.find(entry + std::string(1, '\0')) != std::string::npos && comm != "Kelda_proctrk\n" &&
            state != 'Z' && state != 'X' && state != '?') {
            out.push_back(pid + " " + comm.substr(0, comm.find('\n')));
        }
    }
    return out;
}

// The step's task: it counts its runs, leaves a child, a child in a session of its own and an orphan, and
// waits.
std::string job_file(const std::string& mark) {
    return "#!/bin/sh\n"
           "#KZ job_name = leave\n"
           "#KZ output = leave.out\n"
           "#KZ error = leave.err\n"
           "#KZ environment = KZ_STOP_MARK=" +
           mark +
           "\n"
           "#KZ queue\n"
           "echo run >> runs." +
           mark +
           "\n"
           "sleep 600 &\n"
           "setsid sleep 600 &\n"
           "(sleep 600 &)\n"
           "wait\n";
}

int lines_of(const std::string& path) {
    std::istringstream in(harness::read_file(path));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
    }
    return n;
}

class StopStart : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        const std::string why = Cluster::unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << "The cluster tests need network namespaces: " << why << ".";
        }
    }
};

TEST_P(StopStart, AStopLeavesNoProcessOfAStepAndTheStepEndsOnceOrRunsAgainOnce) {
    const bool tracking = GetParam();
    Cluster cluster(1);
    if (tracking) {
        std::string module_dir = KELDA_PROCTRK;
        cluster.extra = "PROCESS_TRACKING = true\nPROCESS_TRACKING_EXTENSION = " +
                        module_dir.substr(0, module_dir.rfind('/')) + "\n";
    }
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    if (tracking) {
        ASSERT_TRUE(cluster.waitForLog(0, "StartdLog", "Successfully started process tracking program "))
            << cluster.log(0, "StartdLog");
    }
    const std::string kelda = "KELDA_CONFIG=" + cluster.hostPath("Kelda.cfg");
    int job_count = 0;
    std::string mark;
    std::string step;
    auto submit = [&] {
        // The mark names this test process too: the machine's other tests (the other variant of this one
        // among them) run steps of their own, and the scan for the step's processes must not see theirs.
        mark = "stop" + std::to_string(::getpid()) + "-" + std::to_string(++job_count);
        cluster.userFile(mark + ".cmd", job_file(mark), 0755);
        harness::Outcome o = cluster.run(0, cluster.asUser({cluster.userProgram(KZSUBMIT), mark + ".cmd"}));
        std::vector<std::string> ids = cluster_test::submitted(o.out);
        ASSERT_EQ(ids.size(), 1u) << o.out << o.err;
        step = ids[0] + ".0";
    };
    auto records_of = [&](const std::string& id) {
        int n = 0;
        for (const road::HistoryRecord& r : cluster.history(0)) {
            n += r.step_id == id ? 1 : 0;
        }
        return n;
    };
    ASSERT_NO_FATAL_FAILURE(submit());
    // The runs the step's task had counted before this round.
    int prior = 0;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", step " + step);
        const std::string entry = "KZ_STOP_MARK=" + mark;
        const std::string runs = cluster.userDir() + "/runs." + mark;
        // The task has counted its run and its three processes run (the starter's own processes may carry
        // the step's environment too, so the count alone does not tell that the task got that far).
        auto sleeps = [&] {
            int n = 0;
            for (const std::string& p : living_with(entry)) {
                n += p.size() > 6 && p.compare(p.size() - 6, 6, " sleep") == 0 ? 1 : 0;
            }
            return n;
        };
        ASSERT_TRUE(harness::eventually([&] { return sleeps() >= 3 && lines_of(runs) > prior; }, kWaitMs))
            << testing::PrintToString(living_with(entry)) << cluster.log(0, "StartdLog")
            << cluster.log(0, "ScheddLog");
        const int ran = lines_of(runs);

        harness::Outcome stop = cluster.run(0, {KZRCTL, "stop"});
        ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
        ASSERT_TRUE(harness::eventually([&] { return living_with(kelda).empty(); }, kWaitMs * 3))
            << testing::PrintToString(living_with(kelda));
        // Every Kelda program has ended, the execution daemon by its own shutdown: whatever the step started
        // must have ended before.
        EXPECT_EQ(harness::count_of(cluster.log(0, "StartdLog"), "Shutdown completed. Exiting now."), round);
        EXPECT_EQ(living_with(entry), std::vector<std::string>{})
            << cluster.log(0, "StartdLog") << cluster.log(0, "StarterLog");
        EXPECT_EQ(lines_of(runs), ran);

        harness::Outcome start = cluster.run(0, {KZRCTL, "start"});
        ASSERT_EQ(start.status, 0) << start.out << start.err;
        ASSERT_GT(cluster.waitDaemon(0, "Kelda_startd", static_cast<size_t>(round) + 1), 0)
            << cluster.hosts[0]->masterLog();
        // The step is recorded, or it runs again.
        ASSERT_TRUE(
            harness::eventually([&] { return records_of(step) > 0 || lines_of(runs) > ran; }, kWaitMs * 2))
            << cluster.log(0, "ScheddLog");
        if (records_of(step) > 0) {
            EXPECT_EQ(records_of(step), 1);
            EXPECT_EQ(lines_of(runs), ran);
            // The next round needs a step that runs.
            ASSERT_NO_FATAL_FAILURE(submit());
            prior = 0;
        } else {
            EXPECT_EQ(lines_of(runs), ran + 1);
            prior = ran;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ProcessTracking, StopStart, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "On" : "Off";
                         });

}  // namespace
