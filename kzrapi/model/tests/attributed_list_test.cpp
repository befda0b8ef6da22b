/*
 * Tests AttributedList with Host as the object and Mark as the attribute: the slow (tagged) and
 * fast wire forms by peer version, the merging of received lists, reference counts, searching and
 * broken input. Helpers build lists, turn them into bytes and decode them by either path, and
 * several tests run the same cases through both. The fixture's registry holds three Hosts that
 * stand for the process's own objects, which decoding can locate by key, while Sender holds
 * separate Hosts under two of the same names. Teardown empties the registry and then counts what
 * is still alive, so a leaked reference shows up.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "attributed_types.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/AttributedList.h"

namespace {

using List = AttributedList<Host, Mark>;
using Set = AttributedSet<Host, Mark>;
using Assoc = List::AttributedAssociation;
using Cursor = List::cursor_t;

// Reference events are compared by their whole label, so these two texts must match the ones the
// association passes, character for character.
const char* const kMakeLabel =
    "AttributedList<Object, Attribute>::AttributedAssociation::AttributedAssociation(Object&) [with Object = "
    "Host, Attribute = Mark]";
const char* const kDropLabel =
    "AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation() [with Object = Host, "
    "Attribute = Mark]";

// The association makes its own attribute, which is why the level can be set right after
// construction. The list takes the association over; the returned pointer is for looking at it.
Assoc* add(List& list, Host* host, int level) {
    auto* a = new Assoc(*host);
    a->attribute->level = level;
    Cursor cursor = nullptr;
    list.insert_last(a, cursor);
    return a;
}

// The list's contents as (name, value, level).
std::vector<std::tuple<std::string, int, int>> contents(const List& list) {
    std::vector<std::tuple<std::string, int, int>> out;
    // A null cursor makes next() begin at the head.
    Cursor cursor = nullptr;
    for (Assoc* a = list.next(cursor); a != nullptr; a = list.next(cursor)) {
        out.emplace_back(a->object->name.data(), a->object->value, a->attribute->level);
    }
    return out;
}

Bytes slow_payload(List& list, int mode = 1) {
    MemoryStream s;
    // The mode belongs to the stream and not to the list, so it is set before routing.
    s.listMode = mode;
    EXPECT_TRUE(list.route(s));
    return record_payload(s);
}

Bytes fast_payload(List& list, int mode = 1) {
    MemoryStream s;
    s.listMode = mode;
    EXPECT_TRUE(list.routeFastPath(s));
    return record_payload(s);
}

// Decodes a list in the slow form (as its holder does: through Element::route_decode) or the fast form.
int decode_into(List& list, MemoryStream& s, bool fast) {
    if (fast) {
        return list.routeFastPath(s);
    }
    // The slow form opens with a type code, which route_decode reads first. Handing it the
    // existing list as target has the content merged into that list.
    Element* target = &list;
    return Element::route_decode(s, target);
}

class AttributedListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ContextFactory::add_context_allocator(Host::kType, make_host);
        ContextFactory::add_context_allocator(Mark::kType, make_mark);
        enrol();
        // Cleared last, so that events from enrolling the three objects don't show up in a test's
        // own record.
        ref_events().clear();
    }
    void TearDown() override {
        // The registry holds a reference on its objects, so it has to be emptied before the counts
        // below can reach 0.
        Host::clear_registry();
        ContextFactory::add_context_allocator(Host::kType, nullptr);
        ContextFactory::add_context_allocator(Mark::kType, nullptr);
        EXPECT_EQ(Host::alive, 0);
        EXPECT_EQ(Mark::alive, 0);
    }
    // The process's objects a=1, b=2, c=3.
    void enrol() {
        // Decoding writes received values into these objects, so tests call this again to start a
        // case from 1, 2 and 3.
        Host::clear_registry();
        a_ = Host::enrol("a", 1);
        b_ = Host::enrol("b", 2);
        c_ = Host::enrol("c", 3);
    }
    void expect_registry_unreferenced() {
        for (auto& [name, host] : Host::registry()) {
            // A count of 1 is the registry's own reference; more would mean that a list or a
            // decoder kept one.
            EXPECT_EQ(host->display_ref(), 1) << name;
        }
    }

    Host* a_ = nullptr;
    Host* b_ = nullptr;
    Host* c_ = nullptr;
};

// A sender's list of objects of its own (not the registry's): a=10 (mark 100), c=30 (mark 300).
struct Sender {
    Sender() {
        // Made with plain new and not enrolled: the list's associations hold the sole references,
        // so both objects go when the list does. Their names match the process's a and c, which is
        // what lets a receiver locate those.
        a = new Host("a", 10);
        c = new Host("c", 30);
        add(list, a, 100);
        add(list, c, 300);
    }
    Host* a;
    Host* c;
    List list;
};

}  // namespace

// Tag 2003 carries the locate flag, 2002 the mode and 2001 the entries, closed by a terminator.
// Peer version 90 is sent no locate flag; 150 and 210 get it, and version 0 is treated like them.
TEST_F(AttributedListTest, SlowFormsByPeerVersion) {
    List list;
    add(list, a_, 5);
    add(list, b_, 6);
    Wire entries;
    entries.i(2001).slow_entry("a", 1, 5).slow_entry("b", 2, 6).terminator().i(KZ_SPEC_END);
    struct Case {
        int version;
        Bytes expected;
    } cases[] = {
        {0, Wire().i(KZ_CONTEXT).i(2003).int_element(1).i(2002).int_element(1).add(entries.b).b},
        {210, Wire().i(KZ_CONTEXT).i(2003).int_element(1).i(2002).int_element(1).add(entries.b).b},
        {150, Wire().i(KZ_CONTEXT).i(2003).int_element(1).i(2002).int_element(1).add(entries.b).b},
        {90, Wire().i(KZ_CONTEXT).i(2002).int_element(1).add(entries.b).b},
    };
    for (const Case& c : cases) {
        PeerScope peer(c.version);
        EXPECT_EQ(slow_payload(list), c.expected) << "peer version " << c.version;
    }
}

// Two versions are boundaries. From 200 on the entries end with a terminator, below it a count
// stands before them; below 100 the locate flag is left out as well. For two entries in mode 2,
// version 200 gets 1, 2, entries, terminator; 199 gets 1, 2, 2, entries; 99 gets 2, 2, entries.
TEST_F(AttributedListTest, FastFormsByPeerVersion) {
    List list;
    add(list, a_, 5);
    add(list, b_, 6);
    struct Case {
        int version;
        Bytes expected;
    } cases[] = {
        {0, Wire().i(1).i(2).fast_entry("a", 1, 5).fast_entry("b", 2, 6).terminator().b},
        {210, Wire().i(1).i(2).fast_entry("a", 1, 5).fast_entry("b", 2, 6).terminator().b},
        {200, Wire().i(1).i(2).fast_entry("a", 1, 5).fast_entry("b", 2, 6).terminator().b},
        {199, Wire().i(1).i(2).i(2).fast_entry("a", 1, 5).fast_entry("b", 2, 6).b},
        {100, Wire().i(1).i(2).i(2).fast_entry("a", 1, 5).fast_entry("b", 2, 6).b},
        {99, Wire().i(2).i(2).fast_entry("a", 1, 5).fast_entry("b", 2, 6).b},
    };
    for (const Case& c : cases) {
        PeerScope peer(c.version);
        // Mode 2 is used so that the mode can be told from the locate flag, which is 1.
        EXPECT_EQ(fast_payload(list, 2), c.expected) << "peer version " << c.version;
    }
}

TEST_F(AttributedListTest, OnlyObjectsThatAskToBeSentAreSent) {
    // Objects answering 0 or 2 to enableRoute() are left out; a list of only those still sends its header
    // and terminator (a count of 0 before version 200). The walk ends at an empty link.
    List list;
    // Both entries are now refused, with the two different values that count as not asking.
    add(list, a_, 5)->object->routed = 0;
    add(list, b_, 6)->object->routed = 2;
    Bytes slow = slow_payload(list);
    EXPECT_EQ(slow,
              Wire().i(KZ_CONTEXT).i(2003).int_element(1).i(2002).int_element(1).i(2001).terminator().i(0).b);
    EXPECT_EQ(fast_payload(list), Wire().i(1).i(1).terminator().b);
    {
        PeerScope peer(150);
        EXPECT_EQ(fast_payload(list), Wire().i(1).i(1).i(0).b);
    }
    a_->routed = 1;
    b_->routed = 1;
    Cursor cursor = nullptr;
    // With the empty link at the head the walk ends before a and b, although both ask to be sent
    // again.
    list.insert_first(nullptr, cursor);
    EXPECT_EQ(fast_payload(list), Wire().i(1).i(1).terminator().b);
    // delete_next() unlinks the link the cursor stands on, here the empty one.
    list.delete_next(cursor);
    Host* d = Host::enrol("d", 4);
    list.insert_last(nullptr, cursor);
    // d comes behind the empty link, so the expected bytes hold a and b but not d.
    add(list, d, 9);
    EXPECT_EQ(fast_payload(list),
              Wire().i(1).i(1).fast_entry("a", 1, 5).fast_entry("b", 2, 6).terminator().b);
    while (list.count() > 0) {
        // Unlinking hands the association back to the caller, who deletes it; for the empty link
        // this deletes null, which does nothing.
        delete list.delete_first();
    }
}

TEST_F(AttributedListTest, LocateOverrideReplacesTheFlagOfTheOutermostList) {
    List list;
    list.locateExisting = 0;
    add(list, a_, 5);
    // An override of 2 means none, so the list's own flag, 0, is sent. Other values replace the
    // flag and are sent as 0 or 1: 7 goes out as 1.
    struct Case {
        int override_value;
        int sent;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {7, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.override_value);
        MemoryStream slow;
        slow.locateOverride = c.override_value;
        // Set to a value no override here has, so that the 2 seen below must come from this run.
        Host::seen_override = -1;
        ASSERT_TRUE(list.route(slow));
        EXPECT_EQ(Host::seen_override, 2);  // the objects' own lists send their own flags
        EXPECT_EQ(slow.locateOverride, c.override_value);
        Bytes got = record_payload(slow);
        // The first 16 bytes are the type code, the tag 2003 and the two ints of its value; the
        // rest doesn't depend on the override.
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), Wire().i(KZ_CONTEXT).i(2003).int_element(c.sent).b);

        MemoryStream fast;
        fast.locateOverride = c.override_value;
        Host::seen_override = -1;
        ASSERT_TRUE(list.routeFastPath(fast));
        EXPECT_EQ(Host::seen_override, 2);
        EXPECT_EQ(fast.locateOverride, c.override_value);
        got = record_payload(fast);
        // In the fast form the flag is the very first int.
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), Wire().i(c.sent).b);
    }
    // A failing encoder puts the override back too, and writes no terminator.
    a_->broken = 1;
    // Version 210 takes the path that ends with a terminator, 150 the one that starts with a
    // count.
    for (int version : {210, 150}) {
        PeerScope peer(version);
        MemoryStream s;
        s.locateOverride = 0;
        EXPECT_EQ(list.routeFastPath(s), 0);
        EXPECT_EQ(list.route(s), 0);
        EXPECT_EQ(s.locateOverride, 0);
    }
    a_->broken = 0;
}

// Sends [a=10/100, c=30/300] in a mode and merges it into a receiver holding [a=1/7, b=2/8] (the
// process's a and b; the process also has c=3).
TEST_F(AttributedListTest, ReceivedListsMergeByMode) {
    using Row = std::tuple<std::string, int, int>;
    // Mode 0 drops the receiver's associations first, so b disappears and a comes back with a new
    // mark. Mode 1 writes 100 into the existing mark of a, leaves b alone and appends c. Mode 2
    // updates a in the same way but skips c, whose object in the process therefore stays at 3.
    struct Case {
        const char* name;
        int mode;
        std::vector<Row> expected;
        // Tells an attribute updated in place from one that was replaced, which the levels alone
        // cannot show.
        bool first_is_original;
        int c_value;  // the process's c afterwards
    } cases[] = {
        {"replace", 0, {{"a", 10, 100}, {"c", 30, 300}}, false, 30},
        {"update and add", 1, {{"a", 10, 100}, {"b", 2, 8}, {"c", 30, 300}}, true, 30},
        {"update only", 2, {{"a", 10, 100}, {"b", 2, 8}}, true, 3},
        // Both associations of a hold the process's a, which took the received value.
        {"other mode adds all", 7, {{"a", 10, 7}, {"b", 2, 8}, {"a", 10, 100}, {"c", 30, 300}}, true, 30},
    };
    for (bool fast : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fast ? "fast " : "slow ") + c.name);
            // The previous case changed the values of the process's objects, and the expected rows
            // count on the original ones.
            enrol();
            Sender sender;
            MemoryStream s;
            s.listMode = c.mode;
            ASSERT_TRUE(fast ? sender.list.routeFastPath(s) : sender.list.route(s));
            ASSERT_TRUE(s.endofrecord(1));
            s.rewind();
            // A value that no case sends, so that the check after decoding can tell a restored
            // mode from a received one.
            s.listMode = 5;
            Mark* firstMark = nullptr;
            {
                // The receiver lives in a scope of its own, so its references are gone before the
                // counts below are checked.
                List receiver;
                firstMark = add(receiver, a_, 7)->attribute;
                firstMark->get_ref("test");  // kept alive, so that no new attribute can take its address
                add(receiver, b_, 8);
                ASSERT_TRUE(decode_into(receiver, s, fast));
                // The slow path restores the stream's mode; the fast path leaves the received one.
                EXPECT_EQ(s.listMode, fast ? c.mode : 5);
                EXPECT_EQ(contents(receiver), c.expected);
                Cursor cursor = nullptr;
                EXPECT_EQ(receiver.next(cursor)->attribute == firstMark, c.first_is_original);
                EXPECT_EQ(c_->value, c.c_value);
            }
            // The test's own reference has to go first, or this mark would be counted as alive.
            firstMark->rel_ref("test");
            EXPECT_EQ(Host::alive, 5);  // the process's three and the sender's two
            EXPECT_EQ(Mark::alive, 2);  // the sender's
            expect_registry_unreferenced();
        }
    }
}

TEST_F(AttributedListTest, UnknownObjectsAreLocatedOrAllocatedByTheFlag) {
    const std::string decodeLabel =
        "int AttributedList<Object, Attribute>::decode(KZ_Specification, KzStream&) [with Object = Host, "
        "Attribute = Mark]";
    const std::string fastLabel =
        "int AttributedList<Object, Attribute>::decodeFastPath(KzStream&) [with Object = Host, Attribute = "
        "Mark]";
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "slow");
        // Located: the process's c, holding only the association's reference afterwards.
        {
            Sender sender;
            MemoryStream s;
            ASSERT_TRUE(fast ? sender.list.routeFastPath(s) : sender.list.route(s));
            s.endofrecord(1);
            s.rewind();
            List receiver;
            // Starts as the opposite of what is sent, so the 1 found afterwards must have come
            // over the wire.
            receiver.locateExisting = 0;  // the sender's flag arrives first
            // Cleared after the sender is built, because its Host named c would record events
            // under the same name.
            ref_events().clear();
            ASSERT_TRUE(decode_into(receiver, s, fast));
            EXPECT_EQ(receiver.locateExisting, 1);
            Cursor cursor = nullptr;
            EXPECT_EQ(receiver.next(cursor)->object, a_);
            EXPECT_EQ(receiver.next(cursor)->object, c_);
            // One reference is the registry's and one the association's.
            EXPECT_EQ(c_->display_ref(), 2);
            std::vector<std::tuple<std::string, char, std::string>> c_events;
            for (const RefEvent& e : ref_events()) {
                if (e.who == "c") {
                    c_events.emplace_back(e.who, e.op, e.label);
                }
            }
            // Locating takes a reference for the decoder, the association takes its own, and the
            // decoder then gives its one back: the count of c goes 1, 2, 3, 2.
            std::vector<std::tuple<std::string, char, std::string>> expected = {
                {"c", '+', "Host::locate"},
                {"c", '+', kMakeLabel},
                {"c", '-', fast ? fastLabel : decodeLabel}};
            EXPECT_EQ(c_events, expected);
        }
        expect_registry_unreferenced();
        // Allocated: with the flag 0 a new object is made from the key.
        {
            // Read here and not assumed to be 3, because the located case above has already
            // written 30 into the process's c.
            const int c_before = c_->value;
            Sender sender;
            sender.list.locateExisting = 0;
            MemoryStream s;
            ASSERT_TRUE(fast ? sender.list.routeFastPath(s) : sender.list.route(s));
            s.endofrecord(1);
            s.rewind();
            List receiver;
            ASSERT_TRUE(decode_into(receiver, s, fast));
            EXPECT_EQ(receiver.locateExisting, 0);
            Cursor cursor = nullptr;
            Host* got_a = receiver.next(cursor)->object;
            Host* got_c = receiver.next(cursor)->object;
            EXPECT_NE(got_a, a_);
            EXPECT_NE(got_c, c_);
            EXPECT_EQ(got_c->value, 30);
            // A newly made object is held by its association alone; the process's c is neither
            // used nor changed.
            EXPECT_EQ(got_c->display_ref(), 1);
            EXPECT_EQ(c_->value, c_before);
        }
        EXPECT_EQ(Host::alive, 3);
        // Neither: the decode fails; what was merged before stays.
        for (int flag : {1, 0}) {
            List sender;
            sender.locateExisting = flag;
            Host* known = new Host("b", 20);
            // With the flag 1 the key z is not in the registry and can't be located; with the flag
            // 0 no object can be made from the key ?z. Either way the second entry fails.
            Host* unknown = new Host(flag ? "z" : "?z", 0);
            add(sender, known, 1);
            add(sender, unknown, 2);
            MemoryStream s;
            ASSERT_TRUE(fast ? sender.routeFastPath(s) : sender.route(s));
            s.endofrecord(1);
            s.rewind();
            List receiver;
            EXPECT_EQ(decode_into(receiver, s, fast), 0);
            // The entry for b came first and was complete, so it stays although the decode as a
            // whole answers 0.
            ASSERT_EQ(receiver.count(), 1);
            EXPECT_EQ(std::get<0>(contents(receiver)[0]), "b");
        }
        EXPECT_EQ(Host::alive, 3);
        EXPECT_EQ(Mark::alive, 0);
    }
}

TEST_F(AttributedListTest, SlowFormWithoutLocateItemKeepsTheReceiversFlag) {
    Sender sender;
    MemoryStream s;
    {
        // The older version applies while sending and no longer, which leaves the 2003 item out of
        // the bytes.
        PeerScope peer(90);
        ASSERT_TRUE(sender.list.route(s));
    }
    s.endofrecord(1);
    s.rewind();
    List receiver;
    // A new list has the flag 1, so a 0 that survives the decode shows the receiver's own setting
    // was kept and used.
    receiver.locateExisting = 0;
    Element* target = &receiver;
    ASSERT_TRUE(Element::route_decode(s, target));
    EXPECT_EQ(receiver.locateExisting, 0);
    Cursor cursor = nullptr;
    EXPECT_NE(receiver.next(cursor)->object, a_);  // allocated, not located
}

TEST_F(AttributedListTest, PreCorvidDecodeReadsTheCount) {
    // At version 150 an entry count follows the flag and the mode, and it tells the decoder how
    // many entries to read.
    PeerScope peer(150);
    struct Case {
        const char* name;
        Bytes wire;
        int entries;
    } cases[] = {
        {"stops after the count", Wire().i(1).i(1).i(2).fast_entry("a", 11, 1).fast_entry("b", 22, 2).b, 2},
        {"stops earlier at a terminator", Wire().i(1).i(1).i(3).fast_entry("a", 11, 1).terminator().b, 1},
        {"a count of 0 reads no entry", Wire().i(0).i(1).i(0).b, 0},
        {"a negative count reads no entry", Wire().i(0).i(1).i(-4).b, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream s;
        // The 77 after the list must be the next value read, which shows that decoding stopped
        // exactly at the end of its own data.
        load(s, Wire().add(c.wire).i(77).b);
        {
            List receiver;
            ASSERT_TRUE(receiver.routeFastPath(s));
            EXPECT_EQ(receiver.count(), c.entries);
        }
        int after = 0;
        ASSERT_TRUE(s.route(after));
        EXPECT_EQ(after, 77);
    }
    // The first two cases sent the flag 1, so the entries were located and their values written
    // into the process's objects.
    EXPECT_EQ(a_->value, 11);
    EXPECT_EQ(b_->value, 22);
}

TEST_F(AttributedListTest, KeysAreOrdinaryUnlessTheyAreTheTerminator) {
    // A string key that merely resembles the terminator names an object; an integer key holding nothing
    // like it is a key as well.
    Host* odd = Host::enrol(".end of attributed list", 5);
    List sender;
    // The sender's Host has the same name but is another object, with value 50 against the
    // registry's 5.
    add(sender, new Host(".end of attributed list", 50), 1);
    for (bool fast : {false, true}) {
        MemoryStream s;
        ASSERT_TRUE(fast ? sender.routeFastPath(s) : sender.route(s));
        s.endofrecord(1);
        s.rewind();
        List receiver;
        ASSERT_TRUE(decode_into(receiver, s, fast));
        ASSERT_EQ(receiver.count(), 1);
        // Asking with the registry's object shows that it was located by that key and the entry
        // not taken for the end of the list.
        EXPECT_EQ(receiver.getAttribute(*odd)->level, 1);
        EXPECT_EQ(odd->value, 50);
    }
}

TEST_F(AttributedListTest, DroppingAssociationsReleasesAttributeThenObject) {
    struct Case {
        const char* name;
        void (*drop)(List*);
        bool set;
    } cases[] = {
        {"clearList", [](List* l) { l->clearList(); }, false},
        {"list destructor", [](List* l) { delete l; }, false},
        {"set destructor", [](List* l) { delete l; }, true},
        {"received slow replace",
         [](List* l) {
             // An empty list received in mode 0 replaces the content with nothing, so it drops the
             // associations just as clearList does.
             List empty;
             MemoryStream s;
             s.listMode = 0;
             ASSERT_TRUE(empty.route(s));
             s.endofrecord(1);
             s.rewind();
             EXPECT_TRUE(decode_into(*l, s, false));
         },
         false},
        {"received fast replace",
         [](List* l) {
             List empty;
             MemoryStream s;
             s.listMode = 0;
             ASSERT_TRUE(empty.routeFastPath(s));
             s.endofrecord(1);
             s.rewind();
             EXPECT_TRUE(decode_into(*l, s, true));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        List* list = c.set ? new Set() : new List();
        // Leaves just the events of the two associations made below.
        ref_events().clear();
        add(*list, a_, 1);
        add(*list, b_, 2);
        std::vector<std::tuple<std::string, char, std::string>> made, dropped;
        for (const RefEvent& e : ref_events()) {
            made.emplace_back(e.who, e.op, e.label);
        }
        // An association takes its reference on the mark first and on the object second.
        EXPECT_EQ(made, (std::vector<std::tuple<std::string, char, std::string>>{{"mark", '+', kMakeLabel},
                                                                                 {"a", '+', kMakeLabel},
                                                                                 {"mark", '+', kMakeLabel},
                                                                                 {"b", '+', kMakeLabel}}));
        EXPECT_EQ(a_->display_ref(), 2);
        EXPECT_EQ(list->getAttribute(*a_)->display_ref(), 1);
        EXPECT_EQ(Mark::alive, 2);
        ref_events().clear();
        // Whether the drop also deletes the list is read from the case's name, so a case that
        // deletes it needs the word destructor in its name; otherwise the list would be used and
        // deleted again below.
        bool deleted = std::string(c.name).find("destructor") != std::string::npos;
        c.drop(list);
        for (const RefEvent& e : ref_events()) {
            dropped.emplace_back(e.who, e.op, e.label);
        }
        // Associations go from the head on, and within each the mark is released before the
        // object.
        EXPECT_EQ(dropped, (std::vector<std::tuple<std::string, char, std::string>>{{"mark", '-', kDropLabel},
                                                                                    {"a", '-', kDropLabel},
                                                                                    {"mark", '-', kDropLabel},
                                                                                    {"b", '-', kDropLabel}}));
        EXPECT_EQ(Mark::alive, 0);
        expect_registry_unreferenced();
        if (!deleted) {
            EXPECT_EQ(list->count(), 0);
            delete list;
        }
    }
}

TEST_F(AttributedListTest, FindSearchesRoundFromTheCursor) {
    List list;
    Cursor links[3];
    Host* hosts[3] = {a_, b_, c_};
    for (int k = 0; k < 3; ++k) {
        // insert_last leaves the new link in the cursor passed to it, which gives the cases their
        // starting points.
        list.insert_last(new Assoc(*hosts[k]), links[k]);
    }
    Host stranger("d", 4);
    // The search starts at the cursor's own link and wraps at the tail: from c's link (index 2),
    // looking for a ends on index 0. An absent object leads once round and back to the start, or
    // to the head when the cursor was null.
    struct Case {
        const char* name;
        int start;  // index of the cursor's link, -1 for a null cursor
        Host* object;
        int found;
        int cursor_after;
    } cases[] = {
        {"from the head", -1, b_, 1, 1},
        {"at the cursor at once", 1, b_, 1, 1},
        {"wraps from the tail to the head", 2, a_, 1, 0},
        {"wraps to an object before the cursor", 1, a_, 1, 0},
        {"absent: back on the start", 1, &stranger, 0, 1},
        {"absent from the head", -1, &stranger, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cursor cursor = c.start < 0 ? nullptr : links[c.start];
        EXPECT_EQ(list.find(*c.object, cursor), c.found);
        EXPECT_EQ(cursor, links[c.cursor_after]);
    }
    EXPECT_EQ(list.getAttribute(stranger), nullptr);
    EXPECT_EQ(list.getAttribute(*c_), links[2]->elem->attribute);

    // A cursor on an empty link starts at the head.
    Cursor empty = nullptr;
    // Adds a link without an association at the tail; a search that begins there must go on from
    // the head and still find c.
    list.insert_last(nullptr, empty);
    Cursor cursor = empty;
    EXPECT_EQ(list.find(*c_, cursor), 1);
    EXPECT_EQ(cursor, links[2]);
    cursor = empty;
    list.delete_next(cursor);

    // An empty list answers 0 and leaves the cursor alone.
    List none;
    // Even a cursor that points into another list comes back unchanged.
    cursor = links[1];
    EXPECT_EQ(none.find(*a_, cursor), 0);
    EXPECT_EQ(cursor, links[1]);
}

// A long list answers look-ups from the head through its index: after every kind of change the answer is
// still the walk's (each object's first association from the head), never a dropped association.
TEST_F(AttributedListTest, LookUpsFromTheHeadOfALongListFollowEveryChange) {
    List list;
    std::vector<Host*> hosts;
    // Eight more than the length at which the index comes into use, so the single removals below
    // don't bring the list under it.
    for (int k = 0; k < List::kIndexedFrom + 8; ++k) {
        // The Hosts share one name, so a look-up can tell them apart only by the object itself.
        hosts.push_back(new Host("h", k));
        add(list, hosts.back(), k);
    }
    Host stranger("d", -1);
    // The reference answer, found by a plain walk from the head without find() or getAttribute().
    auto walked = [&](Host* h) -> Mark* {
        Cursor c = nullptr;
        for (Assoc* a = list.next(c); a != nullptr; a = list.next(c)) {
            if (a->object == h) {
                return a->attribute;
            }
        }
        return nullptr;
    };
    auto expect_walk = [&](const char* when) {
        SCOPED_TRACE(when);
        for (Host* h : hosts) {
            EXPECT_EQ(list.getAttribute(*h), walked(h)) << h->value;
            // The null cursor matters: it makes this a look-up from the head.
            Cursor c = nullptr;
            EXPECT_EQ(list.find(*h, c), walked(h) != nullptr ? 1 : 0) << h->value;
        }
        Cursor c = nullptr;
        EXPECT_EQ(list.find(stranger, c), 0);
        // A failed look-up leaves the cursor on the head, just as a full round of the list would.
        EXPECT_EQ(c, list.getList().head());
    };
    expect_walk("as built");

    // Held twice: the association nearer the head answers, and the other once that one is gone.
    Cursor at = nullptr;
    // A second association for the same object, level 500 against the first one's 5, so the level
    // shows which one answered.
    auto* front = new Assoc(*hosts[5]);
    front->attribute->level = 500;
    list.insert_first(front, at);
    EXPECT_EQ(list.getAttribute(*hosts[5])->level, 500);
    expect_walk("after insert_first");
    EXPECT_EQ(list.delete_first(), front);
    EXPECT_EQ(list.getAttribute(*hosts[5])->level, 5);
    // Deleted after it was unlinked and while the other association still holds hosts[5], so the
    // object stays alive.
    delete front;

    // Unlinked in the middle, appended at the tail, and the list cleared.
    Cursor c = nullptr;
    // Eleven steps from a null cursor end on index 10.
    for (int k = 0; k <= 10; ++k) {
        list.next(c);
    }
    // Kept before unlinking, since delete_next() takes the link out without deleting the
    // association; the same one is appended again below.
    Assoc* middle = c->elem;
    list.delete_next(c);
    EXPECT_EQ(list.getAttribute(*hosts[10]), nullptr);
    Cursor tail = nullptr;
    list.insert_last(middle, tail);
    EXPECT_EQ(list.getAttribute(*hosts[10]), middle->attribute);
    expect_walk("after delete_next and insert_last");
    // Cleared: the index goes with the associations (which held the objects' last references).
    list.clearList();
    // The pointers in hosts now refer to deleted objects, so the last look-up uses the stranger,
    // which lives on the stack.
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.getAttribute(stranger), nullptr);
}

TEST_F(AttributedListTest, BrokenInputFailsAndLeaksNothing) {
    struct Case {
        const char* name;
        bool fast;
        int version;
        int mode;
        int locate;
    } cases[] = {
        {"slow, located", false, 210, 1, 1},     {"slow, allocated", false, 210, 1, 0},
        {"slow, update only", false, 210, 2, 1}, {"fast, located", true, 210, 1, 1},
        {"fast, allocated", true, 210, 1, 0},    {"fast, update only", true, 210, 2, 1},
        {"pre-200, allocated", true, 150, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Covers both encoding and decoding, so the bytes and the reader agree on the form.
        PeerScope peer(c.version);
        Bytes full;
        {
            Sender sender;
            sender.list.locateExisting = c.locate;
            // The payload is taken in a scope of its own, so the sender's objects are gone before
            // the counts below.
            full = c.fast ? fast_payload(sender.list, c.mode) : slow_payload(sender.list, c.mode);
        }
        for (size_t cut = 0; cut < full.size(); cut += 4) {
            MemoryStream s;
            load(s, Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
            {
                List receiver;
                // Gives the receiver an association that no received entry matches, as the sender
                // holds a and c.
                add(receiver, b_, 2);
                EXPECT_EQ(decode_into(receiver, s, c.fast), 0) << "cut at " << cut;
            }
            // The registry's three Hosts are what may remain; objects made or located before the
            // cut must have been released.
            ASSERT_EQ(Host::alive, 3) << "cut at " << cut;
            ASSERT_EQ(Mark::alive, 0) << "cut at " << cut;
        }
        expect_registry_unreferenced();
    }
    // An entry whose object type has no maker cannot be skipped in the slow form.
    Sender sender;
    // Mode 2 into an empty receiver means that no entry is wanted and each would have to be
    // skipped. Skipping still reads the object, and reading it needs a maker.
    Bytes full = slow_payload(sender.list, 2);
    ContextFactory::add_context_allocator(Host::kType, nullptr);
    MemoryStream s;
    load(s, full);
    List receiver;
    EXPECT_EQ(decode_into(receiver, s, false), 0);
}

TEST_F(AttributedListTest, ItemsUnderOtherTagsAreReadAndDropped) {
    // An object arriving under a tag the list does not know is destroyed, not kept; a value is ignored.
    Wire w;
    // Tag 9999 carries a whole Host, which has to be made in order to be read past.
    w.i(KZ_CONTEXT).i(9999).i(Host::kType).i(2).int_element(5).i(KZ_SPEC_END);
    // The mode tag with a string, an unknown tag with a number, and last the locate flag, which
    // must still be understood after all the ignored items.
    w.i(2002).string_element("x").i(2004).int_element(3).i(2003).int_element(0).i(KZ_SPEC_END);
    MemoryStream s;
    load(s, w.b);
    List receiver;
    LogCapture log;
    ASSERT_TRUE(decode_into(receiver, s, false));
    // Three are the registry's, so the Host that arrived has been destroyed.
    EXPECT_EQ(Host::alive, 3);
    EXPECT_EQ(receiver.locateExisting, 0);
    EXPECT_EQ(log.text(), "");
}

TEST_F(AttributedListTest, FetchAndInsertOfTheLocateFlag) {
    List list;
    // The flag is fetched as a newly made element, which the caller gives back with deallocate().
    Element* flag = list.fetch(2003);
    ASSERT_NE(flag, nullptr);
    int n = -1;
    flag->to_int(n);
    EXPECT_EQ(n, 1);
    flag->deallocate();

    LogCapture log;
    // The flag is what can be fetched; the mode tag answers null and logs two messages.
    EXPECT_EQ(list.fetch(2002), nullptr);
    EXPECT_TRUE(
        log.contains(": Element* AttributedList<Object, Attribute>::fetch(KZ_Specification) [with Object = "
                     "Host, Attribute = "
                     "Mark] does not recognize specification ATTRIBUTED_LIST_MODE(2002)\n"));
    EXPECT_TRUE(log.contains(
        ": 8394-568 Element* AttributedList<Object, Attribute>::fetch(KZ_Specification) [with Object = Host, "
        "Attribute = Mark] is returning a NULL element for specification ATTRIBUTED_LIST_MODE(2002)\n"));
    // Emptied here so that the last check covers the inserts, which must log nothing.
    log.clear();

    EXPECT_EQ(list.insert(2003, Element::allocate_int(0)), 1);
    EXPECT_EQ(list.locateExisting, 0);
    EXPECT_EQ(list.insert(2002, Element::allocate_int(4)), 1);  // ignored, given back
    // A null value is accepted too and leaves the flag as it was.
    EXPECT_EQ(list.insert(2003, nullptr), 1);
    EXPECT_EQ(list.locateExisting, 0);
    EXPECT_EQ(log.text(), "");
}
