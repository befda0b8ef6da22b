// ContextList<KzMachine>: the wire forms of a machine list for peers of every protocol generation, and the
// merge of a received list with the process's machine table.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/ContextList.h"
#include "kzrapi/model/ListMatchIndex.h"
#include "machine_test_util.h"

using namespace machine_test;

namespace {

using MachineList = ContextList<KzMachine>;

// A list that does not own its machines (as every holder of table machines keeps them).
struct BorrowingList : MachineList {
    BorrowingList() { ownsElements = 0; }
};

class MachineListTest : public MachineFamilyTest {
protected:
    void SetUp() override {
        MachineFamilyTest::SetUp();
        // Two machines of the sender, outside any table.
        a_ = new KzMachine("a");
        a_->get_ref("test");
        a_->set_opsys("Linux");
        a_->set_load_average(0.5);
        c_ = new KzMachine("c");
        c_->get_ref("test");
        c_->set_opsys("AIX");
        c_->set_disk(77);
        UiLink<KzMachine>* cursor = nullptr;
        sender_.insert_last(a_, cursor);
        sender_.insert_last(c_, cursor);
    }
    void TearDown() override {
        sender_.clearList();
        a_->rel_ref("test");
        c_->rel_ref("test");
        MachineFamilyTest::TearDown();
    }

    // The sender's list encoded (fast or slow) in a list mode.
    Bytes sent(bool fast, int mode) {
        return payload_of([&](KzStream& s) { return fast ? sender_.routeFastPath(s) : sender_.route(s); },
                          mode);
    }

    // Decodes the bytes into the receiver; 1 on success.
    static int receive(MachineList& receiver, const Bytes& bytes, bool fast) {
        MemoryStream s;
        load(s, bytes, bytes.size());
        if (fast) {
            return receiver.routeFastPath(s);
        }
        Element* target = &receiver;
        return Element::route_decode(s, target);
    }

    static std::vector<KzMachine*> members(MachineList& list) {
        std::vector<KzMachine*> out;
        UiLink<KzMachine>* cursor = nullptr;
        for (KzMachine* m = list.next(cursor); m != nullptr; m = list.next(cursor)) {
            out.push_back(m);
        }
        return out;
    }

    // The table's machine of that name (the test's reference is dropped again: the table keeps one).
    static KzMachine* table_machine(const char* name) {
        Machine* m = Machine::find_machine(name, 1);
        m->rel_ref("test");
        return dynamic_cast<KzMachine*>(m);
    }

    KzMachine* a_ = nullptr;
    KzMachine* c_ = nullptr;
    BorrowingList sender_;
};

// The bytes a machine writes for itself under the calling thread's peer.
Bytes body(KzMachine* m, bool fast) {
    return payload_of([&](KzStream& s) { return fast ? m->routeFastPath(s) : m->route(s); });
}

}  // namespace

