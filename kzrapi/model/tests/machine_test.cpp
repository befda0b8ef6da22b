/*
 * Checks how a machine and its adapters are written to a stream, read back, tracked for changes,
 * logged, and shared through the process's machine table. One helper fills a machine with known
 * values, a second lists the same values in wire order, and a third compares two machines, so a
 * field added to the fill has to be added to the other two by hand. Encoding and decoding go
 * through the same route and routeFastPath methods; the direction depends on the stream. Tests
 * that replace the static allocator hook put it back themselves, because the hook is shared by the
 * whole process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAdapter.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "machine_test_util.h"

using namespace machine_test;

namespace {

// Both sizes need more than 32 bits: 2^40 + 13 cut to an int would arrive as 13, and 2^36 + 36 as
// 36. A path that narrows these values therefore fails the comparison instead of passing by luck.
constexpr long kDisk = (1L << 40) + 13;
constexpr long kTmp = (1L << 36) + 36;

// Every attribute set to a value of its own, two adapters.
void fill(KzMachine& m, bool with_adapters = true) {
    // Neighbouring fields of the same type get different numbers, so two values swapped on the
    // wire or stored in the wrong member show up in the comparison. filled_items() repeats these
    // values and has to change together with them.
    m.set_architecture("x86_64");
    m.set_custom_metric(11);
    m.set_disk(kDisk);
    m.set_keyboard_idle(28);
    m.set_load_average(0.30);
    m.set_tmp(kTmp);
    m.set_master_node_exclusive(40);
    m.set_opsys("Linux");
    m.set_startd_configtime(82);
    m.set_startd_running(85);
    m.set_startd_enteredstate(89);
    m.set_startd_state("Running");
    m.set_pages_paged_in(115);
    m.set_pages_paged_out(116);
    m.set_pages_freed(117);
    m.set_pages_scanned(118);
    m.set_free_real_memory(119);
    m.set_hierarchical_level_delay(1.31);
    m.set_large_page_free(135);
    m.set_startd_microsec_time(148);
    m.set_schedd_state(2);
    // The counts are numbered 171, 172 and so on by their position in the enumeration, so a count
    // stored under another index is noticed. filled_items() derives its expected values by the
    // same sum.
    for (int k = 0; k < KzMachine::SC_COUNTS; ++k) {
        m.set_schedd_count(static_cast<KzMachine::ScheddCount>(k), 171 + k);
    }
    m.set_schedd_total_steps(181);
    m.setMachineHeartbeatStatusValue(HB_UP);
    m.append_step("node1.1.0");
    m.append_step("node1.2.0");
    m.get_reservation_list().insert(string("node1.r.7"));
    m.set_cpus(9);
    Vector<string> features(0, 5);
    features.insert(string("gpu"));
    Element* f = Element::allocate_array(features);
    m.set_feature_list(f);
    // The array element stays the caller's after set_feature_list, so it is released here. The
    // feature texts are still read from the machine later, which means the machine must not depend
    // on this element.
    f->deallocate();
    m.set_machine_speed(1.5);
    m.set_real_memory(58);
    m.set_subnet("10.0.0");
    m.set_swap_space(98);
    m.set_large_page_size(133);
    m.set_large_page_count(134);
    m.set_large_page_real_memory(136);
    m.set_total_real_memory(137);
    m.set_rdma(149);
    m.set_smt_original_state(1);
    m.set_smt_state(0);
    KzRunpolicy* policy = new KzRunpolicy();
    // The limits set here, 4 for the policy and 4 for its single class "small", are the only
    // values of the policy that differ from its defaults in the expected bytes of the wire form
    // test. The policy is handed to the machine and not released by the caller.
    policy->maxStarters(4);
    policy->addRunclass(new KzRunclass("small", 4));
    m.setCurrentRunpolicy(policy);
    if (!with_adapters) {
        return;
    }
    const char* names[] = {"eth0", "ib0"};
    // The two adapters differ in address, network type, configuration state and heartbeat, so a
    // list that comes back in another order does not compare equal. Only the netmask is the same
    // for both.
    for (int k = 0; k < 2; ++k) {
        KzAdapter* a = new KzAdapter(string(names[k]));
        a->set_interfaceName(string(names[k]) + ":1");
        a->set_interfaceAddress(k == 0 ? "10.0.0.5" : "10.1.0.5");
        a->set_interfaceNetmask("255.255.255.0");
        a->set_networkType(k == 0 ? "ethernet" : "infiniband");
        a->set_configState(k == 0 ? 0 : 7);
        a->setAdapterHeartbeatStatusValue(k == 0 ? HB_UP : HB_DOWN);
        // A null cursor is passed for each insertion; the adapter goes to the end of the list, so
        // eth0 comes before ib0. The adapters are left to the machine's list and not deleted here.
        UiLink<KzAdapter>* cursor = nullptr;
        m.adapters().insert_last(a, cursor);
    }
}

// Copies the texts into a standard vector, which gtest can compare as a whole, so that size, order
// and content are checked in one expectation. The const is cast away only to use the index
// operator; nothing is modified.
std::vector<string> texts(const Vector<string>& v) {
    std::vector<string> out;
    for (int k = 0; k < v.size(); ++k) {
        out.push_back(const_cast<Vector<string>&>(v)[k]);
    }
    return out;
}

void expect_same_adapter(KzAdapter* a, KzAdapter* b) {
    // A failed ASSERT leaves only this helper, which is enough to keep the lines below from using
    // a null pointer; the calling function goes on.
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->adapterName(), b->adapterName());
    EXPECT_EQ(a->interfaceName(), b->interfaceName());
    EXPECT_EQ(a->interfaceAddress(), b->interfaceAddress());
    EXPECT_EQ(a->interfaceNetmask(), b->interfaceNetmask());
    EXPECT_EQ(a->networkType(), b->networkType());
    EXPECT_EQ(a->configState(), b->configState());
    // The connection state follows from the configuration state and the heartbeat, so it is also a
    // check that a received adapter comes to the same result as the sent one.
    EXPECT_EQ(a->connectionState(), b->connectionState());
    EXPECT_EQ(a->adapterHeartbeatStatusValue(), b->adapterHeartbeatStatusValue());
}

// Compares through the getters, so it works for a machine decoded from either form. The run policy
// is left out because the fast form does not carry it, and a comparison would fail for every fast
// round trip of a filled machine.
void expect_same_machine(KzMachine& a, KzMachine& b) {
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.get_architecture(), b.get_architecture());
    EXPECT_EQ(a.get_custom_metric(), b.get_custom_metric());
    EXPECT_EQ(a.get_disk(), b.get_disk());
    EXPECT_EQ(a.get_keyboard_idle(), b.get_keyboard_idle());
    // Floating-point values are compared exactly, without a tolerance: the wire has to carry the
    // whole double, so even 0.30, which has no exact binary form, must come back unchanged.
    EXPECT_EQ(a.get_load_average(), b.get_load_average());
    EXPECT_EQ(a.get_tmp(), b.get_tmp());
    EXPECT_EQ(a.get_master_node_exclusive(), b.get_master_node_exclusive());
    EXPECT_EQ(a.get_opsys(), b.get_opsys());
    EXPECT_EQ(a.get_startd_configtime(), b.get_startd_configtime());
    EXPECT_EQ(a.get_startd_running(), b.get_startd_running());
    EXPECT_EQ(a.get_startd_enteredstate(), b.get_startd_enteredstate());
    EXPECT_EQ(a.get_startd_state(), b.get_startd_state());
    EXPECT_EQ(a.get_pages_paged_in(), b.get_pages_paged_in());
    EXPECT_EQ(a.get_pages_paged_out(), b.get_pages_paged_out());
    EXPECT_EQ(a.get_pages_freed(), b.get_pages_freed());
    EXPECT_EQ(a.get_pages_scanned(), b.get_pages_scanned());
    EXPECT_EQ(a.get_free_real_memory(), b.get_free_real_memory());
    EXPECT_EQ(a.get_hierarchical_level_delay(), b.get_hierarchical_level_delay());
    EXPECT_EQ(a.get_large_page_free(), b.get_large_page_free());
    EXPECT_EQ(a.get_startd_microsec_time(), b.get_startd_microsec_time());
    EXPECT_EQ(a.get_schedd_state(), b.get_schedd_state());
    for (int k = 0; k < KzMachine::SC_COUNTS; ++k) {
        auto which = static_cast<KzMachine::ScheddCount>(k);
        EXPECT_EQ(a.get_schedd_count(which), b.get_schedd_count(which)) << "count " << k;
    }
    EXPECT_EQ(a.get_schedd_total_steps(), b.get_schedd_total_steps());
    EXPECT_EQ(a.machineHeartbeatStatusValue(), b.machineHeartbeatStatusValue());
    EXPECT_EQ(texts(a.get_step_list()), texts(b.get_step_list()));
    EXPECT_EQ(texts(a.get_reservation_list()), texts(b.get_reservation_list()));
    EXPECT_EQ(a.get_cpus(), b.get_cpus());
    EXPECT_EQ(texts(a.get_feature_list()), texts(b.get_feature_list()));
    EXPECT_EQ(a.get_machine_speed(), b.get_machine_speed());
    EXPECT_EQ(a.get_real_memory(), b.get_real_memory());
    EXPECT_EQ(a.get_subnet(), b.get_subnet());
    EXPECT_EQ(a.get_swap_space(), b.get_swap_space());
    EXPECT_EQ(a.get_large_page_size(), b.get_large_page_size());
    EXPECT_EQ(a.get_large_page_count(), b.get_large_page_count());
    EXPECT_EQ(a.get_large_page_real_memory(), b.get_large_page_real_memory());
    EXPECT_EQ(a.get_total_real_memory(), b.get_total_real_memory());
    EXPECT_EQ(a.get_rdma(), b.get_rdma());
    EXPECT_EQ(a.get_smt_original_state(), b.get_smt_original_state());
    EXPECT_EQ(a.get_smt_state(), b.get_smt_state());
    // The counts must agree before the walk, since the loop takes its length from the first list
    // and reads the second list in step with it.
    ASSERT_EQ(a.adapters().count(), b.adapters().count());
    // Each list is walked with a cursor of its own, starting from null. Adapters are paired by
    // position, so the check covers their order as well as their contents.
    UiLink<KzAdapter>* ca = nullptr;
    UiLink<KzAdapter>* cb = nullptr;
    for (int k = 0; k < a.adapters().count(); ++k) {
        KzAdapter* x = a.adapters().next(ca);
        KzAdapter* y = b.adapters().next(cb);
        expect_same_adapter(x, y);
        // A decoded adapter must point back to the machine that now holds it, not to the sender's
        // machine or to none.
        EXPECT_EQ(y->machine(), &b);
    }
}

// The items of fill(m, false) for a machine named "n1", in wire order: the tag and how the
// value is written.
struct Item {
    // The tag is written only in the slow form. The fast form identifies a value purely by its
    // position, which is why the order of the items matters as much as their contents.
    int spec;
    char kind;  // 's' string, 'i' int, 'l' 64-bit int, 'd' double, 'a' array of texts, 'L' adapter list
    // Holds the value of the kinds 'i' and 'l'. It is wide enough for the 64-bit sizes and is
    // narrowed to int only when an 'i' item is written.
    long long n;
    double d;
    // A string item uses the first text only, while an array writes them all and may be empty. The
    // adapter list uses none of the value fields.
    std::vector<const char*> t;
};

std::vector<Item> filled_items() {
    std::vector<Item> items = {
        {KZ_MACHINE_NAME, 's', 0, 0, {"n1"}},
        {KZ_MACHINE_ADAPTERS, 'L', 0, 0, {}},
        {KZ_MACHINE_ARCHITECTURE, 's', 0, 0, {"x86_64"}},
        {KZ_MACHINE_CUSTOM_METRIC, 'i', 11, 0, {}},
        {KZ_MACHINE_DISK, 'l', kDisk, 0, {}},
        {KZ_MACHINE_KEYBOARD_IDLE, 'i', 28, 0, {}},
        {KZ_MACHINE_LOAD_AVERAGE, 'd', 0, 0.30, {}},
        {KZ_MACHINE_TMP, 'l', kTmp, 0, {}},
        {KZ_MACHINE_MASTER_NODE_EXCLUSIVE, 'i', 40, 0, {}},
        {KZ_MACHINE_OPSYS, 's', 0, 0, {"Linux"}},
        {KZ_MACHINE_STARTD_CONFIGTIME, 'i', 82, 0, {}},
        {KZ_MACHINE_STARTD_RUNNING, 'i', 85, 0, {}},
        {KZ_MACHINE_STARTD_ENTEREDSTATE, 'i', 89, 0, {}},
        {KZ_MACHINE_STARTD_STATE, 's', 0, 0, {"Running"}},
        {KZ_MACHINE_PAGES_PAGED_IN, 'l', 115, 0, {}},
        {KZ_MACHINE_PAGES_PAGED_OUT, 'l', 116, 0, {}},
        {KZ_MACHINE_PAGES_FREED, 'l', 117, 0, {}},
        {KZ_MACHINE_PAGES_SCANNED, 'l', 118, 0, {}},
        {KZ_MACHINE_FREE_REAL_MEMORY, 'l', 119, 0, {}},
        {KZ_MACHINE_HIERARCHICAL_LEVEL_DELAY, 'd', 0, 1.31, {}},
        {KZ_MACHINE_LARGE_PAGE_FREE, 'l', 135, 0, {}},
        {KZ_MACHINE_STARTD_MICROSEC_TIME, 'i', 148, 0, {}},
        {KZ_MACHINE_SCHEDD_STATE, 'i', 2, 0, {}},
    };
    // The counts have consecutive tags starting at KZ_MACHINE_SCHEDD_COUNTS. For k = 2, for
    // example, the tag is that number plus 2 and the value is 173, as fill() stored it.
    for (int k = 0; k < KzMachine::SC_COUNTS; ++k) {
        items.push_back({KZ_MACHINE_SCHEDD_COUNTS + k, 'i', 171 + k, 0, {}});
    }
    items.push_back({KZ_MACHINE_SCHEDD_TOTAL_STEPS, 'i', 181, 0, {}});
    items.push_back({KZ_MACHINE_HEARTBEAT_STATUS, 'i', HB_UP, 0, {}});
    items.push_back({KZ_MACHINE_STEP_LIST, 'a', 0, 0, {"node1.1.0", "node1.2.0"}});
    items.push_back({KZ_MACHINE_RESERVATION_LIST, 'a', 0, 0, {"node1.r.7"}});
    items.push_back({KZ_MACHINE_CPUS, 'i', 9, 0, {}});
    items.push_back({KZ_MACHINE_FEATURES, 'a', 0, 0, {"gpu"}});
    items.push_back({KZ_MACHINE_SPEED, 'd', 0, 1.5, {}});
    items.push_back({KZ_MACHINE_REAL_MEMORY, 'l', 58, 0, {}});
    // fill() sets no mode, pool list or resources, yet the machine sends them: the mode with its
    // default text "general", the two lists as arrays without entries. Leaving them out here would
    // shift what follows in the fast form.
    items.push_back({KZ_MACHINE_MODE, 's', 0, 0, {"general"}});
    items.push_back({KZ_MACHINE_POOL_LIST, 'a', 0, 0, {}});
    items.push_back({KZ_MACHINE_SUBNET, 's', 0, 0, {"10.0.0"}});
    items.push_back({KZ_MACHINE_SWAP_SPACE, 'l', 98, 0, {}});
    items.push_back({KZ_MACHINE_LARGE_PAGE_SIZE, 'l', 133, 0, {}});
    items.push_back({KZ_MACHINE_LARGE_PAGE_COUNT, 'l', 134, 0, {}});
    items.push_back({KZ_MACHINE_LARGE_PAGE_REAL_MEMORY, 'l', 136, 0, {}});
    items.push_back({KZ_MACHINE_TOTAL_REAL_MEMORY, 'l', 137, 0, {}});
    items.push_back({KZ_MACHINE_RDMA, 'i', 149, 0, {}});
    items.push_back({KZ_MACHINE_RESOURCES, 'a', 0, 0, {}});
    items.push_back({KZ_MACHINE_SMT_ORIGINAL_STATE, 'i', 1, 0, {}});
    items.push_back({KZ_MACHINE_SMT_STATE, 'i', 0, 0, {}});
    return items;
}

// Writes the value of one item; the item's own tag is the caller's business. In the slow form a
// value is preceded by its type, as KZ_INTEGER before an int, while the fast form has the bare
// value.
void write_item(Wire& w, const Item& item, bool slow) {
    switch (item.kind) {
        case 's':
            // string_element writes the type itself, so the slow case needs no separate type here,
            // unlike the numeric kinds below.
            slow ? w.string_element(item.t[0]) : w.s(item.t[0]);
            break;
        case 'i':
            (slow ? w.i(KZ_INTEGER) : w).i(static_cast<int>(item.n));
            break;
        case 'l':
            (slow ? w.i(KZ_INTEGER64) : w).l(item.n);
            break;
        case 'd':
            (slow ? w.i(KZ_FLOAT) : w).d(item.d);
            break;
        case 'a':
            (slow ? w.i(KZ_ARRAY) : w).i(static_cast<int>(item.t.size())).i(5);
            // The texts inside an array are plain strings in both forms: the array's type stands
            // once at the front in the slow form and is not repeated for the entries.
            for (const char* t : item.t) {
                w.s(t);
            }
            break;
        case 'L':
            // An empty adapter list: locate 1, owns 0, mode 1, no adapters.
            if (slow) {
                // In the slow form each flag is its number followed by an int element: 5004 for
                // locate, 5003 for owns and 5002 for the mode. 5001 opens the members, so with no
                // adapters the terminator comes directly after it, and KZ_SPEC_END then closes the
                // context.
                w.i(KZ_CONTEXT).i(5004).int_element(1).i(5003).int_element(0).i(5002).int_element(1).i(5001);
                w.terminator().i(KZ_SPEC_END);
            } else {
                // The same three flags in the same order as bare ints, without any numbers to name
                // them. The terminator ends the members, and no end mark follows.
                w.i(1).i(0).i(1).terminator();
            }
            break;
    }
}

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class KzMachineTest : public MachineFamilyTest {};

}  // namespace

TEST_F(KzMachineTest, WireFormsCarryEveryItemInOrder) {
    KzMachine m("n1");
    // The machine is filled without adapters so that its adapter list is the short fixed sequence
    // written for kind 'L'. The contents of an adapter have their own wire form test.
    fill(m, false);
    Wire slow;
    // Only the slow form starts with the type of the object, which lets a receiver create it. A
    // reader of the fast form must already have a machine to decode into.
    slow.i(KZ_MACHINE);
    Wire fast;
    for (const Item& item : filled_items()) {
        slow.i(item.spec);
        write_item(slow, item, true);
        write_item(fast, item, false);
    }
    // The tagged form then carries the time stamp, and ends with the run policy (the fast form does not carry
    // it): its items, then its one class.
    slow.i(KZ_MACHINE_TIME_STAMP).i(KZ_INTEGER64).l(0);
    // The policy is a nested object: the machine's tag for it, then its type, its tagged items and
    // its own end mark. Apart from the 4 starters set by fill(), the values up to the class are
    // the policy's defaults.
    slow.i(KZ_MACHINE_RUN_POLICY).i(KZ_RUNPOLICY);
    slow.i(KZ_RUNPOLICY_MAX_STARTERS).int_element(4).i(KZ_RUNPOLICY_STARTERS_IN_USE).int_element(0);
    slow.i(KZ_RUNPOLICY_DSTG_MAX_STARTERS).int_element(0).i(KZ_RUNPOLICY_DSTG_STARTERS_IN_USE).int_element(0);
    slow.i(KZ_RUNPOLICY_START).string_element("T").i(KZ_RUNPOLICY_SUSPEND).string_element("F");
    slow.i(KZ_RUNPOLICY_CONTINUE).string_element("T").i(KZ_RUNPOLICY_VACATE).string_element("F");
    slow.i(KZ_RUNPOLICY_KILL).string_element("F").i(KZ_RUNPOLICY_PRESTARTED_STARTERS).int_element(1);
    // The class is nested once more inside the policy, again as tag, type and items. Its step list
    // is an empty array, and the KZ_SPEC_END at the end of the class closes only the class.
    slow.i(KZ_RUNPOLICY_CLASS).i(KZ_RUNCLASS).i(KZ_RUNCLASS_NAME).string_element("small");
    slow.i(KZ_RUNCLASS_MAX_STARTERS).int_element(4).i(KZ_RUNCLASS_STARTERS_IN_USE).int_element(0);
    slow.i(KZ_RUNCLASS_FLAGS).int_element(0).i(KZ_RUNCLASS_STEPS).i(KZ_ARRAY).i(0).i(5).i(KZ_SPEC_END);
    // This mark closes the run policy and the next one the machine. With the mark of the class
    // before them, three end marks follow the three levels of nesting from the inside out.
    slow.i(KZ_SPEC_END);
    slow.i(KZ_SPEC_END);
    EXPECT_EQ(payload_of([&](KzStream& s) { return m.route(s); }), slow.b);
    EXPECT_EQ(payload_of([&](KzStream& s) { return m.routeFastPath(s); }), fast.b);
}

TEST_F(KzMachineTest, RoundTripsWithEveryField) {
    KzMachine sent("node1.example.com");
    fill(sent);
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "slow");
        Bytes bytes = payload_of([&](KzStream& s) { return fast ? sent.routeFastPath(s) : sent.route(s); });
        MemoryStream s;
        load(s, bytes, bytes.size());
        if (fast) {
            // The fast form decodes into a machine made without a name, which then takes the
            // received one: the comparison includes the name.
            KzMachine got;
            ASSERT_TRUE(got.routeFastPath(s));
            expect_same_machine(sent, got);
        } else {
            // With a null target, route_decode creates the object from the type at the front of
            // the bytes and hands it over, so the test deletes it.
            Element* got = nullptr;
            ASSERT_TRUE(Element::route_decode(s, got));
            auto* machine = dynamic_cast<KzMachine*>(got);
            ASSERT_NE(machine, nullptr);
            expect_same_machine(sent, *machine);
            // Received values are stored, not marked as changes of this process.
            EXPECT_EQ(machine->changebits().bits().count(), 0);
            delete machine;
        }
    }
    // Neither way of decoding enters the received machine into the process's table; entering it
    // there is left to a lookup or an allocation by name.
    EXPECT_EQ(Machine::table_size(), 0);
}

// Two threads decode received copies of a machine into it (each with a run policy, texts, lists and adapters
// of its own, which replace the machine's) while another writes the machine out, as a job manager's status
// reports do while start orders naming the machine arrive side by side: what a decode replaces outlives the
// encoding that reads it, and a policy one decode hands over outlives the other decode that replaces it
// (the sanitizer build reports a use after free or a double free otherwise).
TEST_F(KzMachineTest, DecodesReplacingItsValuesWhileAnotherThreadEncodesIt) {
    KzMachine shared("node1");
    fill(shared);
    // The received bytes are complete before the threads start and are only read afterwards, so
    // the threads can share them without a lock. The one object written concurrently is the shared
    // machine.
    std::vector<Bytes> received;
    for (const char* opsys :
         {"Linux with a long enough name to live on the heap", "Another long system name"}) {
        // Both senders have the shared machine's name and differ in their system and state texts,
        // so decoding the two bodies in turn keeps changing the stored strings instead of writing
        // equal ones.
        KzMachine sender("node1");
        fill(sender);
        sender.set_opsys(opsys);
        sender.set_startd_state(string(opsys) + " state");
        received.push_back(payload_of([&](KzStream& s) { return sender.route(s); }));
    }
    constexpr int kRounds = 2000;
    auto decode = [&] {
        // The thread is a plain std::thread and not one started by the library, so it is adopted
        // under a name before it does any decoding.
        Thread::adopt("decoder");
        for (int i = 0; i < kRounds; ++i) {
            // Even rounds take the first body and odd rounds the second. Both threads begin with
            // the first one, so they may decode equal or different bodies at the same moment.
            const Bytes& bytes = received[i % received.size()];
            MemoryStream s;
            load(s, bytes, bytes.size());
            // The target is not null here, so the decode goes into the existing machine instead of
            // making a new one. That is what brings its replaced values into play while the other
            // threads use them.
            Element* target = &shared;
            EXPECT_TRUE(Element::route_decode(s, target));
        }
    };
    std::thread first(decode);
    std::thread second(decode);
    // Even rounds write the slow form, which includes the run policy, and odd rounds the fast
    // form, which does not. What is written depends on how far the decoders have come, so only the
    // presence of output is checked.
    for (int i = 0; i < kRounds; ++i) {
        Bytes out =
            payload_of([&](KzStream& s) { return i % 2 == 0 ? shared.route(s) : shared.routeFastPath(s); });
        EXPECT_FALSE(out.empty());
    }
    // Both threads use the local machine, the received bytes and the lambda by reference, so they
    // must have ended before the policy is checked and before those locals go out of scope.
    first.join();
    second.join();
    EXPECT_NE(shared.getCurrentRunpolicy(), nullptr);
}

TEST_F(KzMachineTest, ReceivedDataNeverRenamesANamedMachine) {
    KzMachine sent("node1");
    sent.set_opsys("Linux");
    for (bool fast : {false, true}) {
        Bytes bytes = payload_of([&](KzStream& s) { return fast ? sent.routeFastPath(s) : sent.route(s); });
        MemoryStream s;
        load(s, bytes, bytes.size());
        // The receiver has the full name and the bytes carry the short one, as can happen when a
        // list matches hosts by either form. The other data must be taken over while the name
        // stays as it was.
        KzMachine got("node1.example.com");
        Element* target = &got;
        ASSERT_TRUE(fast ? got.routeFastPath(s) : Element::route_decode(s, target));
        EXPECT_STREQ(got.name().data(), "node1.example.com");
        EXPECT_EQ(got.get_opsys(), "Linux");
    }
}

TEST_F(KzMachineTest, TruncatedBodiesFailAndLeakNothing) {
    KzMachine sent("node1");
    fill(sent);
    for (bool fast : {false, true}) {
        Bytes full = payload_of([&](KzStream& s) { return fast ? sent.routeFastPath(s) : sent.route(s); });
        // Cuts at every fourth byte, from an empty stream up to four bytes short of the whole.
        // Ints take four bytes and strings are padded to a multiple of four, so the cuts fall
        // between a tag and its type and between a type and its value. The last slow cut lacks
        // only the closing KZ_SPEC_END and must still fail.
        for (size_t cut = 0; cut < full.size(); cut += 4) {
            MemoryStream s;
            load(s, full, cut);
            if (fast) {
                KzMachine got;
                EXPECT_EQ(got.routeFastPath(s), 0) << "fast cut at " << cut;
            } else {
                Element* got = nullptr;
                EXPECT_EQ(Element::route_decode(s, got), 0) << "slow cut at " << cut;
                // After a failure the caller gets no object, so whatever was partly built has to
                // be released by the decoder; the test has no pointer through which it could do
                // so.
                EXPECT_EQ(got, nullptr);
            }
        }
    }
    EXPECT_EQ(Machine::table_size(), 0);
}

TEST_F(KzMachineTest, ItemsOfTheWrongTypeAreRefused) {
    KzMachine m("n");
    // insert takes over the element whether it accepts it or not, so the test keeps no pointer and
    // releases nothing. A result of 0 means refused, and the getters below show that the defaults
    // were left alone.
    EXPECT_EQ(m.insert(KZ_MACHINE_DISK, Element::allocate_string("many")), 0);
    EXPECT_EQ(m.insert(KZ_MACHINE_OPSYS, Element::allocate_int(3)), 0);
    EXPECT_EQ(m.insert(KZ_MACHINE_STEP_LIST, Element::allocate_int(3)), 0);
    EXPECT_EQ(m.get_disk(), 0);
    EXPECT_TRUE(m.get_opsys().empty());
    // An item this version does not know is read and ignored.
    EXPECT_EQ(m.insert(25999, Element::allocate_int(1)), 1);
    EXPECT_EQ(m.fetch(25999), nullptr);
}

// Each change-tracked setter: the stored value passes the test and marks nothing; a new value is stored
// and marks its attribute's bit (index = number - first number) and nothing else.
TEST_F(KzMachineTest, SettersMarkOnlyRealChanges) {
    struct Case {
        int spec;
        // On a new machine this passes the default, 0 or an empty text, which must count as no
        // change.
        std::function<void(KzMachine&)> same;
        std::function<void(KzMachine&)> change;
        std::function<bool(KzMachine&)> stored;
    };
    const Case cases[] = {
        {KZ_MACHINE_ARCHITECTURE, [](KzMachine& m) { m.set_architecture(""); },
         [](KzMachine& m) { m.set_architecture("ppc64le"); },
         [](KzMachine& m) { return m.get_architecture() == "ppc64le"; }},
        {KZ_MACHINE_CUSTOM_METRIC, [](KzMachine& m) { m.set_custom_metric(0); },
         [](KzMachine& m) { m.set_custom_metric(-4); },
         [](KzMachine& m) { return m.get_custom_metric() == -4; }},
        {KZ_MACHINE_DISK, [](KzMachine& m) { m.set_disk(0); }, [](KzMachine& m) { m.set_disk(1L << 33); },
         [](KzMachine& m) { return m.get_disk() == 1L << 33; }},
        {KZ_MACHINE_KEYBOARD_IDLE, [](KzMachine& m) { m.set_keyboard_idle(0); },
         [](KzMachine& m) { m.set_keyboard_idle(60); },
         [](KzMachine& m) { return m.get_keyboard_idle() == 60; }},
        {KZ_MACHINE_LOAD_AVERAGE, [](KzMachine& m) { m.set_load_average(0.0); },
         [](KzMachine& m) { m.set_load_average(1.5); },
         [](KzMachine& m) { return m.get_load_average() == 1.5; }},
        {KZ_MACHINE_TMP, [](KzMachine& m) { m.set_tmp(0); }, [](KzMachine& m) { m.set_tmp(7); },
         [](KzMachine& m) { return m.get_tmp() == 7; }},
        {KZ_MACHINE_MASTER_NODE_EXCLUSIVE, [](KzMachine& m) { m.set_master_node_exclusive(0); },
         [](KzMachine& m) { m.set_master_node_exclusive(1); },
         [](KzMachine& m) { return m.get_master_node_exclusive() == 1; }},
        {KZ_MACHINE_OPSYS, [](KzMachine& m) { m.set_opsys(string()); },
         [](KzMachine& m) { m.set_opsys("Linux"); }, [](KzMachine& m) { return m.get_opsys() == "Linux"; }},
        {KZ_MACHINE_STARTD_CONFIGTIME, [](KzMachine& m) { m.set_startd_configtime(0); },
         [](KzMachine& m) { m.set_startd_configtime(5); },
         [](KzMachine& m) { return m.get_startd_configtime() == 5; }},
        {KZ_MACHINE_STARTD_RUNNING, [](KzMachine& m) { m.set_startd_running(0); },
         [](KzMachine& m) { m.set_startd_running(2); },
         [](KzMachine& m) { return m.get_startd_running() == 2; }},
        {KZ_MACHINE_STARTD_ENTEREDSTATE, [](KzMachine& m) { m.set_startd_enteredstate(0); },
         [](KzMachine& m) { m.set_startd_enteredstate(9); },
         [](KzMachine& m) { return m.get_startd_enteredstate() == 9; }},
        {KZ_MACHINE_STARTD_STATE, [](KzMachine& m) { m.set_startd_state(""); },
         [](KzMachine& m) { m.set_startd_state("Idle"); },
         [](KzMachine& m) { return m.get_startd_state() == "Idle"; }},
        {KZ_MACHINE_PAGES_PAGED_IN, [](KzMachine& m) { m.set_pages_paged_in(0); },
         [](KzMachine& m) { m.set_pages_paged_in(3); },
         [](KzMachine& m) { return m.get_pages_paged_in() == 3; }},
        {KZ_MACHINE_PAGES_PAGED_OUT, [](KzMachine& m) { m.set_pages_paged_out(0); },
         [](KzMachine& m) { m.set_pages_paged_out(3); },
         [](KzMachine& m) { return m.get_pages_paged_out() == 3; }},
        {KZ_MACHINE_PAGES_FREED, [](KzMachine& m) { m.set_pages_freed(0); },
         [](KzMachine& m) { m.set_pages_freed(3); }, [](KzMachine& m) { return m.get_pages_freed() == 3; }},
        {KZ_MACHINE_PAGES_SCANNED, [](KzMachine& m) { m.set_pages_scanned(0); },
         [](KzMachine& m) { m.set_pages_scanned(3); },
         [](KzMachine& m) { return m.get_pages_scanned() == 3; }},
        {KZ_MACHINE_FREE_REAL_MEMORY, [](KzMachine& m) { m.set_free_real_memory(0); },
         [](KzMachine& m) { m.set_free_real_memory(512); },
         [](KzMachine& m) { return m.get_free_real_memory() == 512; }},
        {KZ_MACHINE_HIERARCHICAL_LEVEL_DELAY, [](KzMachine& m) { m.set_hierarchical_level_delay(0.0); },
         [](KzMachine& m) { m.set_hierarchical_level_delay(2.5); },
         [](KzMachine& m) { return m.get_hierarchical_level_delay() == 2.5; }},
        {KZ_MACHINE_LARGE_PAGE_FREE, [](KzMachine& m) { m.set_large_page_free(0); },
         [](KzMachine& m) { m.set_large_page_free(8); },
         [](KzMachine& m) { return m.get_large_page_free() == 8; }},
        {KZ_MACHINE_STARTD_MICROSEC_TIME, [](KzMachine& m) { m.set_startd_microsec_time(0); },
         [](KzMachine& m) { m.set_startd_microsec_time(999); },
         [](KzMachine& m) { return m.get_startd_microsec_time() == 999; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(specification_name(c.spec));
        // Each case has a new machine, so the defaults assumed by its first setter hold and no
        // bits are left over from the case before.
        KzMachine m("n");
        c.same(m);
        EXPECT_EQ(m.changebits().bits().count(), 0);
        c.change(m);
        EXPECT_TRUE(c.stored(m));
        EXPECT_EQ(m.changebits().bits().count(), 1);
        // The count of 1 together with this test of one position proves that the right bit is set
        // and no other. The position is taken relative to the first number, since the bits start
        // there by default.
        EXPECT_TRUE(m.changebits().bits().test(c.spec - KZ_MACHINE_FIRST_SPEC));
        // Clearing the bits does not touch the values. The same setter then compares against what
        // it stored a moment ago, so a setter that marks on every call fails here.
        m.clear_changebits();
        c.change(m);  // the value it has now
        EXPECT_EQ(m.changebits().bits().count(), 0);
    }
}

TEST_F(KzMachineTest, ChangeTrackingEdgeCases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(KzMachine&)> act;
        std::vector<int> marked;  // attribute numbers
        std::function<bool(KzMachine&)> check;
    } cases[] = {
        {"load average to its current value",
         [](KzMachine& m) { m.set_load_average(0.0); },
         {},
         [](KzMachine& m) { return m.get_load_average() == 0.0; }},
        {"load average changed",
         [](KzMachine& m) { m.set_load_average(0.75); },
         {KZ_MACHINE_LOAD_AVERAGE},
         [](KzMachine& m) { return m.get_load_average() == 0.75; }},
        {"a NaN load average never equals",
         [&](KzMachine& m) {
             // A NaN is unequal even to itself, so the comparison with the stored value reports a
             // change again. The bits are cleared in between to show that it is the second call
             // that marks.
             m.set_load_average(nan);
             m.clear_changebits();
             m.set_load_average(nan);
         },
         {KZ_MACHINE_LOAD_AVERAGE},
         [](KzMachine& m) { return std::isnan(m.get_load_average()); }},
        {"negative level delay is 0",
         [](KzMachine& m) { m.set_hierarchical_level_delay(-2.5); },
         {},
         [](KzMachine& m) { return m.get_hierarchical_level_delay() == 0.0; }},
        {"NaN level delay is 0",
         [&](KzMachine& m) { m.set_hierarchical_level_delay(nan); },
         {},
         [](KzMachine& m) { return m.get_hierarchical_level_delay() == 0.0; }},
        {"level delay from 3 to -1 becomes 0",
         [](KzMachine& m) {
             // The negative value is turned into 0 before it is compared. Here the stored 3
             // differs from 0 and the attribute is marked, whereas -2.5 on a new machine compares
             // 0 with 0 and marks nothing.
             m.set_hierarchical_level_delay(3.0);
             m.clear_changebits();
             m.set_hierarchical_level_delay(-1.0);
         },
         {KZ_MACHINE_HIERARCHICAL_LEVEL_DELAY},
         [](KzMachine& m) { return m.get_hierarchical_level_delay() == 0.0; }},
        {"same operating system text in another string",
         [](KzMachine& m) {
             m.set_opsys(string("Linux"));
             m.clear_changebits();
             // The text is put together from two pieces, so it is a separate string with equal
             // content; the setter has to compare the characters and not the storage.
             string other("Lin");
             other += "ux";
             m.set_opsys(other);
         },
         {},
         [](KzMachine& m) { return m.get_opsys() == "Linux"; }},
        {"range 25010 + 10 bits: architecture stored unmarked",
         [](KzMachine& m) {
             // The range covers the numbers 25010 to 25019. The architecture's number lies outside
             // it, so the value is stored but there is no bit to mark.
             m.set_changebit_range(25010, 10);
             m.set_architecture("x86_64");
         },
         {},
         [](KzMachine& m) { return m.get_architecture() == "x86_64"; }},
        {"range 25010 + 10 bits: disk is bit 3",
         [](KzMachine& m) {
             // Disk has the number 25013, and 25013 - 25010 gives bit 3. Moving the start of the
             // range moves the bit while the attribute number stays the same.
             m.set_changebit_range(25010, 10);
             m.set_disk(100);
         },
         {25013},
         [](KzMachine& m) { return m.changebits().bits().test(3) && m.get_disk() == 100; }},
        {"range 25010 + 10 bits: keyboard idle past the end",
         [](KzMachine& m) {
             // The number lies beyond the ten bits. The setter must still store the value and must
             // not enlarge the set to make room for a mark.
             m.set_changebit_range(25010, 10);
             m.set_keyboard_idle(5);
         },
         {},
         [](KzMachine& m) { return m.get_keyboard_idle() == 5 && m.changebits().bits().size() == 10; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KzMachine m("n");
        c.act(m);
        EXPECT_TRUE(c.check(m));
        // The total is compared as well as the single attributes, so an extra mark is noticed too.
        // is_changed takes the attribute number and allows for the start of the range itself,
        // which is why the cases list numbers and not bit positions.
        EXPECT_EQ(m.changebits().bits().count(), static_cast<int>(c.marked.size()));
        for (int spec : c.marked) {
            EXPECT_TRUE(m.is_changed(spec)) << spec;
        }
    }
}

TEST_F(KzMachineTest, HeartbeatStatusLogLines) {
    KzMachine m("node7");
    {
        LogCapture log(D_SCHEDULER | D_HEARTBEAT);
        m.setMachineHeartbeatStatusValue(HB_DOWN);
        // The getter writes a log line of its own, so this call produces the second of the two
        // messages expected below. An additional call inside the capture would change the count.
        EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_DOWN);
        // The count is asserted before the messages are indexed, so a missing line ends the test
        // instead of reading past the end.
        ASSERT_EQ(log.messages().size(), 2u);
        EXPECT_EQ(
            log.messages()[0].text,
            "void KzMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t): node7 heartbeat state is "
            "set to  2\n");
        // The setter's flags are the getter's 0x2000000 with 0x20000 added. The expected texts
        // contain the full signatures of the two methods, so a changed signature changes the log
        // lines too.
        EXPECT_EQ(log.messages()[0].flags, 0x2020000u);
        EXPECT_EQ(
            log.messages()[1].text,
            "HB: HeartbeatStatus_t KzMachine::machineHeartbeatStatusValue(): node7 heartbeat state is 2\n");
        EXPECT_EQ(log.messages()[1].flags, 0x2000000u);
        // The value is stored without change tracking.
        EXPECT_EQ(m.changebits().bits().count(), 0);
    }
    {
        // Without the scheduler category neither line is written.
        LogCapture log(D_HEARTBEAT);
        m.setMachineHeartbeatStatusValue(HB_UP);
        EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_UP);
        EXPECT_EQ(log.count("heartbeat state"), 0);
    }
}

TEST_F(KzMachineTest, StepListAndDefaults) {
    KzMachine m("n");
    EXPECT_STREQ(m.type_name(), "KzMachine");
    EXPECT_EQ(m.sub_type(), 6);
    EXPECT_EQ(m.type(), 17);
    Vector<string> names;
    names.insert(string("a.1.0"));
    names.insert(string("a.2.0"));
    Element* array = Element::allocate_array(names);
    // An array adds each of its texts and a string element adds one, in both cases behind what is
    // already there. That gives a.1.0, a.2.0, b.1.0 and then c.1.0 from the call for a single
    // step.
    m.append_step_list(array);
    Element* one = Element::allocate_string("b.1.0");
    m.append_step_list(one);
    m.append_step("c.1.0");
    EXPECT_EQ(texts(m.get_step_list()), (std::vector<string>{"a.1.0", "a.2.0", "b.1.0", "c.1.0"}));
    // Setting replaces the list where appending extends it: of the four entries only b.1.0
    // remains. A null argument then empties the list.
    m.set_step_list(one);
    EXPECT_EQ(texts(m.get_step_list()), (std::vector<string>{"b.1.0"}));
    m.set_step_list(nullptr);
    EXPECT_EQ(m.get_step_list().size(), 0);
    // The elements remain the caller's through both appending and setting, which is why the same
    // string element could be passed twice and is released only here.
    array->deallocate();
    one->deallocate();
    // The getter returns the machine's own list and not a copy, so an insertion through it is seen
    // by the next call.
    m.get_reservation_list().insert(string("r.1"));
    EXPECT_EQ(m.get_reservation_list().size(), 1);
}

TEST_F(KzMachineTest, LocateAndAllocateUseTheMachineTable) {
    StringElement a_key{string("a.example")};
    IntegerElement not_a_name(4);
    EXPECT_EQ(KzMachine::locate(a_key), nullptr);
    // A key that is not a text cannot name a machine. Both calls return null for it, and the table
    // stays empty, so a refused key leaves no entry behind.
    EXPECT_EQ(KzMachine::locate(not_a_name), nullptr);
    EXPECT_EQ(KzMachine::allocate(not_a_name), nullptr);
    EXPECT_EQ(Machine::table_size(), 0);

    // allocate makes the machine in the table and hands it over without a reference.
    KzMachine* made = KzMachine::allocate(a_key);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->name().data(), "a.example");
    // The single reference is the table's own. The caller gets none, so it must not release one
    // and has to take its own if it wants to keep the machine.
    EXPECT_EQ(made->display_ref(), 1);
    EXPECT_EQ(Machine::table_size(), 1);
    EXPECT_EQ(KzMachine::allocate(a_key), made);
    EXPECT_EQ(made->display_ref(), 1);

    // locate finds it and hands it over with a reference.
    KzMachine* found = KzMachine::locate(a_key);
    EXPECT_EQ(found, made);
    EXPECT_EQ(made->display_ref(), 2);
    // Gives back the reference that came with locate; without this the machine's count would stay
    // one too high.
    found->rel_ref("test");

    // A table machine that is no KzMachine is not located, and keeps its count.
    Machine* (*saved)(const string&) = Machine::_allocFcn;
    // The hook is replaced just long enough for the table to create one plain Machine, and put
    // back at once, because later machines of this process are made through it as well.
    Machine::_allocFcn = [](const string& name) { return new Machine(name); };
    Machine* plain = Machine::find_machine("plain", 1);
    Machine::_allocFcn = saved;
    StringElement plain_key{string("plain")};
    EXPECT_EQ(KzMachine::locate(plain_key), nullptr);
    EXPECT_EQ(KzMachine::allocate(plain_key), nullptr);
    // The two references are the table's and the one from find_machine. Both failed calls found
    // the machine by name, so anything they took while checking its type must have been given
    // back.
    EXPECT_EQ(plain->display_ref(), 2);
    plain->rel_ref("test");
}

TEST_F(KzMachineTest, TheFactoryMakesMachinesThroughTheAllocatorHook) {
    struct Custom : KzMachine {};
    Context* made = Context::allocate_context(KZ_MACHINE);
    EXPECT_NE(dynamic_cast<KzMachine*>(made), nullptr);
    // A machine from the factory is outside the table and belongs to the caller, so it is deleted
    // directly, whereas the table's machines below are only released.
    delete made;
    Machine* (*saved)(const string&) = Machine::_allocFcn;
    // The replacement ignores the name it is given and returns an unnamed machine. The name
    // "custom" checked below therefore has to be set by the table lookup and not by the hook.
    Machine::_allocFcn = [](const string&) -> Machine* { return new Custom(); };
    made = Context::allocate_context(KZ_MACHINE);
    Machine* table = Machine::find_machine("custom", 1);
    // Put back before the first expectation, so that a failed check cannot leave later tests with
    // the replaced hook.
    Machine::_allocFcn = saved;
    EXPECT_NE(dynamic_cast<Custom*>(made), nullptr);
    EXPECT_NE(dynamic_cast<Custom*>(table), nullptr);
    EXPECT_STREQ(table->name().data(), "custom");
    delete made;
    table->rel_ref("test");
    // The framework's own machines are KzMachines.
    Machine* plain = Machine::find_machine("plain", 1);
    EXPECT_NE(dynamic_cast<KzMachine*>(plain), nullptr);
    plain->rel_ref("test");
}

TEST_F(KzMachineTest, ReferenceTracesNeedBothCategories) {
    {
        LogCapture log(D_REFCOUNT | 0x10000);
        Machine* m = Machine::find_machine("node3", 1);
        // A null label is allowed and appears in the trace as NULL.
        m->rel_ref(nullptr);
        StringElement key{string("node3")};
        // The machine already exists, so this takes a reference through find_machine and drops it
        // again before returning. That accounts for the last two of the five expected lines, and
        // the count ends at 1.
        KzMachine::allocate(key);
        const std::vector<std::string> expected = {
            "+REF(MACHINE): node3: count incremented to 1, label Machine table.\n",
            "+REF(MACHINE): node3: count incremented to 2, label Machine* Machine::find_machine(const char*, "
            "int).\n",
            "-REF(MACHINE): node3: count decremented to 1, label NULL.\n",
            "+REF(MACHINE): node3: count incremented to 2, label Machine* Machine::find_machine(const char*, "
            "int).\n",
            "-REF(MACHINE): node3: count decremented to 1, label static KzMachine* "
            "KzMachine::allocate(Element&).\n",
        };
        // The texts are gathered and compared as one list, which fixes the number and the order of
        // the lines as well as their wording.
        std::vector<std::string> got;
        for (const auto& message : log.messages()) {
            got.push_back(message.text);
        }
        EXPECT_EQ(got, expected);
        // Clearing the table drops its last reference while the log is still being captured, so
        // the step from 1 to 0 is recorded with the table's label.
        Machine::clear_table();
        EXPECT_TRUE(log.contains("-REF(MACHINE): node3: count decremented to 0, label Machine table.\n"));
    }
    // With the second category 0x10000 missing, the same kind of calls must leave no trace at all.
    LogCapture log(D_REFCOUNT);
    Machine* m = Machine::find_machine("node4", 1);
    m->rel_ref("test");
    EXPECT_EQ(log.count("REF(MACHINE)"), 0);
}

TEST_F(KzMachineTest, AdapterHeartbeatStatesAndConnection) {
    KzAdapter a(string("eth0"));
    EXPECT_EQ(a.connectionState(), KzAdapter::ADAPTER_READY);
    {
        LogCapture log(D_SCHEDULER | D_HEARTBEAT);
        a.setAdapterHeartbeatStatusValue(HB_DOWN);
        a.setAdapterHeartbeatStatusValue(HB_DOWN);  // the same state: nothing
        EXPECT_EQ(a.adapterHeartbeatStatusValue(), HB_DOWN);
        // Three calls give two lines: the first change, nothing for the repeated state, and one
        // line from the getter. The setter therefore compares with the stored state before it
        // logs.
        ASSERT_EQ(log.messages().size(), 2u);
        EXPECT_EQ(
            log.messages()[0].text,
            "HB: void KzAdapter::setAdapterHeartbeatStatusValue(HeartbeatStatus_t): eth0 heartbeat state is "
            "being changed from HB_UNKNOWN to HB_DOWN\n");
        EXPECT_EQ(
            log.messages()[1].text,
            "HB: HeartbeatStatus_t KzAdapter::adapterHeartbeatStatusValue() const: eth0 heartbeat state is "
            "HB_DOWN\n");
    }
    // With the configuration state still in order, the heartbeat decides: down gives the error
    // state, and up brings the adapter back to ready.
    EXPECT_EQ(a.connectionState(), KzAdapter::ADAPTER_ERR_DOWN);
    a.setAdapterHeartbeatStatusValue(HB_UP);
    EXPECT_EQ(a.connectionState(), KzAdapter::ADAPTER_READY);
    // With the heartbeat up, a configuration state other than 0 comes through unchanged as the
    // connection state, here 7.
    a.set_configState(7);
    EXPECT_EQ(a.connectionState(), 7);
    EXPECT_EQ(a.isKindOf(KZ_ADAPTER), 1);
    EXPECT_EQ(a.isKindOf(95), 0);

    // Numbers without a text of their own, such as 16, 22 and the negative -1, must all give "NOT
    // READY" instead of reading outside a table. 20 and 21 show that neighbours of such gaps keep
    // their texts.
    struct Name {
        int state;
        const char* text;
    } names[] = {{0, "READY"},      {4, "ErrNTBL"},    {12, "ErrAdapter"}, {20, "ErrDown"},
                 {16, "NOT READY"}, {22, "NOT READY"}, {-1, "NOT READY"},  {21, "ErrNotConfigured"}};
    for (const Name& n : names) {
        EXPECT_STREQ(KzAdapter::adapter_status_name(n.state), n.text) << n.state;
    }
    EXPECT_STREQ(heartbeat_status_name(HB_REGION_DOWN), "HB_REGION_DOWN");
    EXPECT_STREQ(heartbeat_status_name(4), "UNKNOWN");
}

TEST_F(KzMachineTest, AdapterWireForms) {
    KzAdapter a(string("eth0"));
    a.set_interfaceName("eth0:1");
    a.set_interfaceAddress("10.0.0.5");
    a.set_interfaceNetmask("255.255.255.0");
    a.set_networkType("ethernet");
    // The state 7 appears twice in the expected bytes: once as the configuration state and once as
    // the connection state, which equals it because the heartbeat is up.
    a.set_configState(7);
    a.setAdapterHeartbeatStatusValue(HB_UP);
    Wire slow;
    slow.i(KZ_ADAPTER);
    slow.i(KZ_ADAPTER_NAME).string_element("eth0").i(KZ_ADAPTER_INTERFACE_NAME).string_element("eth0:1");
    slow.i(KZ_ADAPTER_INTERFACE_ADDRESS).string_element("10.0.0.5");
    slow.i(KZ_ADAPTER_INTERFACE_NETMASK).string_element("255.255.255.0");
    slow.i(KZ_ADAPTER_NETWORK_TYPE).string_element("ethernet").i(KZ_ADAPTER_CONFIG_STATE).int_element(7);
    slow.i(KZ_ADAPTER_CONNECTION_STATE).int_element(7).i(KZ_ADAPTER_HEARTBEAT_STATUS).int_element(HB_UP);
    slow.i(KZ_SPEC_END);
    Wire fast;
    // The same eight values in the same order as above, but without the type, the tags and the end
    // mark.
    fast.s("eth0").s("eth0:1").s("10.0.0.5").s("255.255.255.0").s("ethernet").i(7).i(7).i(HB_UP);
    EXPECT_EQ(payload_of([&](KzStream& s) { return a.route(s); }), slow.b);
    EXPECT_EQ(payload_of([&](KzStream& s) { return a.routeFastPath(s); }), fast.b);
    for (bool is_fast : {false, true}) {
        Bytes full = is_fast ? fast.b : slow.b;
        // The complete length is excluded because it would decode. In the slow form the longest
        // cut contains all eight values and lacks only the end mark, and it must fail
        // nevertheless.
        for (size_t cut = 0; cut < full.size(); cut += 4) {
            MemoryStream s;
            load(s, full, cut);
            KzAdapter got;
            Element* target = nullptr;
            EXPECT_EQ(is_fast ? got.routeFastPath(s) : Element::route_decode(s, target), 0) << cut;
        }
    }
}

TEST_F(KzMachineTest, ProtocolVersionForgetsTheCurrentKeepsTheLastKnown) {
    KzMachine m("n1");
    // A new machine reports -1 for its current version and 0 for the last known one.
    EXPECT_EQ(m.getVersion(), -1);
    EXPECT_EQ(m.getLastKnownVersion(), 0);
    m.setVersion(200);
    EXPECT_EQ(m.getVersion(), 200);
    EXPECT_EQ(m.getLastKnownVersion(), 200);
    // Setting -1 withdraws the current version only. The last known version keeps 200, so a caller
    // can still ask what the machine spoke before.
    m.setVersion(-1);
    EXPECT_EQ(m.getVersion(), -1);
    EXPECT_EQ(m.getLastKnownVersion(), 200);
}

// An additional address registered for a host names that host's machine until it is removed.
TEST(MachineAuxAddress, AnAdditionalAddressNamesItsHostUntilRemoved) {
    struct in_addr a {};
    ASSERT_EQ(inet_pton(AF_INET, "10.77.0.4", &a), 1);
    Machine* host = Machine::add_aux_in_addr("masterhost", a);
    ASSERT_NE(host, nullptr);
    // The 0 asks for a lookup only, so an unknown name gives null and creates nothing; the last
    // line of the test relies on this.
    Machine* found = Machine::find_machine("10.77.0.4", 0);
    EXPECT_EQ(found, host);
    // The expectation above does not end the test when it fails, hence the check for null. A
    // machine that was found comes with a reference, which is given back here.
    if (found != nullptr) {
        found->rel_ref("test");
    }
    // An empty host name is refused, and the refusal leaves the earlier registration of the same
    // address in place: the first removal below still finds it and returns 1, the second finds
    // nothing and returns 0.
    EXPECT_EQ(Machine::add_aux_in_addr("", a), nullptr);
    EXPECT_EQ(Machine::remove_aux_in_addr(a), 1);
    EXPECT_EQ(Machine::remove_aux_in_addr(a), 0);
    EXPECT_EQ(Machine::find_machine("10.77.0.4", 0), nullptr);
}
