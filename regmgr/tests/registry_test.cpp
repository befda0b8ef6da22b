// The region manager's registry: the adapter status path, the subnet counters and the region machine list.
#include <gtest/gtest.h>

#include "kzrapi/base/dprintf.h"
#include "regmgr/tests/regmgr_test_util.h"

namespace {

using regmgr_unit::RegMgrTest;

class Registry : public RegMgrTest {};

TEST_F(Registry, EmptyDumps) {
    // The dumps are written under D_STEP, so the capture has to ask for it. The whole text is
    // compared, which fixes the order of the three dumps too.
    LogCapture log(D_STEP);
    c->path.dumpAdapterStatusPath();
    c->subnets.dumpSubnets();
    c->machines.dumpRegionMachineNames();
    EXPECT_EQ(log.text(),
              "HB:dump :=================================\n"
              "HB:dump: ADAPTER STATUS TREE DUMP\n"
              "HB:dump: =================================\n"
              "HB:dump: No adapters were found in the status path at this time\n"
              "HB:dump: =================================\n"
              "HB:dump: ==========================================================\n"
              "HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL \n"
              "HB:dump: ==========================================================\n"
              "HB:dump: ===========================================================\n"
              "HB:dump: All subnets of this region are UP\n"
              "HB:dump: >>>>> Region machines >>>>>\n"
              "HB:dump: <<<<< Region Machines <<<<<\n");
}

// The second "a" is ignored and does not move the name: the list is a, b, c before the removals. A
// removal answers 1 if the name was there and 0 if not.
TEST_F(Registry, RegionMachineListHoldsEachNameOnce) {
    RegionMachineList& l = c->machines;
    l.addRegionMachine("a");
    l.addRegionMachine("b");
    l.addRegionMachine("a");
    l.addRegionMachine("c");
    EXPECT_EQ(l.removeRegionMachine("x"), 0);
    EXPECT_EQ(l.removeRegionMachine("b"), 1);
    EXPECT_EQ(l.removeRegionMachine("b"), 0);
    EXPECT_EQ(l.names(), (std::vector<string>{"a", "c"}));
}

TEST_F(Registry, AnAddressMonitoredAlreadyStaysWithItsMachineAndCountsOnce) {
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.5"}}), 1);
    LogCapture log;
    ASSERT_EQ(intake("node2", {{"eth0", "10.0.1.5"}, {"eth1", "10.0.1.6"}}), 1);
    EXPECT_TRUE(log.contains("10.0.1.5 of node2 is monitored already as an interface of node1"))
        << log.text();
    Ref<RegMgrAdapter> r = c->path.findAdapterByIpAddress("10.0.1.5");
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->machine()->name().data(), "node1");
    EXPECT_EQ(c->path.size(), 2);
    EXPECT_EQ(tracker("10.0.1.0").interfaceCount, 2);
    EXPECT_EQ(tracker("10.0.1.0").unknownCount, 2);

    // Ending node2's monitoring takes only what node2 has: node1's interface stays, counted once.
    c->path.removeAllAdaptersOfMachine(machine("node2").get());
    EXPECT_EQ(c->path.size(), 1);
    EXPECT_TRUE(c->path.findAdapterByIpAddress("10.0.1.5"));
    EXPECT_EQ(tracker("10.0.1.0").interfaceCount, 1);
    // A machine that has no interfaces: nothing changes.
    c->path.removeAllAdaptersOfMachine(machine("node2").get());
    EXPECT_EQ(c->path.size(), 1);
}

