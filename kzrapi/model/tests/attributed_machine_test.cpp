// The list a step holds: AttributedList<KzMachine, Status>, and the set of the hierarchical status and
// accounting updates, over the process's machine table.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "attributed_types.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/model/AttributedList.h"

namespace {

using MachineList = AttributedList<KzMachine, Status>;
using MachineSet = AttributedSet<KzMachine, Status>;
using MachineListIndex = MachineList::MatchIndex;

// Gives a borrowed pointer. The reference that find_machine hands out is dropped at once, so a
// fresh machine stands at a count of 1 and the pointer is good only until Machine::clear_table().
// The cast yields null if the table holds some other class under that name.
KzMachine* table_machine(const char* name) {
    Machine* m = Machine::find_machine(name, 1);
    m->rel_ref("test");  // the table keeps its own
    return dynamic_cast<KzMachine*>(m);
}

// Appends an association for the machine and returns its status, so a caller can fill in more
// fields. The association takes its own reference on the machine and gives it back when the list
// is destroyed; the returned status must not be used after that.
Status* add(MachineList& list, KzMachine* machine, Status::state_code state) {
    auto* a = new MachineList::AttributedAssociation(*machine);
    a->attribute->state(state);
    MachineList::cursor_t cursor = nullptr;
    list.insert_last(a, cursor);
    return a->attribute;
}

class AttributedMachineTest : public ::testing::Test {
protected:
    // The allocators are registered before the first lookup, because table_machine relies on the
    // table building KzMachine objects. UnknownMachinesByModeAndFlag also calls this by hand, so
    // it has to stay repeatable after a clear_table().
    void SetUp() override {
        register_machine_allocators();
        register_status_allocators();
        m1_ = table_machine("m1.example");
        m2_ = table_machine("m2.example");
        m3_ = table_machine("m3.example");
        m1_->set_opsys("Linux");
        m2_->set_disk(4096);
    }
    void TearDown() override { Machine::clear_table(); }

    // The sender's list: m1 running with a message, m2 pending with a dispatch usage.
    void fill(MachineList& list) {
        // The two entries differ on purpose: one has a message and no usage, the other a usage and
        // no message, so a decoder that mixes up optional parts or entries shows up in the checks.
        add(list, m1_, Status::STATE_RUNNING)->setMessage("started", 1);
        Status* st = add(list, m2_, Status::STATE_PENDING);
        st->dispatchUsage(new DispatchUsage());
        st->dispatchUsage()->update_event(3, "DISPATCHED", 77);
    }
    // Call this only after the lists of the test have gone out of scope, since each association
    // adds one to its machine's count. The size check also catches an extra machine left in the
    // table by a decode.
    void expect_only_table_references() {
        for (KzMachine* m : {m1_, m2_, m3_}) {
            EXPECT_EQ(m->display_ref(), 1) << m->name().data();
        }
        EXPECT_EQ(Machine::table_size(), 3);
    }

    KzMachine* m1_ = nullptr;
    KzMachine* m2_ = nullptr;
    KzMachine* m3_ = nullptr;
};

// Decodes into the caller's list by either form and returns nonzero on success, 0 on failure. The
// slow form goes through a base pointer that already points at the list, so the existing list is
// filled and the caller can inspect it afterwards.
int decode_into(MachineList& list, MemoryStream& s, bool fast) {
    if (fast) {
        return list.routeFastPath(s);
    }
    Element* target = &list;
    return Element::route_decode(s, target);
}

}  // namespace

