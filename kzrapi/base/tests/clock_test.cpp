/*
 * Checks that an installed clock feeds the microsecond and second readers alike, and that
 * installing null brings real time back.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "kzrapi/base/Clock.h"

TEST(Clock, TestClockReplacesTheSystemClock) {
    long long before = kz_now_us();
    EXPECT_GT(before, 1500000000LL * 1000000LL);

    TestClock test(1000LL * 1000000LL + 250);
    kz_set_clock(&test);
    EXPECT_EQ(kz_now_us(), 1000LL * 1000000LL + 250);
    EXPECT_EQ(kz_time(), 1000);
    // 1000.000250 s plus 999750 us is exactly 1001 s, so the seconds must roll over here.
    test.advance_us(999750);
    EXPECT_EQ(kz_time(), 1001);
    test.advance(9);
    EXPECT_EQ(kz_now(), 1010);
    test.set_us(5);
    EXPECT_EQ(kz_clock().now_us(), 5);

    kz_set_clock(nullptr);
    EXPECT_GE(kz_now_us(), before);
    EXPECT_LE(kz_time() - time(nullptr), 1);
}