TEST_F(Registry, SubnetCountersAndDownSubnets) {
    SubnetTable& t = c->subnets;
    EXPECT_EQ(t.addInterfaceToSubnet("", HB_UNKNOWN), -1);
    EXPECT_EQ(t.addInterfaceToSubnet("0.0.0.0", HB_UNKNOWN), -1);
    EXPECT_EQ(t.addInterfaceToSubnet(nullptr, HB_UNKNOWN), -1);
    // Two interfaces in the subnet, so it takes a down count of 2 to bring it down.
    ASSERT_EQ(t.addInterfaceToSubnet("10.0.1.0", HB_UNKNOWN), 1);
    ASSERT_EQ(t.addInterfaceToSubnet("10.0.1.0", HB_UNKNOWN), 1);

    // The steps work on one tracker, so each row holds the counts after all changes so far. From 2
    // unknown, the first step gives 1 unknown and 1 down, the second 0 and 2, which equals the
    // total.
    struct Step {
        int from;
        int to;
        int unknown, up, down, is_up;
        bool mailed_now;
    } steps[] = {
        // One of two down: the subnet stays up.
        {HB_UNKNOWN, HB_DOWN, 1, 0, 1, 1, false},
        // Both down: down, mailed once, not again in the next update.
        {HB_UNKNOWN, HB_DOWN, 0, 0, 2, 0, true},
        // Back to unknown (a reset): the counts move, the subnet is not known to be up.
        {HB_DOWN, HB_UNKNOWN, 1, 0, 1, 0, false},
        // One up: up again.
        {HB_UNKNOWN, HB_UP, 0, 1, 1, 1, false},
        {HB_UP, HB_DOWN, 0, 0, 2, 0, true},
    };
    // The state must be read before the update, and the update called twice: the first call
    // answers the subnet only when it is newly down, the second finds it mailed already. The down
    // list keeps it after both, as in the third step, where it is down but not mailed. The last
    // step mails again because the fourth brought the subnet up in between.
    for (const Step& s : steps) {
        t.interfaceStatusChangeOnSubnet("10.0.1.0", s.from, s.to);
        SubnetTable::SubnetTracker k;
        ASSERT_TRUE(t.tracker("10.0.1.0", k));
        EXPECT_EQ(k.unknownCount, s.unknown) << s.from << "->" << s.to;
        EXPECT_EQ(k.upCount, s.up);
        EXPECT_EQ(k.downCount, s.down);
        EXPECT_EQ(k.isUp, s.is_up);
        EXPECT_EQ(t.updateDownSubnetList().size(), s.mailed_now ? 1u : 0u) << s.from << "->" << s.to;
        EXPECT_EQ(t.updateDownSubnetList().size(), 0u);
        EXPECT_EQ(t.downSubnetList().size(), s.is_up ? 0u : 1u);
    }
    // A subnet left without interfaces is no longer down.
    t.removeInterfaceFromSubnet("10.0.1.0", HB_DOWN);
    // The state given has to be the one the interface is counted in. After this call both the
    // total and the down count are 0; they are equal, but an empty subnet still counts as up.
    t.removeInterfaceFromSubnet("10.0.1.0", HB_DOWN);
    // The down list changes only when it is rebuilt, so without this call it would still hold the
    // subnet.
    t.updateDownSubnetList();
    EXPECT_TRUE(t.downSubnetList().empty());
    LogCapture log;
    // A subnet without tracker is logged and still answers 1; -1 is kept for subnets that are not
    // counted at all.
    EXPECT_EQ(t.removeInterfaceFromSubnet("10.0.9.0", HB_UP), 1);
    EXPECT_TRUE(log.contains("HB: Subnet 10.0.9.0 was not found in subnet map"));
}

TEST_F(Registry, DumpNamesStatesByTheirTexts) {
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.5"}}), 1);
    Ref<RegMgrAdapter> r = c->path.findAdapterByIpAddress("10.0.1.5");
    r->set_configState(30);
    // The cast forces in a value to see how the dump prints it: the text is UNKNOWN.
    r->setAdapterHeartbeatStatusValue(static_cast<HeartbeatStatus_t>(7));
    LogCapture log(D_STEP);
    c->path.dumpAdapterStatusPath();
    EXPECT_TRUE(log.contains("HB:dump: \tConfig State      : NOT READY\n")) << log.text();
    EXPECT_TRUE(log.contains("HB:dump: \tHeartbeat Status  : UNKNOWN\n"));
    EXPECT_TRUE(log.contains("HB:dump: \tMachine           : node1\n"));
    // Here UNKNOWN is the machine's real state, since node1 was taken in and has had no heartbeat.
    EXPECT_TRUE(log.contains("HB:dump: \tMachine Status    : UNKNOWN\n"));
}

}  // namespace
