// The intake of an execution daemon's adapter list (120), the heartbeat pairing and its map (190), the end
// of a node's monitoring (201), the refresh of its record (191) and the sender rules of the three.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "regmgr/AdapterStatusInboundTransaction.h"
#include "regmgr/RemoveStartdMonitoringInboundTransaction.h"
#include "regmgr/tests/regmgr_test_util.h"

namespace {

using regmgr_unit::Iface;
using regmgr_unit::RegMgrTest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The tests drive the intake through the fixture's helpers and then look at three results: the
// records in the path's index, the subnet counters and the maps collected in maps.
class Intake : public RegMgrTest {
protected:
    // Gives the addresses in the order the path walks them, so a comparison with this result
    // checks the index order as well as its contents.
    std::vector<std::string> monitored() {
        std::vector<std::string> out;
        c->path.walk("test", [&](RegMgrAdapter& r) { out.push_back(r.interfaceAddress().data()); });
        return out;
    }
};

TEST_F(Intake, UsableInterfacesAreMonitoredAndPairedWithTheRegionManagersSubnets) {
    // Read before the intake and compared exactly below, which relies on the clock standing still
    // in between.
    const time_t now = kz_time();
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"},
                               {"eth1", "10.0.2.11"},
                               {"eth2", "0.0.0.0"},
                               {"eth3", "10.0.1.12", "0.0.0.0"},
                               {"eth4", ""},
                               {"eth5", "10.0.3.11"},
                               {"bond0", {{"m0", "10.0.1.21"}, {"m1", "10.0.2.21"}}}}),
              1);
    // The index is in the byte order of the address texts.
    EXPECT_EQ(monitored(),
              (std::vector<std::string>{"10.0.1.11", "10.0.1.21", "10.0.2.11", "10.0.2.21", "10.0.3.11"}));
    // The last heartbeat of a new record is the intake time although none has arrived, so misses
    // are counted from there: with an interval of 30 and no retries, a status run 30 seconds later
    // finds no miss, one at 31 seconds finds the first.
    c->path.walk("test", [&](RegMgrAdapter& r) {
        EXPECT_EQ(r.adapterHeartbeatStatusValue(), HB_UNKNOWN);
        EXPECT_EQ(r.missedHeartbeats, 0);
        EXPECT_EQ(r.lastHeartbeat(), now);
        EXPECT_STREQ(r.machine()->name().data(), "node1");
    });
    EXPECT_EQ(machine("node1")->machineHeartbeatStatusValue(), HB_UNKNOWN);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].node, "node1");
    EXPECT_EQ(maps[0].interval, 30);
    EXPECT_EQ(maps[0].port, 9681);
    EXPECT_EQ(maps[0].pairs, (Pairs{{"10.0.1.11", "10.0.1.9"},
                                    {"10.0.2.11", "10.0.2.9"},
                                    {"10.0.1.21", "10.0.1.9"},
                                    {"10.0.2.21", "10.0.2.9"}}));
    EXPECT_EQ(c->machines.names(), (std::vector<string>{"node1"}));
    // The records know their pairs: a heartbeat counts only from a paired interface at its paired address.
    EXPECT_TRUE(c->path.findAdapterByIpAddress("10.0.1.11")->pairedWith("10.0.1.9"));
    EXPECT_FALSE(c->path.findAdapterByIpAddress("10.0.1.11")->pairedWith("10.0.2.9"));
    EXPECT_FALSE(c->path.findAdapterByIpAddress("10.0.3.11")->paired());
    EXPECT_EQ(tracker("10.0.1.0").unknownCount, 2);
    EXPECT_EQ(tracker("10.0.3.0").interfaceCount, 1);
}

TEST_F(Intake, PairsWithEveryOwnInterfaceOfTheSubnetOrNone) {
    UiLink<KzAdapter>* cursor = nullptr;
    c->ownMachine("test")->adapters().insert_last(regmgr_unit::make_interface({"lo3", "10.0.1.8"}), cursor);
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}}), 1);
    EXPECT_EQ(maps.back().pairs, (Pairs{{"10.0.1.11", "10.0.1.9"}, {"10.0.1.11", "10.0.1.8"}}));

    // No usable interface: nothing monitored, a map without pairs all the same, the name listed.
    ASSERT_EQ(intake("node2", {{"eth0", "0.0.0.0"}, {"eth1", "0.0.0.0"}}), 1);
    EXPECT_TRUE(maps.back().pairs.empty());
    EXPECT_EQ(maps.back().port, 9681);
    // The one record is node1's; node2 is in the name list without having any.
    EXPECT_EQ(c->path.size(), 1);
    EXPECT_EQ(c->machines.names(), (std::vector<string>{"node1", "node2"}));
}

TEST_F(Intake, ASecondListReplacesTheFirst) {
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}, {"eth1", "10.0.2.11"}}), 1);
    string name;
    ASSERT_TRUE(c->receiver.setAdapterHeartbeatReceived("10.0.1.11", "10.0.1.9", kz_now_us(), name));
    clock.advance(100);
    ASSERT_EQ(intake("node1", {{"eth1", "10.0.2.11"}, {"eth6", "10.0.1.30"}}), 1);
    EXPECT_EQ(monitored(), (std::vector<std::string>{"10.0.1.30", "10.0.2.11"}));
    c->path.walk("test", [&](RegMgrAdapter& r) {
        EXPECT_EQ(r.adapterHeartbeatStatusValue(), HB_UNKNOWN);
        EXPECT_EQ(r.lastHeartbeat(), kz_time());
    });
    // The counters follow: the interface that was up left its subnet, the new one is unknown.
    EXPECT_EQ(tracker("10.0.1.0").interfaceCount, 1);
    EXPECT_EQ(tracker("10.0.1.0").upCount, 0);
    EXPECT_EQ(tracker("10.0.1.0").unknownCount, 1);
    EXPECT_EQ(machine("node1")->machineHeartbeatStatusValue(), HB_UNKNOWN);
}

