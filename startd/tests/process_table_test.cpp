// The process table: stat lines parsed after the name (also a name with blanks and parentheses), the CPU
// speed scaling of times with the carry of the microseconds, the usage of a real busy process tree summed
// from /proc and scaled by the speed factor, and a snapshot of the steps' trees alone that finds what the
// whole process directory finds, also the child a second thread forked.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <ctime>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "startd/ProcessTable.h"
#include "tests/harness/harness.h"

namespace {

std::string stat_line(const std::string& name, int blanks_after_name, char state = 'S') {
    std::string line = "4242 (" + name + ") " + state + " 17";
    // Items 4 onwards: utime (13) and stime (14) 250 and 50 ticks, cutime (15) 100.
    for (int item = 4; item <= blanks_after_name; ++item) {
        line += " " + std::string(item == 13 ? "250" : item == 14 ? "50" : item == 15 ? "100" : "0");
    }
    return line + "\n";
}

TEST(ProcessTable, StatLinesAreParsedAfterTheLastParenthesis) {
    struct Case {
        std::string name;
        int blanks;
        int ok;
        const char* parsed_name;
    } cases[] = {
        {"sleep", 41, 1, "sleep"},
        {"a b) c", 41, 1, "a b) c"},  // blanks and a ")" inside the name shift nothing
        {"sleep", 40, 0, ""},         // 41 items: one short
        {"averyveryverylongname", 41, 1, "averyveryverylon"},  // cut at 16 characters
    };
    for (const Case& c : cases) {
        ProcInfo info;
        std::string line = stat_line(c.name, c.blanks);
        EXPECT_EQ(parse_stat_line(line.c_str(), info), c.ok) << c.name << " " << c.blanks;
        if (c.ok) {
            EXPECT_STREQ(info.name, c.parsed_name);
            EXPECT_EQ(info.pid, 4242);
            EXPECT_EQ(info.ppid, 17);
            EXPECT_EQ(info.state, 'S');
            EXPECT_EQ(info.utime, 250);
            EXPECT_EQ(info.stime, 50);
            EXPECT_EQ(info.cutime, 100);
        }
    }
    ProcInfo info;
    EXPECT_EQ(parse_stat_line("\n", info), 0);
    EXPECT_EQ(parse_stat_line("12 no-parenthesis S 1", info), 0);
    long long s = 0;
    long long us = 0;
    ticks_to_time(250, 100, s, us);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(us, 500000);
}

TEST(ProcessTable, SpeedScalingCarriesTheMicroseconds) {
    struct Case {
        float factor;
        long long s, us, want_s, want_us;
    } cases[] = {
        {2.0f, 0, 600000, 1, 200000},
        {1.5f, 1, 900000, 2, 350000},
        {3.0f, 0, 900000, 2, 700000},  // more than one second carried
        {1.0f, 5, 5, 5, 5},
    };
    for (const Case& c : cases) {
        long long s = c.s;
        long long us = c.us;
        cpuscaleTimeval(s, us, c.factor);
        EXPECT_EQ(s, c.want_s) << c.factor;
        EXPECT_EQ(us, c.want_us) << c.factor;
    }
    EXPECT_EQ(limitsUnFactor(INT_MAX, 2.0f), INT_MAX);
    EXPECT_EQ(limitsUnFactor(-1, 2.0f), -1);
    EXPECT_EQ(limitsUnFactor(2000000000, 2.0f), INT_MAX);
    EXPECT_EQ(limitsUnFactor(10, 1.5f), 15);
}

double cpu(const rusage64& r) {
    return static_cast<double>(r.ru_utime_sec + r.ru_stime_sec) +
           static_cast<double>(r.ru_utime_usec + r.ru_stime_usec) / 1e6;
}

// A stand-in starter with a busy child tree: a child that burnt CPU and ended (its time is the starter's
// children's), and a living grandchild that burns and waits.
TEST(ProcessTable, BusyTreeUsageIsSummedAndScaled) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        ::prctl(PR_SET_NAME, "a b) c");
        pid_t done = ::fork();
        if (done == 0) {
            harness::burn_cpu(0.3);
            _exit(0);
        }
        ::waitpid(done, nullptr, 0);
        pid_t live = ::fork();
        if (live == 0) {
            ::prctl(PR_SET_NAME, "a b) c");
            harness::burn_cpu(0.3);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            _exit(0);
        }
        ::pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ProcessTable table;
    ASSERT_EQ(table.walk_tree(), 1);
    const ProcessTableEntry* e = table.find(starter);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "a b) c");
    std::vector<int> below = table.descendants(starter);
    ASSERT_EQ(below.size(), 1u);
    EXPECT_EQ(table.find(below[0])->name, "a b) c");
    rusage64 starter_usage{};
    rusage64 one{};
    table.collect_job_usage(starter, 1.0f, starter_usage, one);
    rusage64 two{};
    rusage64 starter_two{};
    table.collect_job_usage(starter, 2.0f, starter_two, two);
    ::kill(below[0], SIGKILL);
    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    // Both the ended child's and the living grandchild's time are counted (about 0.6 s), and doubled with the
    // factor 2.0 (to the tick).
    EXPECT_GE(cpu(one), 0.5);
    EXPECT_LT(cpu(one), 2.0);
    EXPECT_NEAR(cpu(two), 2 * cpu(one), 0.03);
    EXPECT_LT(cpu(starter_usage), 0.2);
}

