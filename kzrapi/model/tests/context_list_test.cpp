/*
 * Pins down how a ContextList of Items is encoded, decoded and merged, and who frees its elements.
 * Encoding tests route a list into a MemoryStream and compare the payload with bytes put together
 * by hand; decoding tests rewind such a stream and route it into a receiving list. Both the fast
 * form and the slow tagged form are covered, under several peer versions. The form written or read
 * follows the peer version in force, so a PeerScope has to be alive around the routing. The
 * fixture registers the Item maker that decoding needs, and Item::alive shows whether elements
 * were leaked.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/model/ContextList.h"
#include "test_item.h"
#include "wire_builder.h"

namespace {

using wire_test::Bytes;

// Spells out the expected bytes by hand, independently of the list's own encoder, so that a change
// to the wire form shows up as a mismatch. Calls chain and append in order to the buffer b.
struct Wire : wire_test::WireBuilder<Wire> {
    // Stands where the next element's key would be, which is how a receiver without a count knows
    // that the elements have ended.
    Wire& terminator() { return string_element(ENDOFCONTEXTLIST); }
    // An Item's fast entry: key, sub-type, body.
    Wire& fast_item(const char* name, int value) {
        return string_element(name).i(Item::kType).s(name).i(value);
    }
    // An Item's slow entry: key, then the Item routed with its tagged items.
    Wire& slow_item(const char* name, int value) {
        // The body is a run of tagged items, tag 1 for the name and tag 2 for the value, closed by
        // KZ_SPEC_END. The fast entry carries the same two values bare, without tags or element
        // types.
        string_element(name).i(Item::kType);
        i(1).string_element(name);
        i(2).int_element(value);
        return i(KZ_SPEC_END);
    }
};

// Counts the hooks and reference releases of a list.
struct CountingList : ContextList<Item> {
    int inserted = 0;
    int deleted = 0;
    void actionOnInsert(Item*) override { ++inserted; }
    void actionOnDelete(Item*) override { ++deleted; }
};

// Items that count their releases.
struct Counted : Item {
    // Shared by all Counted objects, so a test sets it to 0 before it counts.
    static inline int releases = 0;
    Counted(const char* n, int v) : Item(n, v) {}
    int rel_ref(const char* label) override {
        ++releases;
        return Item::rel_ref(label);
    }
};

using wire_test::PeerScope;

// Each test gets its own a_ and b_ as members of the fixture. A maker is registered for
// Item::kType before the test and removed after it, so no registration carries over into other
// tests.
class ContextListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ContextFactory::add_context_allocator(Item::kType, make_item);
        // The fixture keeps a reference, so that no list ever deletes its items.
        a_.get_ref("fixture");
        b_.get_ref("fixture");
    }
    void TearDown() override { ContextFactory::add_context_allocator(Item::kType, nullptr); }

    // A list (not owning, reference counted) of the test's own items a=1, b=2.
    void fill(ContextList<Item>& list) {
        // A null cursor is the starting state; the same cursor is then handed to each insertion.
        UiLink<Item>* cursor = nullptr;
        list.insert_last(&a_, cursor);
        list.insert_last(&b_, cursor);
    }

    Item a_{"a", 1};
    Item b_{"b", 2};
};

// Routes the list as one record and returns the bytes without the record framing. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value. The mode travels in the
// list's header, so the default 1 appears as the third integer sent to a current peer.
Bytes payload_of(ContextList<Item>& list, bool fast, int mode = 1) {
    MemoryStream s;
    s.listMode = mode;
    EXPECT_TRUE(fast ? list.routeFastPath(s) : list.route(s));
    EXPECT_TRUE(s.endofrecord(1));
    return MemoryStream::payload(s.bytes());
}

}  // namespace

// The header is the locate flag, the owns flag and the mode, here 1, 0, 1. Versions 0 and 210 get
// the elements followed by a terminator. Version 150 gets the count 2 before the elements and no
// terminator. Version 90 gets the same without the locate flag, so its header starts with the owns
// flag 0.
TEST_F(ContextListTest, FastFormsByPeerVersion) {
    ContextList<Item> list;
    list.ownsElements = 0;
    fill(list);
    struct Case {
        int version;
        Bytes expected;
    } cases[] = {
        {0, Wire().i(1).i(0).i(1).fast_item("a", 1).fast_item("b", 2).terminator().b},
        {210, Wire().i(1).i(0).i(1).fast_item("a", 1).fast_item("b", 2).terminator().b},
        {150, Wire().i(1).i(0).i(1).i(2).fast_item("a", 1).fast_item("b", 2).b},
        {90, Wire().i(0).i(1).i(2).fast_item("a", 1).fast_item("b", 2).b},
    };
    for (const Case& c : cases) {
        // Must be in place before payload_of runs, since the version decides the form while the
        // list is being encoded.
        PeerScope peer(c.version);
        EXPECT_EQ(payload_of(list, true), c.expected) << "peer version " << c.version;
    }
}

TEST_F(ContextListTest, SlowFormsByPeerVersion) {
    ContextList<Item> list;
    list.ownsElements = 0;
    fill(list);
    // The part both versions share: the elements, their terminator, and the KZ_SPEC_END that
    // closes the list's own tagged items. Unlike the fast form, the slow form keeps the terminator
    // for the old peer too.
    Wire items;
    items.slow_item("a", 1).slow_item("b", 2).terminator().i(KZ_SPEC_END);
    Wire current;
    // The tags run downwards from 5004 to 5001, and 5001 has to come last because the elements
    // follow it directly. Version 90 is not sent 5004, the counterpart of the flag missing from
    // its fast form.
    current.i(KZ_CONTEXT).i(5004).int_element(1).i(5003).int_element(0).i(5002).int_element(1).i(5001);
    current.b.insert(current.b.end(), items.b.begin(), items.b.end());
    Wire old;
    old.i(KZ_CONTEXT).i(5003).int_element(0).i(5002).int_element(1).i(5001);
    old.b.insert(old.b.end(), items.b.begin(), items.b.end());
    {
        PeerScope peer(210);
        EXPECT_EQ(payload_of(list, false), current.b);
    }
    {
        PeerScope peer(90);
        EXPECT_EQ(payload_of(list, false), old.b);
    }
}

TEST_F(ContextListTest, OverridesAndSkippedElements) {
    ContextList<Item> list;
    list.ownsElements = 0;
    fill(list);
    // An element that is not routed leaves no trace in the payload, not even its key.
    b_.routed = 0;
    MemoryStream s;
    // The overrides on the stream win over the list's own settings: the header becomes 0, 1, 1,
    // although the list has ownsElements 0 and would otherwise send 1, 0, 1.
    s.locateOverride = 0;
    s.ownsOverride = 1;
    ASSERT_TRUE(list.routeFastPath(s));
    EXPECT_EQ(s.locateOverride, 0);  // restored
    ASSERT_TRUE(s.endofrecord(1));
    EXPECT_EQ(MemoryStream::payload(s.bytes()), Wire().i(0).i(1).i(1).fast_item("a", 1).terminator().b);
    b_.routed = 1;
}

TEST_F(ContextListTest, EmptyListsInEveryForm) {
    // Left at its defaults, so the owns flag goes out as 1.
    ContextList<Item> empty;
    {
        PeerScope peer(210);
        EXPECT_EQ(payload_of(empty, true), Wire().i(1).i(1).i(1).terminator().b);
    }
    // Stays in force to the end of the test, because the decoding below must expect the counted
    // form as well.
    PeerScope peer(150);
    Bytes pre = payload_of(empty, true);
    EXPECT_EQ(pre, Wire().i(1).i(1).i(1).i(0).b);
    // The receiver reads the count 0 and stops.
    MemoryStream s;
    // Writes the payload as raw bytes into a new record; ending the record and rewinding turns it
    // into input.
    s.route_bytes(pre.data(), static_cast<unsigned>(pre.size()));
    s.endofrecord(1);
    s.rewind();
    ContextList<Item> in;
    EXPECT_TRUE(in.routeFastPath(s));
    EXPECT_EQ(in.count(), 0);
}

// Sends the list [a=10, c=30] in a mode and merges it into a receiver holding [a=1, b=2].
struct MergeCase {
    const char* name;
    // Chooses the entry point: routeFastPath, or route with Element::route_decode on the receiving
    // side.
    bool fast;
    int mode;
    std::vector<std::pair<const char*, int>> expected;
    bool first_is_original;  // the receiver's own first element is still first
};

TEST_F(ContextListTest, ReceivedListsMergeByMode) {
    // Mode 0 drops what the receiver held. Mode 1 updates the matching a to 10 and appends c. Mode
    // 2 updates a and ignores c, which has no match. Mode 7 stands for a value outside these and
    // appends both without looking for matches, so a appears twice.
    const MergeCase cases[] = {
        {"slow replace", false, 0, {{"a", 10}, {"c", 30}}, false},
        {"slow update and add", false, 1, {{"a", 10}, {"b", 2}, {"c", 30}}, true},
        {"slow update only", false, 2, {{"a", 10}, {"b", 2}}, true},
        {"slow other mode adds all", false, 7, {{"a", 1}, {"b", 2}, {"a", 10}, {"c", 30}}, true},
        {"fast replace", true, 0, {{"a", 10}, {"c", 30}}, false},
        {"fast update and add", true, 1, {{"a", 10}, {"b", 2}, {"c", 30}}, true},
        {"fast update only", true, 2, {{"a", 10}, {"b", 2}}, true},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the sender makes its items, so that the closing check can expect exactly
        // those two on top.
        int alive = Item::alive;
        ContextList<Item> sender;
        sender.ownsElements = 1;
        UiLink<Item>* cursor = nullptr;
        sender.insert_last(new Item("a", 10), cursor);
        sender.insert_last(new Item("c", 30), cursor);
        MemoryStream s;
        s.listMode = c.mode;
        ASSERT_TRUE(c.fast ? sender.routeFastPath(s) : sender.route(s));
        ASSERT_TRUE(s.endofrecord(1));
        s.rewind();
        // A value that differs from each mode in the table, so the checks below can tell whether
        // decoding took the mode from the wire and what it left on the stream.
        s.listMode = 5;

        {
            ContextList<Item> receiver;
            receiver.ownsElements = 1;
            UiLink<Item>* rc = nullptr;
            Item* a = new Item("a", 1);
            receiver.insert_last(a, rc);
            receiver.insert_last(new Item("b", 2), rc);
            receiver.ownsElements = 1;
            if (c.fast) {
                ASSERT_TRUE(receiver.routeFastPath(s));
                EXPECT_EQ(s.listMode, c.mode);
            } else {
                // The slow form starts with a type code, which route_decode reads before it fills
                // the given target. The fast form has no type code and is read by the list
                // directly.
                Element* target = &receiver;
                ASSERT_TRUE(Element::route_decode(s, target));
                EXPECT_EQ(s.listMode, 5);  // the slow path restores the stream's mode
            }
            ASSERT_EQ(receiver.count(), static_cast<int>(c.expected.size()));
            UiLink<Item>* walk = nullptr;
            for (const auto& [name, value] : c.expected) {
                Item* got = receiver.next(walk);
                EXPECT_STREQ(got->name.data(), name);
                EXPECT_EQ(got->value, value);
            }
            UiLink<Item>* first = nullptr;
            // Compares the object, not its name: after an update the first element is still the
            // receiver's own a with a new value, not the received Item put in its place.
            EXPECT_EQ(receiver.next(first) == a, c.first_is_original);
        }
        EXPECT_EQ(Item::alive, alive + 2);  // only the sender's two items remain
    }
}

TEST_F(ContextListTest, PreCorvidDecodeStopsAfterTheCount) {
    PeerScope peer(150);
    ContextList<Item> sender;
    sender.ownsElements = 0;
    fill(sender);
    MemoryStream s;
    ASSERT_TRUE(sender.routeFastPath(s));
    // Sits in the same record right behind the list. If the decoder looked for a terminator after
    // the two counted elements, it would consume this value and the read of 77 below would fail.
    int trailing = 77;
    s.route(trailing);
    ASSERT_TRUE(s.endofrecord(1));
    s.rewind();
    ContextList<Item> in;
    ASSERT_TRUE(in.routeFastPath(s));
    EXPECT_EQ(in.count(), 2);
    int after = 0;
    ASSERT_TRUE(s.route(after));
    EXPECT_EQ(after, 77);
}

TEST_F(ContextListTest, BrokenInputFailsAndLeaksNothing) {
    ContextList<Item> sender;
    sender.ownsElements = 0;
    fill(sender);
    for (bool fast : {true, false}) {
        Bytes full = payload_of(sender, fast);
        // Cuts after each whole 4-byte word, from an empty record up to one word short of the full
        // payload.
        for (size_t cut = 0; cut < full.size(); cut += 4) {
            int alive = Item::alive;
            MemoryStream s;
            // The shortened payload is framed as a complete record, so the failure comes from the
            // list running out of data and not from a bad frame.
            s.route_bytes(full.data(), static_cast<unsigned>(cut));
            s.endofrecord(1);
            s.rewind();
            {
                // The inner scope destroys the list before the count is checked. Elements that
                // were read before the cut may already be in it and are freed along with it.
                ContextList<Item> in;
                Element* target = &in;
                int ok = fast ? in.routeFastPath(s) : Element::route_decode(s, target);
                EXPECT_EQ(ok, 0) << (fast ? "fast" : "slow") << " cut at " << cut;
            }
            EXPECT_EQ(Item::alive, alive);
        }
    }
    // A sub-type without a maker cannot be read.
    ContextFactory::add_context_allocator(Item::kType, nullptr);
    MemoryStream s;
    // Encoding needs no maker, so this still succeeds; the maker matters when a decoder has to
    // create the element.
    ASSERT_TRUE(sender.routeFastPath(s));
    s.endofrecord(1);
    s.rewind();
    ContextList<Item> in;
    EXPECT_EQ(in.routeFastPath(s), 0);
}

TEST_F(ContextListTest, OwnershipRules) {
    // Ownership decides only when nobody else holds an element: an owning list then deletes it
    // without calling rel_ref. If a counted element is also held elsewhere, the list gives up its
    // own reference and the element survives. A list that neither owns nor counts just drops its
    // links.
    struct Case {
        const char* name;
        int owns;
        bool ref;
        bool held_elsewhere;    // the test keeps a reference of its own on each element
        int alive_after_clear;  // of the two items made
        int releases;
    } cases[] = {
        {"owning and counted: deletes, never releases", 1, true, false, 0, 0},
        {"owning only: deletes", 1, false, false, 0, 0},
        {"owning, but held elsewhere: releases", 1, true, true, 2, 2},
        {"counted only: releases", 0, true, true, 2, 2},
        {"neither: forgets", 0, false, true, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counted::releases = 0;
        int alive = Item::alive;
        Counted* x = new Counted("x", 1);
        Counted* y = new Counted("y", 2);
        if (c.held_elsewhere) {
            // Keeps the elements alive through clearList, so they can be examined afterwards. Rows
            // without this reference must not touch x or y again, because the list has deleted
            // them.
            x->get_ref("test");
            y->get_ref("test");
        }
        {
            CountingList list;
            list.ownsElements = c.owns;
            list.refCounted = c.ref;
            UiLink<Item>* cursor = nullptr;
            list.insert_last(x, cursor);
            list.insert_last(y, cursor);
            // The list takes a reference only when it is counting: 2 with both flags set, 1 with
            // either one, 0 for the row that only owns.
            EXPECT_EQ(x->display_ref(), (c.ref ? 1 : 0) + (c.held_elsewhere ? 1 : 0));
            list.clearList();
            EXPECT_EQ(list.inserted, 2);
            EXPECT_EQ(list.deleted, 2);
            EXPECT_EQ(list.count(), 0);
        }
        EXPECT_EQ(Item::alive - alive, c.alive_after_clear);
        // Has to be read before the test gives back its own references, since those calls go
        // through Counted::rel_ref and would be counted too.
        EXPECT_EQ(Counted::releases, c.releases);
        if (c.held_elsewhere) {
            // The list has returned exactly what it took, or took nothing, so the releases below
            // are the last ones and free the items.
            EXPECT_EQ(x->display_ref(), 1);
            x->rel_ref("test");
            y->rel_ref("test");
        }
    }
}

TEST_F(ContextListTest, DeleteElemDuplicatesAndNull) {
    Counted::releases = 0;
    Counted* x = new Counted("x", 1);
    x->get_ref("test");
    {
        CountingList list;  // owning and counted
        UiLink<Item>* cursor = nullptr;
        list.insert_last(x, cursor);
        list.insert_last(x, cursor);
        // One reference from the test and one for each of the two entries, since a duplicate is
        // counted separately.
        EXPECT_EQ(x->display_ref(), 3);
        // A null entry takes a place in the list and counts towards count().
        list.insert_last(nullptr, cursor);
        EXPECT_EQ(list.count(), 3);
        EXPECT_EQ(list.inserted, 2);  // no hook for null

        // An element that is not in the list leaves the entries and the hook count as they were.
        Item stranger("s", 0);
        list.delete_elem(&stranger, cursor);
        EXPECT_EQ(list.count(), 3);
        EXPECT_EQ(list.deleted, 0);

        // On an owning list delete_elem releases but never deletes.
        list.delete_elem(x, cursor);
        // Just one of the two entries for x goes, and one reference with it: the count drops from
        // 3 to 2, leaving the other x and the null entry.
        EXPECT_EQ(list.count(), 2);
        EXPECT_EQ(x->display_ref(), 2);
        list.ownsElements = 0;  // let the test keep x
    }
    EXPECT_EQ(x->display_ref(), 1);
    x->rel_ref("test");
}

TEST_F(ContextListTest, FetchAndInsertOfFlags) {
    ContextList<Item> list;
    // Must exist before the calls whose messages it is to catch.
    LogCapture log;
    EXPECT_EQ(list.fetch(5002), nullptr);
    EXPECT_TRUE(log.contains("8394-591 CONTEXT_LIST_MODE (5002) not recognized by fetch()"));
    Element* v = Element::allocate_int(0);
    // The return value is 1 although the tag was not recognized, so the log is what tells the two
    // cases apart.
    EXPECT_EQ(list.insert(5002, v), 1);  // v is deallocated (the sanitizer build sees a leak otherwise)
    EXPECT_TRUE(log.contains("8394-592 CONTEXT_LIST_MODE (5002) not recognized by insert()"));
    EXPECT_EQ(list.insert(5003, Element::allocate_int(0)), 1);
    // The tag 5003 sets ownsElements, which is 1 by default, from the inserted integer.
    EXPECT_EQ(list.ownsElements, 0);
    // fetch hands out an element that the caller must deallocate.
    Element* owns = list.fetch(5003);
    int n = -1;
    owns->to_int(n);
    EXPECT_EQ(n, 0);
    owns->deallocate();
}

namespace {

// One received element: its key, and the name and value its body carries (a body may rename).
struct Sent {
    std::string key;
    std::string name;
    int value;
};

// What a receiving list holds, in order ("-" for a null entry).
std::vector<std::string> contents(ContextList<Item>& list) {
    // Walks the links instead of the elements, so a null entry is reported in its place and does
    // not end the walk.
    std::vector<std::string> out;
    for (UiLink<Item>* link = list.getList().head(); link != nullptr; link = link->next) {
        out.push_back(link->elem == nullptr
                          ? "-"
                          : std::string(link->elem->name.data()) + "=" + std::to_string(link->elem->value));
    }
    return out;
}

// Merges the sent elements, in the fast or slow form and the given mode, into a list holding held (null
// for a null entry), with the index from the first search (walk false) or with the walk from the head
// alone.
std::vector<std::string> merge(const std::vector<const char*>& held, const std::vector<Sent>& sent, int mode,
                               bool walk, bool fast = true) {
    Wire w;
    if (fast) {
        // Locate flag 0, owns flag 1, then the mode. The slow header below carries the same three
        // values under their tags.
        w.i(0).i(1).i(mode);
    } else {
        w.i(KZ_CONTEXT).i(5004).int_element(0).i(5003).int_element(1).i(5002).int_element(mode).i(5001);
    }
    for (const Sent& e : sent) {
        w.string_element(e.key.c_str()).i(Item::kType);
        if (fast) {
            w.s(e.name.c_str()).i(e.value);
        } else {
            w.i(1).string_element(e.name.c_str()).i(2).int_element(e.value).i(KZ_SPEC_END);
        }
    }
    w.terminator();
    // Closes the list's own tagged items, which the fast form does not have.
    if (!fast) {
        w.i(KZ_SPEC_END);
    }
    MemoryStream s;
    s.route_bytes(w.b.data(), static_cast<unsigned>(w.b.size()));
    s.endofrecord(1);
    s.rewind();
    // The threshold is static and shared by all lists of Items, so it is put back before
    // returning. The check in between is an EXPECT, which does not leave the function early.
    const int saved = ListMatchIndex<Item>::indexFrom;
    ListMatchIndex<Item>::indexFrom = walk ? INT_MAX : 1;
    ContextList<Item> in;
    UiLink<Item>* cursor = nullptr;
    // Advances for real items only: held a, null, z becomes a=0, -, z=1.
    int value = 0;
    for (const char* name : held) {
        in.insert_last(name == nullptr ? nullptr : new Item(name, value++), cursor);
    }
    Element* target = &in;
    EXPECT_TRUE(fast ? in.routeFastPath(s) : Element::route_decode(s, target));
    ListMatchIndex<Item>::indexFrom = saved;
    return contents(in);
}

}  // namespace

// The index finds what the walk from the head finds: the first match, also of an element renamed by a body
// received before, never anything behind a null entry, and nothing when the list holds no match.
TEST_F(ContextListTest, TheIndexFindsTheFirstMatchFromTheHead) {
    // In the rename row the list starts as p=0, x=1. The first body turns p into q=10, the key q
    // then finds that same element and makes it 11, and the key p no longer matches anything, so
    // p=12 is appended. An index that kept the old name would update the wrong element.
    struct Case {
        const char* name;
        std::vector<const char*> held;
        std::vector<Sent> sent;
        int mode;
        std::vector<std::string> expected;
    } cases[] = {
        {"the first of two equal names", {"a", "b", "a"}, {{"a", "a", 10}}, 1, {"a=10", "b=1", "a=2"}},
        {"a rename moves the element to its new name",
         {"p", "x"},
         {{"p", "q", 10}, {"q", "q", 11}, {"p", "p", 12}},
         1,
         {"q=11", "x=1", "p=12"}},
        {"nothing behind a null entry, not even what was appended",
         {"a", nullptr, "z"},
         {{"z", "z", 10}, {"z", "z", 11}},
         1,
         {"a=0", "-", "z=1", "z=10", "z=11"}},
        {"update only keeps the membership",
         {"a", "b"},
         {{"c", "c", 10}, {"b", "b", 11}},
         2,
         {"a=0", "b=11"}},
        {"an element received twice is added once", {}, {{"n", "n", 10}, {"n", "n", 11}}, 1, {"n=11"}},
    };
    for (const Case& c : cases) {
        for (bool fast : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (fast ? ", fast" : ", slow"));
            EXPECT_EQ(merge(c.held, c.sent, c.mode, false, fast), c.expected);
            EXPECT_EQ(merge(c.held, c.sent, c.mode, true, fast), c.expected);
        }
    }

    // Random lists and merges: the same outcome either way.
    std::mt19937 random(20240611);
    // Few names make duplicates and matches frequent; a and A differ only in case, and a.b begins
    // with another name.
    const char* names[] = {"a", "b", "c", "A", "a.b", "d"};
    for (int round = 0; round < 300; ++round) {
        std::vector<const char*> held;
        for (int n = static_cast<int>(random() % 20); n > 0; --n) {
            held.push_back(random() % 25 == 0 ? nullptr : names[random() % 6]);
        }
        std::vector<Sent> sent;
        for (int n = 1 + static_cast<int>(random() % 20); n > 0; --n) {
            const char* key = names[random() % 6];
            // About one body in five draws its name afresh, which usually renames the element it
            // updates.
            const char* name = random() % 5 == 0 ? names[random() % 6] : key;
            // Sent values start at 101 while held ones stay below 20, so the result shows which
            // elements were updated.
            sent.push_back({key, name, 100 + n});
        }
        // Limited to modes 1 and 2, the ones that search for a match and so use the index.
        int mode = 1 + static_cast<int>(random() % 2);
        bool fast = round % 2 == 0;
        ASSERT_EQ(merge(held, sent, mode, false, fast), merge(held, sent, mode, true, fast))
            << "round " << round;
    }
}

TEST(ContextListDeathTest, InsertOfTheElementSequenceAborts) {
    ContextList<Item> list;
    // The elements, tag 5001, cannot be set through insert. The call runs in a child process, so
    // the abort does not end the test run.
    EXPECT_DEATH(list.insert(5001, nullptr), "5001");
}