TEST_F(MachineListTest, WireFormsByPeerVersion) {
    struct Case {
        const char* name;
        int version;
        bool fast;
    } cases[] = {
        {"fast, current peer", 210, true},          {"fast, no recorded version", 0, true},
        {"pre-Corvid with locate flag", 150, true}, {"pre-Corvid without locate flag", 90, true},
        {"slow, current peer", 210, false},         {"slow, peer below 100", 90, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerScope peer(c.version);
        Wire expected;
        if (c.fast) {
            bool pre_corvid = c.version > 0 && c.version <= 199;
            if (!pre_corvid || c.version >= 100) {
                expected.i(1);  // locate flag
            }
            expected.i(0).i(1);  // owns flag, list mode
            if (pre_corvid) {
                expected.i(2);
            }
            expected.string_element("a").i(KZ_MACHINE).bytes(body(a_, true));
            expected.string_element("c").i(KZ_MACHINE).bytes(body(c_, true));
            if (!pre_corvid) {
                expected.terminator();
            }
        } else {
            expected.i(KZ_CONTEXT);
            if (c.version >= 100) {
                expected.i(5004).int_element(1);
            }
            expected.i(5003).int_element(0).i(5002).int_element(1).i(5001);
            expected.string_element("a").bytes(body(a_, false));
            expected.string_element("c").bytes(body(c_, false));
            expected.terminator().i(KZ_SPEC_END);
        }
        EXPECT_EQ(sent(c.fast, 1), expected.b);
    }
    // The bodies follow the peer too: the adapter list inside a machine is sent pre-Corvid (a count, no
    // terminator) to a peer at 150.
    Bytes current = body(a_, true);
    PeerScope old_peer(150);
    Bytes old = body(a_, true);
    // The terminator string Element (type, length, 21 characters padded to 24) in place of the count.
    EXPECT_EQ(current.size(), old.size() + 32 - 4);
}

// The receiver holds the table's a and b; the table also has c. The sender sends a and c.
TEST_F(MachineListTest, LocatedMachinesMergeByMode) {
    struct Case {
        const char* name;
        bool fast;
        int mode;
        std::vector<const char*> expected;  // table machines, in list order
    } cases[] = {
        {"slow replace", false, 0, {"a", "c"}},
        {"slow update and add", false, 1, {"a", "b", "c"}},
        {"slow update only", false, 2, {"a", "b"}},
        {"fast replace", true, 0, {"a", "c"}},
        {"fast update and add", true, 1, {"a", "b", "c"}},
        {"fast update only", true, 2, {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KzMachine* ta = table_machine("a");
        KzMachine* tb = table_machine("b");
        KzMachine* tc = table_machine("c");
        Bytes bytes = sent(c.fast, c.mode);
        {
            BorrowingList receiver;
            UiLink<KzMachine>* cursor = nullptr;
            receiver.insert_last(ta, cursor);
            receiver.insert_last(tb, cursor);
            ASSERT_TRUE(receive(receiver, bytes, c.fast));
            std::vector<KzMachine*> want;
            for (const char* name : c.expected) {
                want.push_back(table_machine(name));
            }
            EXPECT_EQ(members(receiver), want);
            EXPECT_EQ(Machine::table_size(), 3);
            // A member holds the table's reference and the list's, no more; the others only the table's.
            EXPECT_EQ(ta->display_ref(), 2);
            EXPECT_EQ(tb->display_ref(), c.mode == 0 ? 1 : 2);
            EXPECT_EQ(tc->display_ref(), c.mode == 2 ? 1 : 2);
            // The received data went into the table's objects (not into c when only updating).
            EXPECT_EQ(ta->get_opsys(), "Linux");
            EXPECT_EQ(ta->get_load_average(), 0.5);
            EXPECT_EQ(tc->get_disk(), c.mode == 2 ? 0 : 77);
        }
        for (KzMachine* m : {ta, tb, tc}) {
            EXPECT_EQ(m->display_ref(), 1);
        }
        Machine::clear_table();
    }
}

TEST_F(MachineListTest, WithoutLocatingSlowPathAllocatesFastPathMakesNewMachines) {
    sender_.locateExisting = 0;
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "slow");
        KzMachine* ta = table_machine("a");
        Bytes bytes = sent(fast, 1);
        {
            BorrowingList receiver;
            ASSERT_TRUE(receive(receiver, bytes, fast));
            EXPECT_EQ(receiver.locateExisting, 0);
            std::vector<KzMachine*> got = members(receiver);
            ASSERT_EQ(got.size(), 2u);
            if (fast) {
                // New machines from the factory, outside the table.
                EXPECT_NE(got[0], ta);
                EXPECT_EQ(Machine::table_size(), 1);
                EXPECT_EQ(got[0]->display_ref(), 1);
                EXPECT_STREQ(got[1]->name().data(), "c");
            } else {
                // allocate: the table's a, and c made in the table.
                EXPECT_EQ(got[0], ta);
                EXPECT_EQ(Machine::table_size(), 2);
                EXPECT_EQ(got[1], table_machine("c"));
                EXPECT_EQ(got[1]->display_ref(), 2);
            }
            EXPECT_EQ(got[0]->get_opsys(), "Linux");
            EXPECT_EQ(got[1]->get_disk(), 77);
        }
        EXPECT_EQ(ta->display_ref(), 1);
        Machine::clear_table();
    }
}

TEST_F(MachineListTest, WithLocatingAnUnknownMachineIsANewElement) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "slow");
        BorrowingList receiver;
        ASSERT_TRUE(receive(receiver, sent(fast, 1), fast));
        ASSERT_EQ(receiver.count(), 2);
        EXPECT_EQ(Machine::table_size(), 0);
        UiLink<KzMachine>* cursor = nullptr;
        KzMachine* first = receiver.next(cursor);
        EXPECT_STREQ(first->name().data(), "a");
        EXPECT_EQ(first->get_opsys(), "Linux");
    }
}

TEST_F(MachineListTest, PeersBelow200ReadThePreCorvidFormBack) {
    {
        PeerScope peer(150);
        KzMachine* tc = table_machine("c");
        BorrowingList receiver;
        ASSERT_TRUE(receive(receiver, sent(true, 1), true));
        std::vector<KzMachine*> got = members(receiver);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], tc);
        EXPECT_EQ(tc->get_disk(), 77);
        receiver.clearList();
        Machine::clear_table();
    }
}

