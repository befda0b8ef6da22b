/*
 * Checks how containers are routed: the base template routes nothing and answers 0, while the
 * pointer container writes a count and then its elements. Expected bytes are built with Wire and
 * compared with what a MemoryStream recorded. The fixture registers makers for Host and Mark
 * around each test and afterwards expects no object of either type to be alive.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "attributed_types.h"
#include "kzrapi/model/RoutableContainer.h"

namespace {

using Marks = RoutablePtrContainer<std::vector<Mark*>, Mark>;

class RoutableContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Decoding makes its elements from their type codes, so both types need a maker.
        ContextFactory::add_context_allocator(Host::kType, make_host);
        ContextFactory::add_context_allocator(Mark::kType, make_mark);
    }
    void TearDown() override {
        ContextFactory::add_context_allocator(Host::kType, nullptr);
        ContextFactory::add_context_allocator(Mark::kType, nullptr);
        // A test has to delete its own elements before it ends, or these counts fail.
        EXPECT_EQ(Host::alive, 0);
        EXPECT_EQ(Mark::alive, 0);
    }
};

Mark* mark(int level) {
    Mark* m = new Mark();
    m->level = level;
    return m;
}

// The container doesn't own what its pointers refer to, so the tests delete the elements
// themselves.
void drop(Marks& marks) {
    for (Mark* m : marks) {
        delete m;
    }
    marks.clear();
}

// One Mark in tagged form: type code, tag 1 with the level, end marker.
Wire& mark_element(Wire& w, int level) {
    return w.i(Mark::kType).i(1).int_element(level).i(KZ_SPEC_END);
}

}  // namespace

TEST_F(RoutableContainerTest, TheBaseRoutesNothingAndFails) {
    RoutableContainerBase<std::vector<int>, int> ints{1, 2, 3};
    RoutableContainerBase<std::vector<std::pair<std::string, std::string>>,
                          std::pair<std::string, std::string>>
        pairs;
    pairs.push_back({"a", "b"});
    MemoryStream out;
    EXPECT_EQ(ints.route(out), 0);
    EXPECT_EQ(pairs.route(out), 0);
    EXPECT_TRUE(record_payload(out).empty());

    MemoryStream in;
    // The 7 must still be readable afterwards, which shows that the failing route consumed
    // nothing.
    load(in, Wire().i(7).b);
    EXPECT_EQ(ints.route(in), 0);
    EXPECT_EQ(ints.size(), 3u);
    int next = 0;
    ASSERT_TRUE(in.route(next));
    EXPECT_EQ(next, 7);
}

TEST_F(RoutableContainerTest, PointerContainerRoundTrip) {
    Marks sent;
    sent.push_back(mark(1));
    sent.push_back(mark(2));
    MemoryStream s;
    ASSERT_TRUE(sent.route(s));
    Wire expected;
    expected.i(2);
    mark_element(expected, 1);
    mark_element(expected, 2);
    EXPECT_EQ(record_payload(s), expected.b);

    // Decoding appends new elements after what the container holds.
    s.rewind();
    Marks got;
    got.push_back(mark(9));
    ASSERT_TRUE(got.route(s));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->level, 9);
    EXPECT_EQ(got[1]->level, 1);
    EXPECT_EQ(got[2]->level, 2);
    // The decoded element is a new object, not the sender's pointer.
    EXPECT_NE(got[1], sent[0]);
    drop(got);

    Marks empty;
    MemoryStream e;
    ASSERT_TRUE(empty.route(e));
    EXPECT_EQ(record_payload(e), Wire().i(0).b);
    drop(sent);
}

TEST_F(RoutableContainerTest, BadContentFailsAndLeaksNothing) {
    Marks withNull;
    withNull.push_back(mark(1));
    // A null element makes encoding fail.
    withNull.push_back(nullptr);
    MemoryStream out;
    EXPECT_EQ(withNull.route(out), 0);
    drop(withNull);

    Wire full;
    full.i(2);
    mark_element(full, 1);
    mark_element(full, 2);
    Wire other;  // a Host where a Mark belongs
    other.i(2);
    mark_element(other, 1);
    other.i(Host::kType).i(2).int_element(5).i(KZ_SPEC_END);
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"negative count", Wire().i(-1).b},
        {"element of another type", other.b},
        {"unknown type", Wire().i(1).i(999).b},
    };
    // Cuts after every 4 bytes, from the empty stream up to just short of the whole, so each
    // prefix is incomplete.
    for (size_t cut = 0; cut < full.b.size(); cut += 4) {
        cases.emplace_back("cut at " + std::to_string(cut), Bytes(full.b.begin(), full.b.begin() + cut));
    }
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        MemoryStream in;
        load(in, bytes);
        Marks got;
        EXPECT_EQ(got.route(in), 0);
        // What was read whole before the failure is in the container, the holder's as any element.
        EXPECT_EQ(Mark::alive, static_cast<int>(got.size()));
        drop(got);
        EXPECT_EQ(Host::alive, 0);
    }
}