TEST_F(AttributedMachineTest, StepMachineStatusesRoundTripInEveryForm) {
    struct Case {
        const char* name;
        bool fast;
        int version;
        bool set;
    } cases[] = {
        {"slow", false, 210, false},     {"fast", true, 210, false},     {"pre-200", true, 150, false},
        {"set, slow", false, 210, true}, {"set, fast", true, 210, true},
    };
    const Bytes terminator = Wire().terminator().b;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays in scope for both the encode and the decode, so the two sides work with the same
        // version.
        PeerScope peer(c.version);
        {
            MachineList sender;
            fill(sender);
            MemoryStream s;
            ASSERT_TRUE(c.fast ? sender.routeFastPath(s) : sender.route(s));
            Bytes wire = record_payload(s);
            // The slow form closes its Context after the terminator; the pre-200 form has a count and no
            // terminator.
            Bytes tail(wire.end() - static_cast<long>(terminator.size()) - (c.fast ? 0 : 4),
                       wire.end() - (c.fast ? 0 : 4));
            EXPECT_EQ(tail == terminator, c.version >= 200);
            if (c.version < 200) {
                // Twelve bytes are three wire integers of four bytes each; the last one, 2,
                // matches the two entries added by fill.
                EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), Wire().i(1).i(1).i(2).b);
            }
            s.rewind();

            // A MachineSet is handled through the base pointer, so the same checks and the same
            // delete serve both kinds of receiver.
            MachineList* receiver = c.set ? new MachineSet() : new MachineList();
            ASSERT_TRUE(decode_into(*receiver, s, c.fast));
            ASSERT_EQ(receiver->count(), 2);
            Status* st1 = receiver->getAttribute(*m1_);
            Status* st2 = receiver->getAttribute(*m2_);
            ASSERT_NE(st1, nullptr);
            ASSERT_NE(st2, nullptr);
            EXPECT_NE(st1, sender.getAttribute(*m1_));  // the receiver's own statuses
            EXPECT_EQ(st1->state(), Status::STATE_RUNNING);
            ASSERT_EQ(st1->messages().size(), 1);
            EXPECT_EQ(st1->messages()[0], "started");
            EXPECT_EQ(st1->dispatchUsage(), nullptr);
            EXPECT_EQ(st2->state(), Status::STATE_PENDING);
            ASSERT_NE(st2->dispatchUsage(), nullptr);
            EXPECT_EQ(st2->dispatchUsage()->events().size(), 1);
            // Sender and receiver share the one m1 object through the table, so this checks that
            // decoding onto a machine already in use keeps its value.
            EXPECT_EQ(m1_->get_opsys(), "Linux");
            EXPECT_EQ(m1_->display_ref(), 3);  // the table, the sender and the receiver
            // Must come before the reference check below, as the receiver's associations still
            // hold m1 and m2 until then.
            delete receiver;
        }
        expect_only_table_references();
    }
}

TEST_F(AttributedMachineTest, ReferenceTracesNameTheInstance) {
    // Created before the list, so that the trace of the very first reference is captured. The
    // table's reference makes the count 1, hence 2 after the add and 1 again once the list is
    // gone.
    LogCapture log(D_REFCOUNT | 0x10000);
    {
        MachineList list;
        add(list, m1_, Status::STATE_IDLE);
        EXPECT_TRUE(
            log.contains("+REF(MACHINE): m1.example: count incremented to 2, label AttributedList<Object, "
                         "Attribute>::AttributedAssociation::AttributedAssociation(Object&) [with Object = "
                         "KzMachine, Attribute = "
                         "Status].\n"));
    }
    EXPECT_TRUE(log.contains(
        "-REF(MACHINE): m1.example: count decremented to 1, label AttributedList<Object, "
        "Attribute>::AttributedAssociation::~AttributedAssociation() [with Object = KzMachine, Attribute = "
        "Status].\n"));

    // A located machine gives back the reference locate gave it, under the decoder's name.
    MachineList sender;
    add(sender, m2_, Status::STATE_RUNNING);
    for (bool fast : {false, true}) {
        MemoryStream s;
        ASSERT_TRUE(fast ? sender.routeFastPath(s) : sender.route(s));
        s.endofrecord(1);
        s.rewind();
        // Drops the traces of encoding and of the previous pass, so a match below can come only
        // from this decode.
        log.clear();
        MachineList receiver;
        ASSERT_TRUE(decode_into(receiver, s, fast));
        const std::string decoder =
            fast ? "int AttributedList<Object, Attribute>::decodeFastPath(KzStream&)"
                 : "int AttributedList<Object, Attribute>::decode(KZ_Specification, KzStream&)";
        // The 3 adds up as follows: table and sender make 2, the locate makes 3, the receiver's
        // association makes 4, and the decoder's release brings it back to 3. The order matters:
        // releasing before the association took its reference would log 2.
        EXPECT_TRUE(log.contains(("-REF(MACHINE): m2.example: count decremented to 3, label " + decoder +
                                  " [with Object = KzMachine, Attribute = Status].\n")
                                     .c_str()))
            << log.text();
    }
}