TEST_F(MachineListTest, BrokenListsFailAndLeakNothing) {
    table_machine("a");
    for (bool fast : {false, true}) {
        Bytes full = sent(fast, 1);
        for (size_t cut = 0; cut < full.size(); cut += 4) {
            MemoryStream s;
            load(s, full, cut);
            BorrowingList receiver;
            Element* target = &receiver;
            int ok = fast ? receiver.routeFastPath(s) : Element::route_decode(s, target);
            EXPECT_EQ(ok, 0) << (fast ? "fast" : "slow") << " cut at " << cut;
        }
    }
    EXPECT_EQ(Machine::table_size(), 1);
    EXPECT_EQ(table_machine("a")->display_ref(), 1);
}

// A sender that says its list owns its machines makes the receiving list owning; the located machines
// are the table's, so dropping the list releases them and never deletes them.
TEST_F(MachineListTest, AReceivedOwnsFlagNeverDeletesTheTablesMachines) {
    sender_.ownsElements = 1;
    KzMachine* ta = table_machine("a");
    KzMachine* tc = table_machine("c");
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "slow");
        Bytes bytes = sent(fast, 1);
        {
            BorrowingList receiver;
            ASSERT_TRUE(receive(receiver, bytes, fast));
            EXPECT_EQ(receiver.ownsElements, 1);
            EXPECT_EQ(members(receiver), (std::vector<KzMachine*>{ta, tc}));
        }
        EXPECT_EQ(Machine::table_size(), 2);
        EXPECT_EQ(ta->display_ref(), 1);
        EXPECT_EQ(tc->display_ref(), 1);
        EXPECT_EQ(table_machine("a"), ta);
    }
    sender_.ownsElements = 0;
}

// Host names: a received machine merges into the first machine from the head whose name is its name
// without regard to case, or its short or full form, whether the list is searched through its index or by
// the walk; a full name of another domain is another machine.
TEST_F(MachineListTest, ReceivedMachinesMergeIntoTheFirstHostOfTheirName) {
    const char* names[] = {"n1", "N1", "n1.x", "N1.X.org", "n1.y", "n2", "n2.x", "n10"};
    // Merges the sent names (each with its disk number) into a list holding held, fast form, mode 1.
    auto merge = [&](const std::vector<const char*>& held, const std::vector<const char*>& sent, bool walk) {
        MachineList sender;
        sender.locateExisting = 0;
        UiLink<KzMachine>* cursor = nullptr;
        for (size_t i = 0; i < sent.size(); ++i) {
            auto* m = new KzMachine(sent[i]);
            m->set_disk(100 + static_cast<int>(i));
            sender.insert_last(m, cursor);
        }
        Bytes bytes = payload_of([&](KzStream& s) { return sender.routeFastPath(s); });
        const int saved = ListMatchIndex<KzMachine>::indexFrom;
        ListMatchIndex<KzMachine>::indexFrom = walk ? INT_MAX : 1;
        MachineList receiver;
        cursor = nullptr;
        for (const char* name : held) {
            receiver.insert_last(new KzMachine(name), cursor);
        }
        EXPECT_TRUE(receive(receiver, bytes, true));
        ListMatchIndex<KzMachine>::indexFrom = saved;
        std::vector<std::string> out;
        for (KzMachine* m : members(receiver)) {
            out.push_back(std::string(m->name().data()) + "=" + std::to_string(m->get_disk()));
        }
        return out;
    };
    // n1.x.org and N1 both land on N1.X.org, the first of their host; n1.x and n1.z on the short n1 before
    // the full n1.x; n2 on n2.x; n3 is new.
    const std::vector<std::string> expected = {"N1.X.org=101", "n1=104", "n1.x=0",
                                               "n2.x=103",     "n10=0",  "n3=105"};
    std::vector<const char*> held = {"N1.X.org", "n1", "n1.x", "n2.x", "n10"};
    std::vector<const char*> sent = {"n1.x.org", "N1", "n1.x", "n2", "n1.z", "n3"};
    EXPECT_EQ(merge(held, sent, false), expected);
    EXPECT_EQ(merge(held, sent, true), expected);

    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        held.clear();
        sent.clear();
        for (int n = static_cast<int>(random() % 16); n > 0; --n) {
            held.push_back(names[random() % 8]);
        }
        for (int n = 1 + static_cast<int>(random() % 16); n > 0; --n) {
            sent.push_back(names[random() % 8]);
        }
        ASSERT_EQ(merge(held, sent, false), merge(held, sent, true)) << "round " << round;
    }
}
