// The adapter report (120) as it is encoded, the adapter connection-state names, and the heartbeat timer's
// round over the region manager's map.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/AdapterHeartbeatTimer.h"
#include "kzrapi/stream/MemoryStream.h"
#include "startd/links/SendAllAdaptersOutboundTransaction.h"
#include "startd/machine/StartdMachine.h"
#include "tests/harness/datagram.h"

namespace {

// Returns a bare heap pointer that nothing here releases, so the caller has to place it at once,
// as below, in a machine's list or an aggregate.
KzAdapter* adapter(const char* name, const char* address, const char* netmask) {
    auto* a = new KzAdapter(string(name));
    a->set_interfaceName(string(name));
    a->set_interfaceAddress(string(address));
    a->set_interfaceNetmask(string(netmask));
    return a;
}

// The interfaces of a decoded record, "name=address/netmask" in list order.
std::vector<std::string> interfaces(KzMachine& m) {
    std::vector<std::string> out;
    // The walk hands the callback an aggregate's members instead of the aggregate, which is why
    // bond0 is absent from the expected list while ib0 and ib1 are in it.
    for_each_interface(m.adapters(), [&](KzAdapter* a, bool) {
        out.push_back(std::string(a->interfaceName().data()) + "=" + a->interfaceAddress().data() + "/" +
                      a->interfaceNetmask().data());
        return true;
    });
    return out;
}

// A round trip: one machine is encoded for each kind of manager, and the bytes are decoded into an
// empty machine whose name and interfaces must match.
TEST(AdapterReport, CarriesTheWholeRecordWithItsAdaptersToEachManager) {
    register_model_allocators();
    Ref<StartdMachine> machine(new StartdMachine(string("node1")), "test");
    UiLink<KzAdapter>* cursor = nullptr;
    machine->adapters().insert_last(adapter("eth0", "10.0.1.9", "255.255.255.0"), cursor);
    auto* bond = new KzAggregateAdapter(string("bond0"));
    bond->addMember(adapter("ib0", "10.0.5.9", "255.255.0.0"));
    bond->addMember(adapter("ib1", "10.0.6.9", "255.255.0.0"));
    machine->adapters().insert_last(bond, cursor);

    struct Case {
        int kind;
        unsigned int word;
        const char* name;
    };
    // The first two words are literals, so a change in how route words are formed shows up here;
    // their low byte 0x78 is 120, the report's number. The third only has to agree with
    // kz_route_word.
    for (const Case& c : {Case{KIND_CENTRAL_MANAGER, 0x43000078u, "Central Manager"},
                          Case{KIND_RESOURCE_MANAGER, 0x4c000078u, "Resource Manager"},
                          Case{KIND_REGION_MANAGER, kz_route_word(KIND_STARTD, KIND_REGION_MANAGER, 120),
                               "Region Manager"}}) {
        SCOPED_TRACE(c.name);
        SendAllAdaptersOutboundTransaction t(c.kind, machine.get());
        EXPECT_EQ(t.routeFlag(), c.word);
        EXPECT_STREQ(t.destinationName(), c.name);
        // Stops the test before the buffer is read if nothing was encoded.
        ASSERT_TRUE(t.encoded());
        const auto* bytes = reinterpret_cast<const unsigned char*>(t.buffer().dptr);
        MemoryStream in(std::vector<unsigned char>(bytes, bytes + t.buffer().dsize));
        Ref<KzMachine> got(new KzMachine(), "test");
        // Decoding fills the machine that got already holds; the checks after it read the result
        // through got.
        Element* e = got.get();
        ASSERT_TRUE(Element::route_decode(in, e));
        EXPECT_EQ(got->name(), "node1");
        EXPECT_EQ(interfaces(*got),
                  (std::vector<std::string>{"eth0=10.0.1.9/255.255.255.0", "ib0=10.0.5.9/255.255.0.0",
                                            "ib1=10.0.6.9/255.255.0.0"}));
        // Three more attempts after the first, then it is given up.
        EXPECT_EQ(t.reInit(1), 1);
        EXPECT_EQ(t.reInit(2), 1);
        EXPECT_EQ(t.reInit(3), 1);
        EXPECT_EQ(t.reInit(4), 0);
    }
    // Without a machine nothing is encoded (the daemon does not send it).
    SendAllAdaptersOutboundTransaction none(KIND_CENTRAL_MANAGER, nullptr);
    EXPECT_FALSE(none.encoded());
}

TEST(AdapterReport, ConnectionStateNames) {
    // 22 lies just past the highest named code and -1 below the lowest, and both must still give a
    // name; 16 gives the same text from inside the range.
    const std::pair<int, const char*> cases[] = {
        {0, "READY"},      {1, "ErrNotConnected"}, {4, "ErrNTBL"},           {11, "ErrDown"},
        {16, "NOT READY"}, {19, "ErrNRTVersion"},  {21, "ErrNotConfigured"}, {22, "NOT READY"},
        {-1, "NOT READY"}};
    for (const auto& [state, name] : cases) {
        EXPECT_STREQ(SendAllAdaptersOutboundTransaction::connectionStateName(state), name) << state;
    }
}

TEST(AdapterHeartbeatRound, SendsOverEachPairFromItsNodeAddress) {
    // The host name becomes the second line of the datagram expected below, so it is set before a
    // beat.
    KzConfig::set_local_host_name("node1");
    harness::DatagramReceiver r;
    AdapterHeartbeatTimer timer;
    // No map yet: nothing to send.
    EXPECT_EQ(timer.beat(), 0);
    Ref<KzAdapterHeartbeat> map(new KzAdapterHeartbeat(), "test");
    map->set_port(r.port());
    // The first address is the one sent from, the second the destination.
    map->insertHeartbeatPair("127.0.0.1", "127.0.0.1");
    // An address that is not this host's cannot be sent from (the bind fails): logged, the round goes on.
    map->insertHeartbeatPair("192.0.2.77", "127.0.0.1");
    map->insertHeartbeatPair("not-an-address", "127.0.0.1");
    timer.heartbeatMap(map.get());
    EXPECT_EQ(timer.beat(), 1);
    // Comparing the whole list also fails on a surplus datagram, not just on a missing one.
    EXPECT_EQ(r.receive(300), std::vector<std::string>{"KZ_HB\nnode1"});
    // A map without pairs sends nothing.
    map->clearPairs();
    // The map was not handed over again: the timer sees the cleared pairs through the same object.
    EXPECT_EQ(timer.beat(), 0);
    // map is declared after timer and so goes first at scope end; it is detached before that.
    timer.heartbeatMap(nullptr);
    // The name outlives the test, so it is reset for those that follow.
    KzConfig::set_local_host_name("");
}

}  // namespace