TEST_F(AttributedMachineTest, UnknownMachinesByModeAndFlag) {
    // Update only: m3 is not in the receiving list, so its entry is read and dropped.
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "slow");
        {
            MachineList sender;
            add(sender, m1_, Status::STATE_RUNNING);
            add(sender, m3_, Status::STATE_RUNNING);
            MemoryStream s;
            s.listMode = 2;
            ASSERT_TRUE(fast ? sender.routeFastPath(s) : sender.route(s));
            s.endofrecord(1);
            s.rewind();
            MachineList receiver;
            // Starts as pending, so the running state seen after the decode can only have come
            // from the sender.
            add(receiver, m1_, Status::STATE_PENDING);
            ASSERT_TRUE(decode_into(receiver, s, fast));
            EXPECT_EQ(receiver.count(), 1);
            EXPECT_EQ(receiver.getAttribute(*m1_)->state(), Status::STATE_RUNNING);
            EXPECT_EQ(receiver.getAttribute(*m3_), nullptr);
        }
        expect_only_table_references();

        // A machine the table does not know: made there with the flag 0, a failed decode with the flag 1.
        for (int flag : {0, 1}) {
            SCOPED_TRACE(flag);
            const char* name = flag == 0 ? "new0.example" : "new1.example";
            // Built directly instead of through find_machine, so the table has no entry of this
            // name when the decode looks for it.
            auto* stranger = new KzMachine(name);
            {
                MachineList sender;
                // Set on the sender alone; the receiver keeps its default, yet the outcome of its
                // decode follows the sender's flag.
                sender.locateExisting = flag;
                add(sender, stranger, Status::STATE_STARTING);
                MemoryStream s;
                ASSERT_TRUE(fast ? sender.routeFastPath(s) : sender.route(s));
                s.endofrecord(1);
                s.rewind();
                MachineList receiver;
                EXPECT_EQ(decode_into(receiver, s, fast), flag == 0 ? 1 : 0);
                EXPECT_EQ(receiver.count(), flag == 0 ? 1 : 0);
                if (flag == 0) {
                    // A null cursor starts the walk, so next returns the first association, here
                    // the only one.
                    MachineList::cursor_t cursor = nullptr;
                    KzMachine* made = receiver.next(cursor)->object;
                    EXPECT_NE(made, stranger);
                    EXPECT_EQ(made->display_ref(), 2);  // the table and the association
                    EXPECT_EQ(receiver.getAttribute(*made)->state(), Status::STATE_STARTING);
                }
            }
            // Looked up after both lists are destroyed, so the count shows that the table itself
            // keeps the new machine. The lookup adds a reference, which is released below.
            Machine* made = Machine::get_machine(name);
            EXPECT_EQ(made != nullptr, flag == 0);
            if (made != nullptr) {
                EXPECT_EQ(made->display_ref(), 2);  // the table and this lookup
                made->rel_ref("test");
            }
        }
        // Removes new0.example and the fixture's machines together. SetUp then has to refill m1_,
        // m2_ and m3_, which would otherwise dangle, and brings the table back to the three
        // machines that the next pass expects.
        Machine::clear_table();
        SetUp();
    }
}