TEST_F(Intake, ARecordThatCannotBeDecodedChangesNothingAndIsNotTriedAgain) {
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}}), 1);
    datum garbage{static_cast<char*>(std::malloc(8)), 8};
    std::memset(garbage.dptr, 0x7f, 8);
    LogCapture log;
    Ref<RegMgrMachine> m = machine("node1");
    Ref<SendAllAdaptersLocalTransaction> t(new SendAllAdaptersLocalTransaction(*c, m.get(), garbage), "test");
    // Set to 1 first, so that the 0 checked below can only come from do_command.
    t->status = 1;
    t->do_command();
    EXPECT_EQ(t->status, 0);
    // An answer of 0 means the transaction is not run again; the same bytes would fail in the same
    // way.
    EXPECT_EQ(t->reInit(1), 0);
    EXPECT_TRUE(log.contains("Error receiving machine context from Startd at node1")) << log.text();
    // The earlier record survives because the old interfaces are not dropped for a list that fails
    // to decode. The single map is the one of the first intake.
    EXPECT_EQ(monitored(), (std::vector<std::string>{"10.0.1.11"}));
    EXPECT_EQ(maps.size(), 1u);
}

TEST_F(Intake, RemovalEndsTheMonitoringAndANewListBringsItBack) {
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}}), 1);
    ASSERT_EQ(intake("node2", {{"eth0", "10.0.1.12"}}), 1);
    // Runs the removal without a stream, so only the machine and the data given by set_data take
    // part; set_data has to come before do_command. findOrMake also gives a machine for a name
    // never taken in, which the node3 case needs.
    auto remove = [&](const char* node) {
        Ref<RegMgrMachine> m = RegMgrMachine::findOrMake(node, "test");
        RemoveStartdMonitoringInboundTransaction t(nullptr, m.get());
        t.set_data(c.get());
        t.do_command();
    };
    remove("node1");
    EXPECT_EQ(monitored(), (std::vector<std::string>{"10.0.1.12"}));
    EXPECT_EQ(c->machines.names(), (std::vector<string>{"node2"}));
    EXPECT_EQ(tracker("10.0.1.0").interfaceCount, 1);
    remove("node3");  // never monitored: nothing changes
    EXPECT_EQ(c->path.size(), 1);
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}}), 1);
    EXPECT_EQ(monitored(), (std::vector<std::string>{"10.0.1.11", "10.0.1.12"}));
    // A returning node goes to the end of the name list, while its address goes back to its sorted
    // place in the index.
    EXPECT_EQ(c->machines.names(), (std::vector<string>{"node2", "node1"}));
}

TEST_F(Intake, ARefreshedRecordKeepsTheRegionManagersHeartbeatStates) {
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}}), 1);
    string name;
    // Makes the interface and its machine up in the region manager, the state that the node's own
    // record must not overwrite.
    ASSERT_TRUE(c->receiver.setAdapterHeartbeatReceived("10.0.1.11", "10.0.1.9", kz_now_us(), name));
    // The node sends its record: a new configuration state, and its own (unknown) heartbeat states.
    FileDesc* ends[2];
    ASSERT_EQ(FileDesc::socketpair(ends), 0);
    auto ours = std::make_unique<NetRecordStream>(ends[0]);
    NetRecordStream peer(ends[1]);
    Ref<KzMachine> sent(new KzMachine("node1"), "test");
    KzAdapter* eth0 = regmgr_unit::make_interface({"eth0", "10.0.1.11"});
    // A configuration state that differs from the one taken in, so the check at the end can tell
    // that the record was really applied.
    eth0->set_configState(KzAdapter::ADAPTER_ERR_NOT_CONNECTED);
    UiLink<KzAdapter>* cursor = nullptr;
    sent->adapters().insert_last(eth0, cursor);
    peer.encode();
    peer.listMode = 0;
    Element* e = sent.get();
    // One thread serves both ends of the socket pair, so the record must be written and ended
    // before the transaction reads it; otherwise the read would wait for data that nobody sends.
    ASSERT_TRUE(peer.route(e) && peer.endofrecord(1));
    ours->decode();
    // Moves the stream to the start of the record, which the transaction expects to find there.
    ASSERT_TRUE(ours->skiprecord());

    Ref<RegMgrMachine> m = machine("node1");
    AdapterStatusInboundTransaction t(ours.get(), m.get());
    t.set_data(c.get());
    t.do_command();
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(m->machineHeartbeatStatusValue(), HB_UP);
    // The cursor still points into the list of the sent machine; setting it to null starts the
    // walk at the first interface of this one.
    KzAdapter* got = m->adapters().next(cursor = nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->configState(), KzAdapter::ADAPTER_ERR_NOT_CONNECTED);
    // The two checks together show the split: the configuration state comes from the node, the
    // heartbeat state stays the region manager's.
    EXPECT_EQ(got->adapterHeartbeatStatusValue(), HB_UP);
}

}  // namespace
