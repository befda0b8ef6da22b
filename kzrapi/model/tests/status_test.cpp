/*
 * Checks that a Status survives being written and read in its two wire forms, tagged and fast, and
 * that damaged input is refused; the rest covers state names, messages and the reference a Status
 * holds on its DispatchUsage. fill() and usage_with() build a known sender, route_status() moves
 * it in either form and direction, and expect_same() compares the result. A stream is written,
 * closed with endofrecord and rewound before it is read back. ContextFactory's allocators are
 * shared by the whole process, so the tests that register KZ_STATUS clear it again at their end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attributed_types.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/model/Usage.h"

namespace {

// Splits v into two 32-bit halves, high half first: 0x123456789 gives 1 and then 0x23456789. The
// shift is done on an unsigned value so that a negative v brings in zeros, not copies of its sign
// bit.
Wire& hyper(Wire& w, long long v) {
    return w.i(static_cast<int>(static_cast<unsigned long long>(v) >> 32))
        .i(static_cast<int>(v & 0xffffffff));
}

// A status with every field set and two messages.
void fill(Status& st) {
    st.state(Status::STATE_COMPLETED);
    st.prevState(Status::STATE_RUNNING);
    st.flag(1);
    st.exitStatus(256);
    // Needs more than 32 bits, so a form that dropped the high half would be noticed.
    st.startTime(0x123456789LL);
    st.smtState(2);
    st.setMessage("first", 1);
    // The second message has the higher level, which leaves msgLevel at 2, the value the wire test
    // expects after smtState.
    st.setMessage("second", 2);
}

// Returns a usage that nobody holds a reference to yet; the caller hands it to a Status, which
// takes the first one.
DispatchUsage* usage_with(long long maxrss) {
    auto* u = new DispatchUsage();
    rusage64 r{};
    r.ru_maxrss = maxrss;
    r.ru_utime_sec = 3;
    Rusage job(r);
    u->update_event(7, "STARTED", 1000);
    u->jobUsage().assign(job);
    return u;
}

// Leaves the dispatch usage out on purpose of its callers: update() does not copy it, and the
// round trip checks it separately.
void expect_same(const Status& got, const Status& sent) {
    EXPECT_EQ(got.state(), sent.state());
    EXPECT_EQ(got.prevState(), sent.prevState());
    EXPECT_EQ(got.flag(), sent.flag());
    EXPECT_EQ(got.exitStatus(), sent.exitStatus());
    EXPECT_EQ(got.startTime(), sent.startTime());
    EXPECT_EQ(got.smtState(), sent.smtState());
    EXPECT_EQ(got.msgLevel(), sent.msgLevel());
    // Must stop here on a mismatch, because the loop indexes got's messages by sent's count.
    ASSERT_EQ(got.messages().size(), sent.messages().size());
    for (int i = 0; i < sent.messages().size(); ++i) {
        EXPECT_EQ(got.messages()[i], sent.messages()[i]);
    }
}

// The fast form uses one call for both directions, while the tagged form encodes with route() and
// decodes through Element::route_decode. Returns 0 on failure.
int route_status(Status& st, MemoryStream& s, bool fast) {
    if (fast) {
        return st.routeFastPath(s);
    }
    if (s.encoding()) {
        return st.route(s);
    }
    // A target that is not null makes route_decode fill this very object instead of allocating a
    // new one.
    Element* target = &st;
    return Element::route_decode(s, target);
}

}  // namespace

// Pins the exact bytes of both forms. The fast form carries the same values in the same order but
// without the tags, so changing the routing order breaks it for any peer that still uses the old
// one.
TEST(StatusTest, SlowAndFastWireForms) {
    Status st;
    fill(st);
    Wire slow;
    slow.i(KZ_STATUS);
    slow.i(34001).int_element(11).i(34002).int_element(4).i(34003).int_element(1).i(34004).int_element(256);
    // The start time is the one field here marked KZ_INTEGER64 in the tagged form; the fast form
    // has just its two halves.
    hyper(slow.i(34005).i(KZ_INTEGER64), 0x123456789LL);
    slow.i(34006).int_element(2).i(34007).int_element(2);
    slow.i(34008).i(KZ_ARRAY).i(2).i(5).s("first").s("second");
    slow.i(KZ_SPEC_END);
    MemoryStream s;
    ASSERT_TRUE(st.route(s));
    EXPECT_EQ(record_payload(s), slow.b);

    Wire fast;
    fast.i(11).i(4).i(1).i(256);
    hyper(fast, 0x123456789LL);
    fast.i(2).i(2).i(2).i(5).s("first").s("second").i(0);
    MemoryStream f;
    ASSERT_TRUE(st.routeFastPath(f));
    EXPECT_EQ(record_payload(f), fast.b);
}

TEST(StatusTest, RoundTripsWithTheDispatchUsage) {
    for (bool fast : {false, true}) {
        for (bool attached : {false, true}) {
            SCOPED_TRACE(std::string(fast ? "fast" : "slow") +
                         (attached ? ", usage attached" : ", no usage"));
            Status sent;
            fill(sent);
            sent.dispatchUsage(usage_with(4096));
            MemoryStream s;
            ASSERT_TRUE(route_status(sent, s, fast));
            s.endofrecord(1);
            // After rewinding, the stream decodes, which is what makes route_status take its
            // reading branch for got.
            s.rewind();

            Status got;
            DispatchUsage* mine = nullptr;
            if (attached) {
                mine = new DispatchUsage();
                got.dispatchUsage(mine);
            }
            ASSERT_TRUE(route_status(got, s, fast));
            expect_same(got, sent);
            ASSERT_NE(got.dispatchUsage(), nullptr);
            if (attached) {
                EXPECT_EQ(got.dispatchUsage(), mine);  // the decode fills the usage attached
            }
            // One reference in both cases: a usage made by the decode is held by got alone, and
            // one that was already attached must not be counted a second time.
            EXPECT_EQ(got.dispatchUsage()->display_ref(), 1);
            EXPECT_EQ(got.dispatchUsage()->jobUsage().usage.ru_maxrss, 4096);
            EXPECT_EQ(got.dispatchUsage()->events().size(), 1);
        }
    }
    // A status without usage sends none; the receiver keeps the one it has.
    Status bare;
    fill(bare);
    MemoryStream s;
    ASSERT_TRUE(bare.route(s));
    s.endofrecord(1);
    s.rewind();
    Status got;
    auto* kept = new DispatchUsage();
    got.dispatchUsage(kept);
    Element* target = &got;
    ASSERT_TRUE(Element::route_decode(s, target));
    EXPECT_EQ(got.dispatchUsage(), kept);
}

TEST(StatusTest, BrokenInputFailsAndLeaksNothing) {
    Status sent;
    fill(sent);
    sent.dispatchUsage(usage_with(1));
    for (bool fast : {false, true}) {
        MemoryStream out;
        ASSERT_TRUE(route_status(sent, out, fast));
        Bytes full = record_payload(out);
        for (bool attached : {false, true}) {
            // Tries prefixes from the empty payload upwards in steps of four bytes. The full
            // length is left out because it would decode successfully.
            for (size_t cut = 0; cut < full.size(); cut += 4) {
                MemoryStream in;
                load(in, Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
                Status got;
                if (attached) {
                    got.dispatchUsage(new DispatchUsage());
                }
                EXPECT_EQ(route_status(got, in, fast), 0) << (fast ? "fast" : "slow") << " cut at " << cut;
                if (attached) {
                    // A failed decode may leave the attached usage half filled, but must not
                    // detach it.
                    ASSERT_NE(got.dispatchUsage(), nullptr);
                }
            }
        }
    }
}

TEST(StatusTest, ReceivedItemsOfTheWrongKind) {
    // The cases that nest a KZ_STATUS object need an allocator, so that the decoder can build the
    // object before it rejects or skips it.
    register_status_allocators();
    struct Case {
        const char* name;
        Bytes body;
        int result;
    } cases[] = {
        {"a text for the state", Wire().i(34001).string_element("4").i(KZ_SPEC_END).b, 0},
        {"a number for the messages", Wire().i(34008).int_element(1).i(KZ_SPEC_END).b, 0},
        {"an object for a value", Wire().i(34003).i(KZ_STATUS).i(KZ_SPEC_END).i(KZ_SPEC_END).b, 0},
        {"an object under an unknown tag", Wire().i(34099).i(KZ_STATUS).i(KZ_SPEC_END).i(KZ_SPEC_END).b, 1},
        {"a value under an unknown tag", Wire().i(34099).int_element(3).i(KZ_SPEC_END).b, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream s;
        // The bodies hold only what follows the type word, so KZ_STATUS is put in front here.
        load(s, Wire().i(KZ_STATUS).add(c.body).b);
        Status got;
        Element* target = &got;
        // A known tag with the wrong kind of item fails the decode, while an unknown tag is
        // skipped together with its value or whole object and the decode still succeeds.
        EXPECT_EQ(Element::route_decode(s, target), c.result);
        EXPECT_EQ(got.state(), Status::STATE_IDLE);
    }
    ContextFactory::add_context_allocator(KZ_STATUS, nullptr);
}

// A code without a name is shown as its decimal text, so 5 gives "5" and -1 gives "-1".
// Termination does not follow from having a name or from order: IDLE and 17 count as terminated,
// PREEMPTED does not.
TEST(StatusTest, StateNamesAndTermination) {
    struct Case {
        int code;
        const char* name;
        bool terminated;
    } cases[] = {
        {0, "IDLE", true},
        {1, "PENDING", false},
        {2, "STARTING", false},
        {3, "SOME_RUNNING", false},
        {4, "RUNNING", false},
        {5, "5", false},
        {6, "6", false},
        {8, "REMOVE_PENDING", false},
        {10, "VACATE_PENDING", false},
        {11, "COMPLETED", true},
        {12, "REJECTED", true},
        {13, "REMOVED", true},
        {14, "VACATED", true},
        {15, "REQUEUE", true},
        {17, "17", true},
        {18, "PREEMPTED", false},
        {19, "19", false},
        {20, "20", false},
        {21, "21", true},
        {-1, "-1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Status st;
        // The setter accepts codes it has no name for, even -1, and still returns 0.
        EXPECT_EQ(st.state(c.code), 0);
        EXPECT_STREQ(st.stateName(), c.name);
        EXPECT_STREQ(Status::stateName(c.code), c.name);
        EXPECT_EQ(st.isTerminated(), c.terminated);
    }
}

TEST(StatusTest, MessagesUpdateAndUsageReferences) {
    Status st;
    st.setMessage("a", 2);
    // The level is the highest seen, so a later message of level 1 leaves it at 2.
    st.setMessage("b", 1);
    EXPECT_EQ(st.messages().size(), 2);
    EXPECT_EQ(st.msgLevel(), 2);
    st.clearMessages();
    EXPECT_EQ(st.messages().size(), 0);
    EXPECT_EQ(st.msgLevel(), 0);

    // update copies everything but the usage.
    Status received;
    fill(received);
    received.dispatchUsage(usage_with(5));
    auto* mine = new DispatchUsage();
    st.dispatchUsage(mine);
    st.update(received);
    expect_same(st, received);
    EXPECT_EQ(st.dispatchUsage(), mine);

    // Attaching takes a reference and releases the usage attached before.
    mine->get_ref("test");
    // The "test" reference keeps mine alive once st lets go of it, so its count can still be read:
    // it falls from 2 to 1.
    st.dispatchUsage(received.dispatchUsage());
    EXPECT_EQ(mine->display_ref(), 1);
    EXPECT_EQ(received.dispatchUsage()->display_ref(), 2);
    // Attaching the usage already held must leave its count at 2.
    st.dispatchUsage(st.dispatchUsage());
    EXPECT_EQ(received.dispatchUsage()->display_ref(), 2);
    st.dispatchUsage(nullptr);
    EXPECT_EQ(received.dispatchUsage()->display_ref(), 1);
    mine->rel_ref("test");
}

TEST(StatusTest, TheFactoryMakesStatuses) {
    ContextFactory::add_context_allocator(KZ_STATUS, nullptr);
    EXPECT_EQ(ContextFactory::allocate(KZ_STATUS), nullptr);
    register_status_allocators();
    Status sent;
    fill(sent);
    MemoryStream s;
    ASSERT_TRUE(sent.route(s));
    s.endofrecord(1);
    s.rewind();
    // A null target makes route_decode allocate the object through the factory, by the type word
    // in the stream.
    Element* made = nullptr;
    ASSERT_TRUE(Element::route_decode(s, made));
    auto* got = dynamic_cast<Status*>(made);
    ASSERT_NE(got, nullptr);
    expect_same(*got, sent);
    EXPECT_STREQ(got->type_name(), "Status");
    // The caller owns the object that the decode made.
    delete got;
    ContextFactory::add_context_allocator(KZ_STATUS, nullptr);
}