TEST_F(AttributedMachineTest, BrokenInputFailsAndLeaksNothing) {
    struct Case {
        const char* name;
        bool fast;
        int version;
        int mode;
    } cases[] = {
        {"slow", false, 210, 1},   {"slow, update only", false, 210, 2},
        {"fast", true, 210, 1},    {"fast, update only", true, 210, 2},
        {"pre-200", true, 150, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerScope peer(c.version);
        Bytes full;
        {
            MachineList sender;
            fill(sender);
            MemoryStream s;
            s.listMode = c.mode;
            ASSERT_TRUE(c.fast ? sender.routeFastPath(s) : sender.route(s));
            // The bytes are copied out so that the sender and its stream are gone before the
            // decodes start; the references taken below are then the receivers' alone.
            full = record_payload(s);
        }
        // Tries each prefix that ends on a four-byte boundary, from the empty record up to one
        // integer short of the whole. The full record is left out, as it would decode.
        for (size_t cut = 0; cut < full.size(); cut += 4) {
            MemoryStream s;
            load(s, Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
            MachineList receiver;
            EXPECT_EQ(decode_into(receiver, s, c.fast), 0) << "cut at " << cut;
        }
        // Checked once after all the cuts, so a reference leaked by a single failed decode still
        // shows in the count.
        expect_only_table_references();
    }
}

// A step's machine list of many machines: each received status goes to the first association whose machine
// has the received name (m2 is in the list twice), in the slow and fast forms, through the index as by the
// walk; a machine the list lacks is appended.
TEST_F(AttributedMachineTest, ReceivedStatusesGoToTheFirstAssociationOfTheirMachine) {
    std::vector<KzMachine*> held;
    for (int i = 0; i < 10; ++i) {
        held.push_back(table_machine(("h" + std::to_string(i) + ".example").c_str()));
    }
    // The order becomes h0 to h3, m2, h4 to h9, m2: twelve entries with m2 at positions 4 and 11.
    // Position 7 is therefore h6, not h7.
    held.insert(held.begin() + 4, m2_);
    held.push_back(m2_);
    for (bool fast : {false, true}) {
        for (bool walk : {false, true}) {
            SCOPED_TRACE(std::string(fast ? "fast" : "slow") + (walk ? ", walk" : ", index"));
            MachineList sender;
            add(sender, held[7], Status::STATE_RUNNING);
            add(sender, m2_, Status::STATE_COMPLETED);
            add(sender, m3_, Status::STATE_STARTING);
            MemoryStream s;
            ASSERT_TRUE(fast ? sender.routeFastPath(s) : sender.route(s));
            s.endofrecord(1);
            s.rewind();
            // The threshold is static and shared by the lists of this type, so it is saved here
            // and put back after the decode. INT_MAX keeps these short lists on the walk, while 1
            // brings in the index.
            const int saved = MachineListIndex::indexFrom;
            MachineListIndex::indexFrom = walk ? INT_MAX : 1;
            MachineList receiver;
            for (KzMachine* m : held) {
                add(receiver, m, Status::STATE_PENDING);
            }
            ASSERT_TRUE(decode_into(receiver, s, fast));
            MachineListIndex::indexFrom = saved;
            std::vector<int> states;
            MachineList::cursor_t cursor = nullptr;
            for (auto* a = receiver.next(cursor); a != nullptr; a = receiver.next(cursor)) {
                states.push_back(a->attribute->state());
            }
            // Compared by position, so order and length count too: the second m2 at position 11
            // stays pending, and m3 makes a thirteenth entry at the end.
            std::vector<int> expected(held.size(), Status::STATE_PENDING);
            expected[4] = Status::STATE_COMPLETED;  // the first m2, not the last
            expected[7] = Status::STATE_RUNNING;
            expected.push_back(Status::STATE_STARTING);
            EXPECT_EQ(states, expected);
        }
    }
}
