// The starter table's daemon-wide state (drain, resume, the state name the machine reports), the shutdown's
// wait for the active starters, and the per-state job counters.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "kzrapi/base/dprintf.h"
#include "startd/JobCounters.h"
#include "startd/ShutdownControl.h"
#include "startd/StarterTable.h"
#include "startd/limits/StepLimits.h"

namespace {

struct Table {
    Table() {
        StarterTable::Hooks hooks;
        hooks.forceMachineReport = [this] { ++forced; };
        hooks.resumed = [this] { ++resumed; };
        hooks.switchTableDrainHolds = [this] { return holds; };
        table = std::make_unique<StarterTable>(shutdown, hooks);
    }
    ShutdownControl shutdown;
    std::atomic<int> forced{0};
    int resumed = 0;
    bool holds = true;
    std::unique_ptr<StarterTable> table;
};

TEST(StarterTableState, DrainResumeAndTheReportedStateName) {
    Table t;
    string name = "Idle";
    t.table->getGlobalStateInfo(name);
    EXPECT_EQ(name, "Idle");
    LogCapture log;
    t.table->drain(StarterTable::DRAIN_PLAIN);
    EXPECT_TRUE(log.contains("Got DRAIN command.\n"));
    EXPECT_EQ(t.table->state(), StarterTable::DRAINED);
    EXPECT_FALSE(t.table->accepting());
    EXPECT_EQ(t.forced.load(), 1);
    t.table->getGlobalStateInfo(name);
    EXPECT_EQ(name, "Drain");
    // The idle prestarted starters go with the drain (the monitor takes the event; here the test does).
    EXPECT_TRUE(t.table->prestarterEvent().posted());
    EXPECT_EQ(t.table->prestarterEvent().value(), StarterTable::POST_KILL);
    t.table->prestarterEvent().reset();
    t.table->drain(StarterTable::DRAIN_SWITCH_TABLE_ERROR);
    EXPECT_TRUE(log.contains("Already drained. DRAIN command ignored.\n"));
    EXPECT_EQ(t.forced.load(), 1);

    t.table->resume();
    EXPECT_TRUE(log.contains("Got RESUME command.\n"));
    EXPECT_EQ(t.table->state(), 0);
    EXPECT_EQ(t.resumed, 1);
    EXPECT_EQ(t.forced.load(), 2);
    EXPECT_TRUE(t.table->prestarterEvent().posted());
    EXPECT_EQ(t.table->prestarterEvent().value(), StarterTable::POST_RESUME);

    // A drain for a switch-table error sets both bits while the error holds, and nothing otherwise.
    t.table->drain(StarterTable::DRAIN_SWITCH_TABLE_ERROR);
    EXPECT_EQ(t.table->state(), 0x2200);
    EXPECT_TRUE(log.contains("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n"));
    t.table->resume();
    t.holds = false;
    t.table->drain(StarterTable::DRAIN_SWITCH_TABLE_ERROR);
    EXPECT_EQ(t.table->state(), 0);
}

TEST(StarterTableState, ShutdownWaitEndsWhenTheLastStarterEnds) {
    Table t;
    {
        // No starter: nothing to wait for.
        LogCapture log;
        t.shutdown.lockWrite("test");
        ASSERT_TRUE(t.shutdown.begin());
        t.table->active_starters_wait("test");
        t.shutdown.unlock("test");
        EXPECT_TRUE(log.contains("Queued work completed. Exiting now.\n"));
        EXPECT_FALSE(log.contains("Attempt to shut down"));
    }
    Table u;
    u.table->incrShutdownActiveCount();
    u.table->incrShutdownActiveCount();
    EXPECT_EQ(u.table->shutdownActiveCount(), 2);
    LogCapture log;
    u.shutdown.lockWrite("test");
    ASSERT_TRUE(u.shutdown.begin());
    std::thread starters([&] {
        // The shutdown lock is given up while the wait lasts, so the starters can count down.
        u.table->decrShutdownActiveCount();
        u.table->decrShutdownActiveCount();
        // Never below 0.
        u.table->decrShutdownActiveCount();
    });
    u.table->active_starters_wait("test");
    u.shutdown.unlock("test");
    starters.join();
    EXPECT_TRUE(log.contains("Attempt to shut down with 2 active starters. Will wait up to 60 seconds.\n"));
    EXPECT_TRUE(log.contains("decrShutdownActiveCount cancelling wait now.\n"));
    EXPECT_FALSE(log.contains("Shutting down with"));
    EXPECT_EQ(u.table->shutdownActiveCount(), 0);
}

TEST(JobCounters, CountsOnlyItsSixStates) {
    JobCounters c;
    for (int state : {1, 11, 13, 15, 12, 5, 5, 2, 0, 99}) {
        c.incrJobCount(state);
    }
    EXPECT_EQ(c.count(1), 1);
    EXPECT_EQ(c.count(5), 2);
    EXPECT_EQ(c.count(12), 1);
    EXPECT_EQ(c.count(2), 0);
    EXPECT_EQ(c.count(99), 0);
}

}  // namespace

// The prestarted pool's size: the free starter places, bounded by the configured count, never negative.
TEST(StarterTablePrestarters, TargetFollowsTheFreePlacesAndTheConfiguredCount) {
    struct Case {
        int max, dstg_max, in_use, dstg_in_use, configured, target;
    };
    const Case cases[] = {
        {4, 0, 3, 0, 2, 1},  // one free place
        {4, 0, 0, 0, 2, 2},  // the configured count bounds it
        {4, 2, 1, 1, 9, 4},  // data-staging places count too
        {4, 0, 0, 0, 0, 0},  // none configured: the pool is emptied
        {2, 0, 5, 0, 1, 0},  // more starters in use than allowed: 0, not negative
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StarterTable::prestarterTarget(c.max, c.dstg_max, c.in_use, c.dstg_in_use, c.configured),
                  c.target)
            << c.max << "/" << c.dstg_max << " in use " << c.in_use << "/" << c.dstg_in_use << " configured "
            << c.configured;
    }
}

// The CPU seconds a step's limit is held against: the microseconds add one second only past a full second.
TEST(StepLimits, UsedCpuAndRealLimits) {
    rusage64 u{};
    u.ru_utime_sec = 99;
    u.ru_utime_usec = 600000;
    u.ru_stime_usec = 400001;
    EXPECT_EQ(step_limits::used_cpu_seconds(u), 100);
    u.ru_stime_usec = 399999;
    EXPECT_EQ(step_limits::used_cpu_seconds(u), 99);
    for (long long v : {0LL, -1LL, LLONG_MAX}) {
        EXPECT_FALSE(step_limits::real_limit(v)) << v;
    }
    EXPECT_TRUE(step_limits::real_limit(1));
    EXPECT_TRUE(step_limits::real_limit(LLONG_MAX - 1));
}
