/*
 * Tests the growing array SimpleVector and the form in which Vector sends itself over a stream.
 * The first group pins down capacity, count and the slot an index yields, including indexes out of
 * range and vectors with growth increment 0, which cannot grow. The routing tests encode a vector
 * into a MemoryStream, compare the payload with bytes built by hand, then decode the same record
 * into another vector. The hand-built bytes come from the helpers below, so they do not depend on
 * the code under test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/lib/SimpleVector.h"
#include "kzrapi/lib/Vector.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends v as four bytes, the highest first, as XDR orders them: 5 becomes 0, 0, 0, 5.
void put32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>(v >> shift));
    }
}

Bytes words(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values) {
        put32(out, v);
    }
    return out;
}

// An XDR text: length, bytes, zero padding to a multiple of 4.
void put_text(Bytes& out, const char* text) {
    // "alpha" gives the length 5, five bytes and three zeros, 12 bytes in all. The padding loop
    // looks at the size of the whole buffer, so out must hold a multiple of 4 bytes on entry.
    string s(text);
    put32(out, static_cast<uint32_t>(s.length()));
    out.insert(out.end(), s.data(), s.data() + s.length());
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
}

// One record holding these ints, as a decoding stream.
Bytes record_of(std::initializer_list<int> values) {
    MemoryStream out;
    for (int v : values) {
        int w = v;
        out.route(w);
    }
    out.endofrecord(1);
    return out.bytes();
}

// Returns 0 for equal magnitudes, which a search takes as a match: -5 and 5 give 5 - 5 = 0.
int cmp_abs(const int& a, const int& b) {
    return (a < 0 ? -a : a) - (b < 0 ? -b : b);
}

int cmp_nocase(const string& a, const string& b) {
    return strcasecmp(a.data(), b.data());
}

}  // namespace

TEST(SimpleVector, GrowthDoublesOnInsert) {
    // Capacity after the 1st .. 9th insert into a (0, 5) vector.
    const int expected[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    SimpleVector<int> v(0, 5);
    for (int n = 1; n <= 9; ++n) {
        // insert returns the count from before the call, which here is the index of the new
        // element.
        EXPECT_EQ(v.insert(n * 10), n - 1);
        EXPECT_EQ(v.capacity(), expected[n - 1]) << "after insert " << n;
        EXPECT_EQ(v.size(), n);
    }
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(v[k], (k + 1) * 10) << "elements survive every growth";
    }
}

TEST(SimpleVector, IndexingFarOutAppendsTheElementsInBetween) {
    SimpleVector<string> v(0, 5);
    // Index 10 is more than twice the capacity of 0, so the storage grows straight to 10 + 1
    // slots, and the count follows the index.
    v[10] = "last";
    EXPECT_EQ(v.capacity(), 11);
    EXPECT_EQ(v.size(), 11);
    EXPECT_TRUE(v[4].empty());
    EXPECT_EQ(v[10], "last");
}

TEST(SimpleVector, ResizeCases) {
    struct Case {
        int n;
        int result, count, capacity;
    };
    // Each from a vector of count 10 and capacity 16.
    const Case cases[] = {
        {3, 3, 3, 16},     // shrinking keeps the storage
        {15, 15, 15, 16},  // inside the capacity
        {16, 16, 16, 32},  // equal to the capacity already grows: twice the capacity
        {40, 40, 40, 41},  // at least twice the capacity: n + 1
        {-1, -1, 10, 16},  // refused, unchanged
    };
    for (const Case& c : cases) {
        SimpleVector<int> v(16, 5);
        for (int k = 0; k < 10; ++k) {
            // Writing through the index raises the count as it goes, so the vector ends with 10
            // elements in 16 slots.
            v[k] = k;
        }
        EXPECT_EQ(v.resize(c.n), c.result) << "resize(" << c.n << ")";
        EXPECT_EQ(v.size(), c.count) << "resize(" << c.n << ")";
        EXPECT_EQ(v.capacity(), c.capacity) << "resize(" << c.n << ")";
        // Index 2 lies inside the smallest accepted size, 3, so it must survive in each of the
        // cases.
        EXPECT_EQ(v[2], 2);
    }
}

TEST(SimpleVector, NegativeIndexGivesSlotZero) {
    SimpleVector<int> v(4, 5);
    v[0] = 1;
    v[1] = 2;
    // A negative index neither grows the vector nor changes its count.
    EXPECT_EQ(&v[-1], &v[0]);
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v.capacity(), 4);
}

TEST(SimpleVector, WithoutGrowthTheLastSlotIsHandedBack) {
    SimpleVector<int> v(4, 0);
    // The const index never appends, so it can name slot 3 for comparison while the count stays 1.
    const SimpleVector<int>& cv = v;
    v[0] = 1;
    EXPECT_EQ(&v[7], &cv[3]);
    EXPECT_EQ(v.size(), 1);
    EXPECT_EQ(v.capacity(), 4);
    EXPECT_EQ(v.resize(7), -1);
    // A size equal to the capacity would already need growth, so 4 is refused here while 3 is
    // accepted.
    EXPECT_EQ(v.resize(4), -1);
    EXPECT_EQ(v.resize(3), 3);
    // A full vector that cannot grow: the write lands on the last element.
    v[3] = 4;
    // The result is the old count, 4, although the value went to slot 3; with growth switched off
    // the result is not always the element's index.
    EXPECT_EQ(v.insert(9), 4);
    EXPECT_EQ(v.size(), 4);
    EXPECT_EQ(v[3], 9);
}

TEST(SimpleVectorDeathTest, NoSlotToHandBackAborts) {
    SimpleVector<int> fixed(0, 0);
    // EXPECT_DEATH runs its statement in a child process, so the vector is unchanged here and can
    // be used again on the next line.
    EXPECT_DEATH(fixed[0] = 1, "no slot for index 0");
    EXPECT_DEATH(fixed.insert(1), "no slot for index 0");
    SimpleVector<int> growable(0, 5);
    // Growth is allowed here, but a negative index does not trigger it, and with capacity 0 there
    // is no slot 0 to fall back on.
    EXPECT_DEATH(growable[-1] = 1, "no slot for index -1");
    const SimpleVector<string> empty(0, 5);
    EXPECT_DEATH((void)empty[0].length(), "no slot for index 0");
}

TEST(SimpleVector, AssignMovesTheStorageAndKeepsTheIncrement) {
    SimpleVector<string> source(0, 7);
    source.insert("a long text that lives on the heap");
    source.insert("b");
    // The address of the first element shows later that the storage itself was handed over and not
    // copied.
    const string* storage = &source[0];
    Vector<string> target(4, 1);
    target.insert("old text that lives on the heap too");

    source.assign(&target);
    EXPECT_EQ(target.size(), 2);
    EXPECT_EQ(target.capacity(), 2);
    // The increment comes from the source, 7, and replaces the target's own 1.
    EXPECT_EQ(target.increment(), 7);
    EXPECT_EQ(&target[0], storage);
    EXPECT_EQ(target[1], "b");
    EXPECT_EQ(source.size(), 0);
    EXPECT_EQ(source.capacity(), 0);
    EXPECT_EQ(source.increment(), 7);
    // The emptied source has kept its increment, so it can grow again from capacity 0.
    source.insert("again");
    EXPECT_EQ(source.size(), 1);
}

TEST(SimpleVector, ConstIndexIsBoundedByTheCapacity) {
    SimpleVector<string> v(4, 5);
    v.insert("first");
    const SimpleVector<string>& cv = v;
    // Slots 1 to 3 are within the capacity but beyond the count of 1: they can be read and hold
    // empty strings. From index 4 on, and below 0, slot 0 is returned.
    for (int i = 1; i < 4; ++i) {
        EXPECT_NE(&cv[i], &cv[0]) << i;
        EXPECT_TRUE(cv[i].empty()) << i;
    }
    EXPECT_EQ(&cv[4], &cv[0]);
    EXPECT_EQ(&cv[-1], &cv[0]);
    EXPECT_EQ(cv.size(), 1);
    EXPECT_EQ(cv.capacity(), 4);
}

TEST(SimpleVector, InsertAVectorAppendsInOrderGrowingOnce) {
    SimpleVector<string> a(0, 5);
    a.insert("x");
    SimpleVector<string> b(0, 5);
    for (const char* t : {"p", "q", "r", "s"}) {
        b.insert(t);
    }
    a.insert(b);
    ASSERT_EQ(a.size(), 5);
    // One growth straight to index 4 + 1; appending one by one would have doubled 1 -> 2 -> 4 -> 8.
    EXPECT_EQ(a.capacity(), 5);
    const char* expected[] = {"x", "p", "q", "r", "s"};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(a[k], expected[k]);
    }
    EXPECT_EQ(b.size(), 4);
}

TEST(SimpleVector, CopyIsDeepAndKeepsTheShape) {
    SimpleVector<string> a(0, 3);
    a.insert("a text long enough to need its own heap buffer");
    a.insert("two");
    a.insert("three");
    // The target starts with its own content, capacity and increment, so the checks show that
    // assignment replaces all three.
    SimpleVector<string> b(2, 9);
    b.insert("gone");
    b = a;
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(b.capacity(), a.capacity());
    EXPECT_EQ(b.increment(), 3);
    // Changing the original afterwards shows that the copy has its own strings.
    a[0] = "changed";
    EXPECT_EQ(b[0], "a text long enough to need its own heap buffer");
    SimpleVector<string> c(b);
    EXPECT_EQ(c[2], "three");
}

TEST(SimpleVector, LocateAndFind) {
    SimpleVector<int> n(0, 5);
    for (int v : {3, -5, 3}) {
        n.insert(v);
    }
    struct Case {
        int value, start;
        int (*compare)(const int&, const int&);
        int index;
    };
    // The start index is included in the search: 3 from index 1 skips the match at 0 and gives 2.
    // A start at or past the count of 3 finds nothing. With cmp_abs, 5 matches -5 at index 1.
    const Case cases[] = {
        {3, 0, nullptr, 0},  {3, 1, nullptr, 2},  {-5, 2, nullptr, -1}, {3, 3, nullptr, -1},
        {3, 9, nullptr, -1}, {5, 0, nullptr, -1}, {5, 0, cmp_abs, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(n.locate(c.value, c.start, c.compare), c.index) << c.value << " from " << c.start;
    }
    EXPECT_EQ(SimpleVector<int>(0, 5).locate(3, 0, nullptr), -1);

    SimpleVector<string> s(0, 5);
    // find returns 0 for a missing value, where locate returns -1.
    EXPECT_EQ(s.find("admin"), 0);
    s.insert("root");
    s.insert("Admin");
    EXPECT_EQ(s.find("Admin"), 1);
    EXPECT_EQ(s.find("admin"), 0);
    EXPECT_EQ(s.find("admin", cmp_nocase), 1);
    EXPECT_EQ(s.find(""), 0);
}

TEST(SimpleVector, RemoveMovesTheLaterElementsDown) {
    SimpleVector<string> s(0, 5);
    for (const char* t : {"a", "b", "c"}) {
        s.insert(t);
    }
    // The valid indexes are 0 to 2, so the count itself, 3, is refused too.
    for (int bad : {-1, 3, 9}) {
        EXPECT_EQ(s.remove(bad), -1) << bad;
    }
    EXPECT_EQ(s.size(), 3);
    EXPECT_EQ(s.remove(0), 0);
    ASSERT_EQ(s.size(), 2);
    EXPECT_STREQ(s[0].data(), "b");
    EXPECT_STREQ(s[1].data(), "c");
    // Success is reported as 0 whatever the index, so the result is not the position removed.
    EXPECT_EQ(s.remove(1), 0);
    EXPECT_EQ(s.remove(0), 0);
    EXPECT_EQ(s.size(), 0);
    EXPECT_EQ(s.remove(0), -1);
}

TEST(VectorRoute, IntsTravelAsCountIncrementElements) {
    Vector<int> sent(0, 5);
    for (int v : {7, -1, 42}) {
        sent.insert(v);
    }
    MemoryStream out;
    ASSERT_EQ(sent.route(out), 1);
    ASSERT_EQ(out.endofrecord(1), 1);
    // The words are count 3, increment 5 and the elements, with -1 in two's complement as
    // 0xffffffff.
    EXPECT_EQ(MemoryStream::payload(out.bytes()), words({3, 5, 7, 0xffffffffu, 42}));

    // The receiver differs in capacity, increment and content, so each value checked below must
    // have come from the stream.
    Vector<int> got(2, 0);
    got.insert(99);
    MemoryStream in(out.bytes());
    ASSERT_EQ(got.route(in), 1);
    EXPECT_EQ(got.size(), 3);
    EXPECT_EQ(got.capacity(), 3);
    EXPECT_EQ(got.increment(), 5);
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[1], -1);
    EXPECT_EQ(got[2], 42);
}

TEST(VectorRoute, StringsTravelAsCountIncrementTexts) {
    // Sent with growth increment 0, so the receiver's copy cannot grow.
    Vector<string> fixed(3, 0);
    for (const char* t : {"alpha", "", "a name that is longer than the inline buffer"}) {
        fixed.insert(t);
    }
    MemoryStream out;
    ASSERT_EQ(fixed.size(), 3);
    ASSERT_EQ(fixed.route(out), 1);
    ASSERT_EQ(out.endofrecord(1), 1);
    Bytes expected = words({3, 0});
    put_text(expected, "alpha");
    // An empty text is just its length word 0, with no bytes and no padding.
    put_text(expected, "");
    put_text(expected, "a name that is longer than the inline buffer");
    EXPECT_EQ(MemoryStream::payload(out.bytes()), expected);

    Vector<string> got;
    MemoryStream in(out.bytes());
    ASSERT_EQ(got.route(in), 1);
    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(got.capacity(), 3);
    EXPECT_EQ(got.increment(), 0);
    EXPECT_EQ(got[0], "alpha");
    EXPECT_TRUE(got[1].empty());
    EXPECT_EQ(got[2], "a name that is longer than the inline buffer");
    // The received capacity equals the count, so a resize to 3 would need growth, which increment
    // 0 forbids.
    EXPECT_EQ(got.resize(3), -1);
}

TEST(VectorRoute, NestedStringVectorsRouteThemselves) {
    Vector<Vector<string>> sent;
    // Indexing past the end appends default vectors, whose increment is 5; that is the second word
    // of each inner header.
    sent[0].insert("a");
    sent[1];  // an empty element vector
    sent[2].insert("b");
    sent[2].insert("c");
    MemoryStream out;
    ASSERT_EQ(sent.route(out), 1);
    out.endofrecord(1);
    // The outer header 3, 5 is followed at once by the first inner header 1, 5, because each
    // element writes its own count and increment.
    Bytes expected = words({3, 5, 1, 5});
    put_text(expected, "a");
    // The empty element still sends a full header, 0 and 5; a decoder that skipped the increment
    // would read it as the next count.
    put32(expected, 0);
    put32(expected, 5);
    put32(expected, 2);
    put32(expected, 5);
    put_text(expected, "b");
    put_text(expected, "c");
    EXPECT_EQ(MemoryStream::payload(out.bytes()), expected);

    Vector<Vector<string>> got;
    MemoryStream in(out.bytes());
    ASSERT_EQ(got.route(in), 1);
    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(got[1].size(), 0);
    EXPECT_EQ(got[2][1], "c");
}

TEST(VectorRoute, ReceivedHeaderEdges) {
    struct Case {
        const char* what;
        Bytes bytes;
        int result, count, capacity;
    };
    // The expected shapes show how far decoding got. A count above the limit is refused before it
    // is stored, so 2 and 4 remain, while a negative one is stored first and leaves the capacity
    // alone. In the last two cases the new count and storage are in place before the data runs
    // out.
    const Case cases[] = {
        {"count 0", record_of({0, 5}), 1, 0, 0},
        {"negative count", record_of({-1, 5}), 0, -1, 4},
        {"count beyond any real vector", record_of({Vector<int>::kMaxRouteCount + 1, 5}), 0, 2, 4},
        {"fewer elements than the count", record_of({3, 5, 8}), 0, 3, 3},
        {"no increment", record_of({1}), 0, 1, 1},
    };
    for (const Case& c : cases) {
        // A receiver that already holds elements.
        Vector<int> got(4, 5);
        got.insert(1);
        got.insert(2);
        MemoryStream in(c.bytes);
        EXPECT_EQ(got.route(in), c.result) << c.what;
        EXPECT_EQ(got.size(), c.count) << c.what;
        EXPECT_EQ(got.capacity(), c.capacity) << c.what;
    }
    // After a received count of 0 the vector grows again from nothing.
    Vector<string> got;
    got.insert("a text long enough to need its own heap buffer");
    MemoryStream in(record_of({0, 5}));
    ASSERT_EQ(got.route(in), 1);
    // Count 0 also set the capacity to 0, so this insert grows the vector to one slot.
    got.insert("x");
    EXPECT_EQ(got.size(), 1);
    EXPECT_EQ(got.capacity(), 1);
    EXPECT_EQ(got[0], "x");
}
