// The checkpoint timers' arithmetic and order: the interval grows from the minimum by doubling up to the
// maximum, a deadline saturates at the largest 32-bit time, and the queues order steps by their time and
// equal times by step id.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "startd/ckpt/CkptQueues.h"
#include "startd/ckpt/CkptTransactions.h"
#include "startd/StartdStep.h"

namespace {

TEST(CkptTimers, IntervalsDoubleFromTheMinimumUpToTheMaximum) {
    struct Case {
        int minimum;
        int maximum;
        std::vector<int> intervals;
    };
    for (const Case& c : {Case{600, 3600, {600, 1200, 2400, 3600, 3600}}, Case{900, 600, {600, 600}},
                          Case{5, 7, {5, 7, 7}}}) {
        SCOPED_TRACE(c.minimum);
        int current = 0;
        for (int expected : c.intervals) {
            current = next_ckpt_interval(current, c.minimum, c.maximum);
            EXPECT_EQ(current, expected);
        }
    }
    EXPECT_EQ(ckpt_deadline(1000, 60), 1060);
    EXPECT_EQ(ckpt_deadline(INT_MAX - 10, 60), INT_MAX);
    EXPECT_EQ(ckpt_deadline(1700000000, LLONG_MAX / 2), INT_MAX);
}

TEST(CkptTimers, StepsDueAtTheSameSecondAreOrderedByStepId) {
    StartdStep a;
    StartdStep b;
    StartdStep later;
    a.id("node.2.0");
    b.id("node.10.0");
    later.id("node.1.0");
    a.ckpt().next_interval_time = b.ckpt().next_interval_time = 1000;
    later.ckpt().next_interval_time = 1001;
    a.ckpt().hard_deadline = 5;
    b.ckpt().hard_deadline = 4;
    EXPECT_EQ(ckptIntervalCompare(&b, &a), -1);  // "node.10.0" < "node.2.0" as strings
    EXPECT_EQ(ckptIntervalCompare(&a, &b), 1);
    EXPECT_EQ(ckptIntervalCompare(&a, &a), 0);
    EXPECT_EQ(ckptIntervalCompare(&later, &a), 1);
    EXPECT_EQ(ckptHardDateCompare(&b, &a), -1);
    EXPECT_EQ(ckptSoftDateCompare(&b, &a), -1);  // both 0: by id
}

}  // namespace

namespace {

// An order's limits over the step's hard 900 / soft 800.
TEST(CkptTimers, OrderLimitsApplyAsGivenOrWithinTheClassLimits) {
    struct Case {
        int as_given;
        long long class_hard;
        long long class_soft;
        long long hard;
        long long soft;
    };
    for (const Case& c : {Case{1, 500, 100, 600, 300}, Case{0, 500, 300, 900, 300},
                          Case{0, 500, 299, 900, 800}, Case{0, -1, -1, 600, 300}}) {
        SCOPED_TRACE(::testing::Message() << c.as_given << " " << c.class_hard << " " << c.class_soft);
        CkptParms order;
        order.limitsAsGiven(c.as_given);
        order.limit().hard = 600;
        order.limit().soft = 300;
        CkptTimeLimit limit;
        limit.hard = 900;
        limit.soft = 800;
        apply_ckpt_order_limits(limit, order, c.class_hard, c.class_soft);
        EXPECT_EQ(limit.hard, c.hard);
        EXPECT_EQ(limit.soft, c.soft);
    }
}

}  // namespace
