// The rule of the execution daemon's timer intervals.
#include <gtest/gtest.h>

#include "kzrapi/base/dprintf.h"
#include "startd/StartdTimers.h"

namespace {

// Checks how computeTimerIntervals turns settings in seconds into intervals in milliseconds, where
// a setting of 0 is unset and an interval of 0 is a timer not used. An unset limit becomes the
// polling time multiplied by the polls per update. With accounting on and its interval no longer
// than the limit's, one merged timer serves both; with accounting off, the shorter of the two
// intervals drives the limit check alone.
TEST(TimerRule, MergesAccountingAndLimitsOnlyWhenAccountingComesFirst) {
    struct Case {
        const char* what;
        TimerSettings settings;
        int current_polls;
        TimerIntervals expected;
    };
    // Fields: context, polls per update, accounting, limit, merged, terminated, status.
    const Case cases[] = {
        {"all unset, accounting on: 300 s is longer than 5 s x 24",
         {0, 0, 0, 0, true},
         24,
         {5000, 24, 300000, 120000, 0, 3600000, 1000}},
        {"accounting 60 s, limits 600 s, accounting on: merged",
         {0, 0, 60, 600, true},
         24,
         {5000, 24, 0, 0, 60000, 3600000, 1000}},
        {"the same with accounting off: the shorter interval checks the limits",
         {0, 0, 60, 600, false},
         24,
         {5000, 24, 0, 60000, 0, 3600000, 1000}},
        {"equal intervals with accounting on: merged",
         {0, 0, 120, 120, true},
         24,
         {5000, 24, 0, 0, 120000, 3600000, 1000}},
        {"polls per update unset keeps the value in force",
         {10, 0, 0, 0, false},
         6,
         {10000, 6, 0, 60000, 0, 3600000, 1000}},
        {"polls per update 1", {2, 1, 0, 0, false}, 24, {2000, 1, 0, 2000, 0, 3600000, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For the fifth case the unset limit is 10 s x 6 = 60 s, shorter than the default 300 s
        // for accounting, so limit_ms is 60000.
        TimerIntervals t = computeTimerIntervals(c.settings, c.current_polls);
        EXPECT_EQ(t.context_ms, c.expected.context_ms);
        EXPECT_EQ(t.polls_per_update, c.expected.polls_per_update);
        EXPECT_EQ(t.acct_ms, c.expected.acct_ms);
        EXPECT_EQ(t.limit_ms, c.expected.limit_ms);
        EXPECT_EQ(t.acct_limit_ms, c.expected.acct_limit_ms);
        EXPECT_EQ(t.terminated_ms, c.expected.terminated_ms);
        EXPECT_EQ(t.status_ms, c.expected.status_ms);
    }
}

TEST(TimerRule, LogsEveryValueAndTheDefaults) {
    LogCapture log;
    computeTimerIntervals({0, 0, 0, 0, true}, 24);
    for (const char* line :
         {"Invalid \"POLLING_FEQUENCY\": 0. Using default.\n", "Set POLLING_FREQENCY to 5\n",
          "Invalid \"POLLS_PER_UPDATE\". Using default.\n", "Set POLLS_PER_UPDATE to 24\n",
          "Invalid \"JOB_ACCT_Q_POLICY\": 0. Using default.\n", "Set JOB_ACCT_Q_POLICY to 300\n",
          "Invalid \"JOB_LIMIT_POLICY\": 0. Using default.\n", "Set JOB_LIMIT_POLICY to 120\n"}) {
        EXPECT_TRUE(log.contains(line)) << line << log.text();
    }
    // Values too large for milliseconds in an int are cut, not wrapped.
    TimerIntervals t = computeTimerIntervals({3000000, 5, 0, 0, false}, 24);
    // 3000000 s would be 3000000000 ms, above the largest int. The limit derived from it is
    // 15000000 s, so the default accounting interval of 300 s is the shorter and gives 300000.
    EXPECT_EQ(t.context_ms, 0x7fffffff);
    EXPECT_EQ(t.limit_ms, 300000);
}

}  // namespace
