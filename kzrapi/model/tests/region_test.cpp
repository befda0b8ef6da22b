// The region family of the model: the heartbeat map and its pair list, the region record, aggregate
// adapters inside a machine's adapter list, and the body of the heartbeat status report.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/HeartbeatStatusBody.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzRegion.h"
#include "machine_test_util.h"

using namespace machine_test;

namespace {

using Pairs = RoutablePairContainer<std::vector<KzAdapterHeartbeat::Pair>>;

// Takes its set-up from MachineFamilyTest unchanged; the separate name lets a gtest filter pick
// out these tests as a group.
class RegionFamily : public MachineFamilyTest {};

// Makes an adapter whose own name and interface name are the same. The pointer comes from new, and
// the tests pass it on to an adapter list or an aggregate without deleting it themselves.
KzAdapter* interface(const char* name, const char* address, const char* netmask) {
    auto* a = new KzAdapter(name);
    a->set_interfaceName(name);
    a->set_interfaceAddress(address);
    a->set_interfaceNetmask(netmask);
    return a;
}

TEST_F(RegionFamily, PairListsKeepTheirOrderAndGoAheadOfPairsHeld) {
    Pairs sent;
    sent.emplace_back("10.0.0.1", "10.0.0.9");
    sent.emplace_back("10.0.0.2", "10.0.0.9");
    sent.emplace_back("10.0.1.2", "10.0.1.9");
    Bytes bytes = payload_of([&](KzStream& s) { return sent.route(s); });
    // The count comes first, then both strings of each pair in list order: one number and six
    // strings for three pairs.
    Bytes expected =
        Wire().i(3).s("10.0.0.1").s("10.0.0.9").s("10.0.0.2").s("10.0.0.9").s("10.0.1.2").s("10.0.1.9").b;
    EXPECT_EQ(bytes, expected);

    MemoryStream in;
    load(in, bytes, bytes.size());
    Pairs received;
    // Held before the read, to show where new pairs go: the three received ones take places 0 to 2
    // and this one moves to 3, which makes four in all.
    received.emplace_back("10.9.9.9", "10.9.9.8");
    ASSERT_TRUE(received.route(in));
    ASSERT_EQ(received.size(), 4u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(received[k], sent[k]);
    }
    EXPECT_EQ(received[3].first, "10.9.9.9");

    // A count of 0 or less is an empty list; a string cut short fails; a count beyond bound fails at once.
    for (int count : {0, -4}) {
        Bytes b = Wire().i(count).b;
        MemoryStream s;
        load(s, b, b.size());
        Pairs none;
        EXPECT_TRUE(none.route(s)) << count;
        EXPECT_TRUE(none.empty());
    }
    MemoryStream cut;
    // The count still promises three pairs, but the six missing bytes belong to the last string,
    // so the read must fail instead of returning a shorter list.
    load(cut, bytes, bytes.size() - 6);
    Pairs partial;
    EXPECT_FALSE(partial.route(cut));
    Bytes huge = Wire().i(Pairs::kMaxPairs + 1).b;
    MemoryStream h;
    load(h, huge, huge.size());
    Pairs refused;
    EXPECT_FALSE(refused.route(h));
}

TEST_F(RegionFamily, HeartbeatMapRoundTripAndSubnets) {
    Ref<KzAdapterHeartbeat> map(new KzAdapterHeartbeat(), "test");
    map->set_interval(30);
    map->set_port(9681);
    map->insertHeartbeatPair("10.0.0.1", "10.0.0.9");
    map->insertHeartbeatPair("10.0.0.1", "10.0.0.9");  // once
    // Shares only its first address with the pair before it, so it is kept: a pair is a duplicate
    // when both addresses match. Three inserts therefore leave two pairs, and the bytes hold 30,
    // 9681, the count 2 and four strings.
    map->insertHeartbeatPair("10.0.0.1", "10.0.0.8");
    Bytes bytes = payload_of([&](KzStream& s) { return map->routeFastPath(s); });
    EXPECT_EQ(bytes, Wire().i(30).i(9681).i(2).s("10.0.0.1").s("10.0.0.9").s("10.0.0.1").s("10.0.0.8").b);
    MemoryStream in;
    load(in, bytes, bytes.size());
    // Starts without pairs, since reading adds to the pairs already held; the size of 2 checked
    // below can then come only from the stream.
    Ref<KzAdapterHeartbeat> copy(new KzAdapterHeartbeat(), "test");
    ASSERT_TRUE(copy->routeFastPath(in));
    EXPECT_EQ(copy->interval(), 30);
    EXPECT_EQ(copy->port(), 9681);
    EXPECT_EQ(copy->pairs().size(), 2u);

    struct Case {
        const char* address;
        const char* netmask;
        // 1 when both texts are valid dotted IPv4, 0 otherwise. The short address, the empty
        // netmask and the IPv6 address are each refused.
        int ok;
        const char* subnet;
    } cases[] = {
        {"10.0.1.17", "255.255.255.0", 1, "10.0.1.0"},
        {"10.0.1.17", "255.255.0.0", 1, "10.0.0.0"},
        {"10.0.1.17", "0.0.0.0", 1, "0.0.0.0"},
        {"10.0.1", "255.255.255.0", 0, ""},
        {"10.0.1.17", "", 0, ""},
        {"fe80::1", "255.255.255.0", 0, ""},
    };
    for (const Case& c : cases) {
        struct in_addr subnet {};
        EXPECT_EQ(KzAdapterHeartbeat::getSubnet(c.address, c.netmask, &subnet), c.ok) << c.address;
        if (c.ok) {
            EXPECT_EQ(KzAdapterHeartbeat::dotted(subnet), c.subnet) << c.address << "/" << c.netmask;
        }
    }
    struct in_addr a {
    }, b{};
    KzAdapterHeartbeat::getSubnet("10.0.1.17", "255.255.255.0", &a);
    KzAdapterHeartbeat::getSubnet("10.0.1.200", "255.255.255.0", &b);
    EXPECT_EQ(KzAdapterHeartbeat::matchSubnet(&a, &b), 1);
    KzAdapterHeartbeat::getSubnet("10.0.2.200", "255.255.255.0", &b);
    EXPECT_EQ(KzAdapterHeartbeat::matchSubnet(&a, &b), 0);
}

TEST_F(RegionFamily, RegionRecordTravelsInBothForms) {
    Ref<KzRegion> r(new KzRegion("r1"), "test");
    r->set_activeRegMgr("cm1");
    r->set_adapterHeartbeatInterval(10);
    r->set_adapterHeartbeatRetries(3);
    Vector<string> hosts;
    hosts.insert("cm1");
    hosts.insert("cm2");
    r->set_region_mgr_list(hosts);
    // Runs the same checks on both forms, so a field added to one form and forgotten in the other
    // shows up here once it is checked.
    for (bool fast : {false, true}) {
        Bytes bytes = payload_of([&](KzStream& s) {
            if (fast) {
                return r->routeFastPath(s);
            }
            Element* e = r.get();
            return s.route(e);
        });
        MemoryStream in;
        load(in, bytes, bytes.size());
        Ref<KzRegion> copy;
        if (fast) {
            // The fast form reads into an object that already exists, so an empty region is made
            // first. In the other branch the decoder makes the region itself.
            copy.reset(new KzRegion(), "test");
            ASSERT_TRUE(copy->routeFastPath(in));
        } else {
            Element* made = nullptr;
            ASSERT_TRUE(Element::route_decode(in, made));
            // The cast gives null if the decoder built another class, and the assertion after it
            // then ends the test before the getters are called.
            copy = Ref<KzRegion>(dynamic_cast<KzRegion*>(made), "test");
            ASSERT_TRUE(copy);
        }
        string name, active;
        Vector<string> list;
        EXPECT_EQ(copy->get_name(name), "r1");
        EXPECT_EQ(copy->get_activeRegMgr(active), "cm1");
        EXPECT_EQ(copy->get_adapterHeartbeatInterval(), 10);
        EXPECT_EQ(copy->get_adapterHeartbeatRetries(), 3);
        EXPECT_EQ(copy->get_region_mgr_list(list).size(), 2);
    }
}

TEST_F(RegionFamily, HeartbeatSettersStoreTheDefaultsForValuesBelowOneAndMarkOnlyChanges) {
    KzRegion r("r1");
    // A region that never had values takes the defaults from 0 and -1, and marks them.
    r.set_adapterHeartbeatInterval(0);
    r.set_adapterHeartbeatRetries(-1);
    EXPECT_EQ(r.get_adapterHeartbeatInterval(), KZ_REGION_DEFAULT_HEARTBEAT_INTERVAL);
    EXPECT_EQ(r.get_adapterHeartbeatRetries(), KZ_REGION_DEFAULT_HEARTBEAT_RETRIES);
    EXPECT_TRUE(r.changebits().is_marked(KZ_REGION_ADAPTER_HEARTBEAT_INTERVAL));
    EXPECT_TRUE(r.changebits().is_marked(KZ_REGION_ADAPTER_HEARTBEAT_RETRIES));
    // The default again, given as 0 or as itself, is no change.
    KzRegion same("r2");
    same.set_adapterHeartbeatInterval(KZ_REGION_DEFAULT_HEARTBEAT_INTERVAL);
    EXPECT_TRUE(same.changebits().is_marked(KZ_REGION_ADAPTER_HEARTBEAT_INTERVAL));
    // The first setter left this bit marked. It is cleared so that the next check sees only what
    // the setter with 0 does. The cast is needed because changebits() hands out a const reference.
    const_cast<ChangeBits&>(same.changebits()).unmark(KZ_REGION_ADAPTER_HEARTBEAT_INTERVAL);
    // 0 is turned into the default before it is compared with the stored value. The default is
    // already stored, so nothing changes and the bit stays clear.
    same.set_adapterHeartbeatInterval(0);
    EXPECT_FALSE(same.changebits().is_marked(KZ_REGION_ADAPTER_HEARTBEAT_INTERVAL));
    same.set_adapterHeartbeatInterval(9);
    EXPECT_EQ(same.get_adapterHeartbeatInterval(), 9);
    EXPECT_TRUE(same.changebits().is_marked(KZ_REGION_ADAPTER_HEARTBEAT_INTERVAL));
}

TEST_F(RegionFamily, AggregateAdaptersTravelWithTheirMembers) {
    for (bool fast : {false, true}) {
        Ref<KzMachine> m(new KzMachine("node1"), "test");
        auto* bond = new KzAggregateAdapter("bond0");
        bond->addMember(interface("m0", "10.0.0.1", "255.255.255.0"));
        bond->addMember(interface("m1", "10.0.1.1", "255.255.255.0"));
        // Begins as null and is passed to both inserts, which put eth0 first and the aggregate
        // second; the walk further down relies on that order.
        UiLink<KzAdapter>* cursor = nullptr;
        m->adapters().insert_last(interface("eth0", "10.0.2.1", "255.255.255.0"), cursor);
        m->adapters().insert_last(bond, cursor);
        Ref<KzMachine> copy = through_wire(*m, fast);
        ASSERT_TRUE(copy) << (fast ? "fast" : "slow");
        std::vector<std::string> walked;
        // Visits plain adapters and the members of aggregates, with the flag set for members. The
        // aggregate itself is not reported, so two list entries give three texts: eth0's address,
        // then those of m0 and m1.
        for_each_interface(copy->adapters(), [&](KzAdapter* a, bool member) {
            walked.push_back(std::string(member ? "member " : "") + a->interfaceAddress().data());
            return true;
        });
        EXPECT_EQ(walked, (std::vector<std::string>{"10.0.2.1", "member 10.0.0.1", "member 10.0.1.1"}))
            << (fast ? "fast" : "slow");
    }
}

TEST_F(RegionFamily, HeartbeatStatusBodyReadsBackAndRefusesAShortOne) {
    Ref<KzMachine> a(new KzMachine("node1"), "test");
    UiLink<KzAdapter>* cursor = nullptr;
    KzAdapter* eth0 = interface("eth0", "10.0.0.1", "255.255.255.0");
    eth0->setAdapterHeartbeatStatusValue(HB_DOWN);
    a->adapters().insert_last(eth0, cursor);
    a->setMachineHeartbeatStatusValue(HB_DOWN);
    Ref<KzMachine> b(new KzMachine("node2"), "test");
    // This machine gets no adapters, which is why its part of the text ends in empty brackets.
    b->setMachineHeartbeatStatusValue(HB_UP);

    HeartbeatStatusWriter w(0x830000ce);  // region manager to central manager, 206
    // The order is fixed: the number of machines, then a name and a record for each. The chain
    // stops at the first write that fails.
    ASSERT_TRUE(w.count(2) && w.name(a->name()) && w.record(*a) && w.name(b->name()) && w.record(*b));
    // finish() fills this with an allocated buffer that the test releases with free at its end.
    // The shortened body made later points into the same buffer and must not be freed on its own.
    datum body{nullptr, 0};
    ASSERT_TRUE(w.finish(&body));
    string text;
    EXPECT_EQ(describe_heartbeat_status(body, text), 1);
    EXPECT_STREQ(text.data(), "2 machine(s): node1 HB_DOWN [10.0.0.1=HB_DOWN]; node2 HB_UP []");

    // A body cut inside the second machine: the first is read, the report is refused.
    datum cut{body.dptr, body.dsize - 12};
    // Starts at -1, a value no read gives, so the 1 checked below proves that the reader stored
    // the number of machines it had completed.
    int count = -1;
    EXPECT_EQ(read_heartbeat_status(cut, nullptr, &count), 0);
    EXPECT_EQ(count, 1);
    datum empty{nullptr, 0};
    EXPECT_EQ(read_heartbeat_status(empty, nullptr, &count), 0);
    std::free(body.dptr);
}

}  // namespace
