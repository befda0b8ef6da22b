// CPU sets as vector elements (Vector<BitArray> on the wire) and the shared CPU usage record.
#include <gtest/gtest.h>

#include <vector>

#include "kzrapi/model/BitArray.h"
#include "kzrapi/model/CpuUsage.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/lib/Vector.h"

namespace {

BitArray cpus(int size, std::vector<int> set) {
    BitArray a(size, 0);
    for (int i : set) {
        a.set(i);
    }
    return a;
}

TEST(BitArrayVector, CpuSetsTravelWholeAndCorruptCountsAreRefused) {
    Vector<BitArray> sent(0, 5);
    // Empty, within one word, across words and ending on a word's last bit.
    sent.insert(BitArray(0, 0));
    sent.insert(cpus(8, {0, 1, 2, 3, 7}));
    sent.insert(cpus(70, {31, 32, 69}));
    sent.insert(cpus(64, {63}));
    MemoryStream out;
    ASSERT_TRUE(sent.route(out));
    ASSERT_TRUE(out.endofrecord(1));
    MemoryStream in(out.bytes());
    Vector<BitArray> got(0, 5);
    got.insert(cpus(4, {1}));
    ASSERT_TRUE(got.route(in));
    ASSERT_EQ(got.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(got[i] == sent[i]) << i << ": " << got[i].to_string().data();
        EXPECT_EQ(got[i].size(), sent[i].size());
    }
    EXPECT_EQ(got[2].to_string(), "31-32,69");

    // A bit count beyond the limit is a corrupt header.
    MemoryStream bad;
    int count = BitArray::kMaxBits + 1;
    ASSERT_TRUE(bad.route(count) && bad.endofrecord(1));
    MemoryStream bad_in(bad.bytes());
    BitArray refused;
    EXPECT_EQ(refused.route(bad_in), 0);
    EXPECT_EQ(refused.size(), 0);
}

TEST(CpuUsageRecord, LivesUntilItsLastReference) {
    auto* usage = new CpuUsage(cpus(8, {2, 3}));
    EXPECT_EQ(usage->get_ref("a"), 1);
    EXPECT_EQ(usage->get_ref("b"), 2);
    EXPECT_EQ(usage->rel_ref("b"), 1);
    // The second release left it alive.
    EXPECT_EQ(usage->display_ref(), 1);
    EXPECT_EQ(static_cast<string>(*usage), "2-3");
    EXPECT_EQ(usage->rel_ref("a"), 0);
}

}  // namespace