// A stand-in starter whose second thread forks a child and whose main thread forks a child with a child of
// its own; a root that has ended is left out.
TEST(ProcessTable, TheStepsTreesAloneAreReadWithTheSameUsage) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        ::setpgid(0, 0);
        auto sleeper = [&ready] {
            pid_t p = ::fork();
            if (p == 0) {
                harness::burn_cpu(0.1);
                (void)!::write(ready[1], "x", 1);
                ::pause();
                _exit(0);
            }
            return p;
        };
        // The thread stays: a child whose forking thread ends is handed to another thread of the process.
        std::thread([&] {
            sleeper();
            ::pause();
        }).detach();
        pid_t middle = ::fork();
        if (middle == 0) {
            sleeper();
            ::pause();
            _exit(0);
        }
        harness::burn_cpu(0.05);
        ::pause();
        _exit(0);
    }
    char c[2];
    ASSERT_EQ(::read(ready[0], c, 1), 1);
    ASSERT_EQ(::read(ready[0], c, 1), 1);
    pid_t gone = ::fork();
    if (gone == 0) {
        _exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    ProcessTable all;
    ProcessTable trees;
    bool read = harness::eventually(
        [&] {
            return all.walk_tree() == 1 && all.descendants(starter).size() == 3u &&
                   trees.walk_trees({gone, starter}) == 1 && trees.size() == 4;
        },
        10000, 10);
    if (!read) {
        ::kill(-starter, SIGKILL);
        ::waitpid(starter, nullptr, 0);
    }
    ASSERT_TRUE(read) << all.descendants(starter).size() << " " << trees.size();
    std::vector<int> below_all = all.descendants(starter);
    std::vector<int> below_trees = trees.descendants(starter);
    std::sort(below_all.begin(), below_all.end());
    std::sort(below_trees.begin(), below_trees.end());
    EXPECT_EQ(below_trees, below_all);
    EXPECT_EQ(trees.find(gone), nullptr);
    EXPECT_GT(all.size(), trees.size());
    rusage64 s_all{}, j_all{}, s_trees{}, j_trees{};
    all.collect_job_usage(starter, 1.0f, s_all, j_all);
    trees.collect_job_usage(starter, 1.0f, s_trees, j_trees);
    for (int pid : below_all) {
        ::kill(pid, SIGKILL);
    }
    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    EXPECT_GE(cpu(j_trees), 0.15);
    // Read a moment apart: the same figures to a few ticks.
    EXPECT_NEAR(cpu(j_trees), cpu(j_all), 0.05);
    EXPECT_NEAR(cpu(s_trees), cpu(s_all), 0.05);
    ProcessTable none;
    EXPECT_EQ(none.walk_trees({gone}), 1);
    EXPECT_EQ(none.size(), 0);
}

}  // namespace
