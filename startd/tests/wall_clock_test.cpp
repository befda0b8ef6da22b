// The wall-clock values and timers of a step: which timers exist, and what an extension changes.
#include <gtest/gtest.h>

#include <climits>

#include "startd/limits/StepLimits.h"

namespace {

using step_limits::WALL_HARD;
using step_limits::WALL_SOFT;
using step_limits::WallClock;

TEST(WallClock, TimersExistForTheSetValuesAndAnExtensionChangesOnlyWhatItNames) {
    struct Case {
        const char* what;
        long long hard, soft;
        long long seconds;
        int inc_hard, inc_soft;
        long long new_hard, new_soft;
    };
    const Case cases[] = {
        {"soft only", 1000, 500, 60, 0, 1, 1000, 560},
        {"hard only", 1000, 500, 60, 1, 0, 1060, 500},
        {"both, shortened", 1000, 500, -100, 1, 1, 900, 400},
        {"no soft value: no soft timer", 1000, -1, 10, 1, 0, 1010, -1},
        {"kept within 32 bits", 1000, 500, LLONG_MAX / 2, 1, 0, INT_MAX, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WallClock clock;
        clock.setup("h.1.0", c.hard, c.soft);
        ASSERT_NE(clock.timer(WALL_HARD), nullptr);
        EXPECT_EQ(clock.timer(WALL_SOFT) != nullptr, c.soft > 0);
        clock.adjust(c.seconds, c.inc_hard, c.inc_soft);
        EXPECT_EQ(clock.hard(), c.new_hard);
        EXPECT_EQ(clock.soft(), c.new_soft);
        // Each timer runs to the value it stands for now (within the few seconds of the test).
        const long long hard_ms = clock.timer(WALL_HARD)->remaining_ms();
        EXPECT_LE(hard_ms, c.new_hard * 1000);
        EXPECT_GT(hard_ms, c.new_hard * 1000 - 5000);
        if (clock.timer(WALL_SOFT) != nullptr) {
            const long long soft_ms = clock.timer(WALL_SOFT)->remaining_ms();
            EXPECT_LE(soft_ms, c.new_soft * 1000);
            EXPECT_GT(soft_ms, c.new_soft * 1000 - 5000);
        }
    }
}

// Held for several reasons at once (a checkpoint of a preempted step), the timers count again only when
// the last reason goes.
TEST(WallClock, HeldTimersStopCountingUntilTheLastReasonGoesAndAnswerTheTimeLeft) {
    WallClock clock;
    clock.setup("h.2.0", 100, 50);
    EXPECT_EQ(clock.ignore(StartdStep::HELD_STOPPED), 100);
    EXPECT_EQ(clock.timer(WALL_HARD)->state(), Timer::SUSPENDED);
    EXPECT_EQ(clock.timer(WALL_SOFT)->state(), Timer::SUSPENDED);
    EXPECT_EQ(clock.ignore(StartdStep::HELD_CHECKPOINTING), 100);
    EXPECT_EQ(clock.monitor(StartdStep::HELD_CHECKPOINTING), 0);
    EXPECT_EQ(clock.timer(WALL_HARD)->state(), Timer::SUSPENDED);
    EXPECT_EQ(clock.timer(WALL_SOFT)->state(), Timer::SUSPENDED);
    // A reason that does not hold the clock lets nothing go.
    EXPECT_EQ(clock.monitor(StartdStep::HELD_SUSPENDED), 0);
    EXPECT_EQ(clock.timer(WALL_HARD)->state(), Timer::SUSPENDED);
    EXPECT_EQ(clock.monitor(StartdStep::HELD_STOPPED), 100);
    EXPECT_EQ(clock.timer(WALL_HARD)->state(), Timer::ARMED);
    EXPECT_EQ(clock.timer(WALL_SOFT)->state(), Timer::ARMED);
    WallClock none;
    none.setup("h.3.0", -1, -1);
    EXPECT_EQ(none.ignore(StartdStep::HELD_STOPPED), 0);
}

}  // namespace
