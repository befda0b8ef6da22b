/*
 * Tests BitVector through small vectors whose sizes and bit positions sit at edges: setting and
 * clearing, growth, resizing, comparison, combination and the text form.
 */
#include <gtest/gtest.h>

#include "kzrapi/base/BitVector.h"

TEST(BitVector, SetClearTestCountAcrossWords) {
    // Valid positions run from 0 to 129; 63 and 64 lie on either side of a multiple of 64.
    BitVector v(130);
    EXPECT_EQ(v.size(), 130);
    EXPECT_EQ(v.count(), 0);
    v += 0;
    v += 63;
    v += 64;
    v.set(129);
    EXPECT_TRUE(v[63] && v[64] && v.test(129) && !v[1]);
    EXPECT_EQ(v.ones(), 4);
    v -= 63;
    EXPECT_FALSE(v[63]);
    EXPECT_EQ(v.count(), 3);
    EXPECT_FALSE(v.test(-1));
    EXPECT_FALSE(v.test(500));
    v.set(-4);     // ignored
    v.clear(500);  // nothing there
    EXPECT_EQ(v.size(), 130);
    // Bits 0, 64 and 129 remain, so a search from 1 passes over the cleared 63.
    EXPECT_EQ(v.next_set(1), 64);
    EXPECT_EQ(v.next_set(130), -1);
}

TEST(BitVector, GrowResizeResetAndEquality) {
    BitVector v;
    v.set(70);  // grows
    EXPECT_EQ(v.size(), 71);
    EXPECT_TRUE(v[70]);

    BitVector all(70, 1);
    EXPECT_EQ(all.count(), 70);
    all.resize(75);  // new bits start clear
    EXPECT_EQ(all.count(), 70);
    all.resize(10);
    EXPECT_EQ(all.count(), 10);
    all.resize(70);  // bits cut off do not come back
    EXPECT_EQ(all.count(), 10);
    all.reset(0);
    EXPECT_EQ(all.count(), 0);
    all.reset(1);
    EXPECT_EQ(all.count(), 70);

    BitVector a(10), b(10);
    a += 3;
    EXPECT_NE(a, b);
    b += 3;
    EXPECT_EQ(a, b);
    BitVector c(11);
    c += 3;
    EXPECT_NE(a, c);  // sizes differ

    BitVector x(8), y(16);
    x += 1;
    y += 1;
    y += 9;
    // The union takes the larger size and holds bits 1 and 9; the intersection below keeps only
    // bit 1.
    BitVector o = x;
    o |= y;
    EXPECT_EQ(o.size(), 16);
    EXPECT_EQ(o.count(), 2);
    x &= y;
    EXPECT_EQ(x.count(), 1);
}

TEST(BitVector, Text) {
    BitVector v(20);
    EXPECT_STREQ(v.to_string().c_str(), "");
    for (int i : {0, 1, 2, 3, 5, 8, 9, 19}) {
        v += i;
    }
    // Even two neighbours, 8 and 9, are written as a range.
    EXPECT_STREQ(v.to_string().c_str(), "0-3,5,8-9,19");
}
