// The resource manager's adapter lists (120), heartbeat reports (206) and region managers' passes of the
// monitor, applied to real machine records from buffers written with the senders' own stream code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/HeartbeatStatusBody.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzMachineGroup.h"
#include "kzrapi/model/KzRegion.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/stream/RouteWord.h"
#include "resmgr/HeartbeatStatusInboundTransaction.h"
#include "resmgr/MachineMonitor.h"
#include "resmgr/MachineTable.h"
#include "resmgr/NotCurrentAdapters.h"
#include "resmgr/RegMgrNotifyCommand.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/SendAllAdaptersInboundTransaction.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"

namespace {

// The name serves as adapter name and interface name alike. Pass an empty netmask to get an
// interface that reset_interface_heartbeats leaves alone.
KzAdapter* adapter(const char* name, const char* address, const char* netmask = "255.255.255.0") {
    auto* a = new KzAdapter(name);
    a->set_interfaceName(name);
    a->set_interfaceAddress(address);
    a->set_interfaceNetmask(netmask);
    a->set_networkType("ethernet");
    return a;
}

// An aggregate of one member adapter: a switch adapter or a plain one.
KzAggregateAdapter* aggregate(const char* name, const char* member, const char* address,
                              bool switch_member = false) {
    // Only the member gets an address and a netmask. In a machine's list the aggregate is one
    // entry: with eth0, eth1 and sn0 the count is 3, although sw0 sits inside sn0.
    auto* g = new KzAggregateAdapter(name);
    KzAdapter* m = switch_member ? new KzSwitchAdapter(member) : new KzAdapter(member);
    m->set_interfaceName(member);
    m->set_interfaceAddress(address);
    m->set_interfaceNetmask("255.255.0.0");
    g->addMember(m);
    return g;
}

void add(KzMachine& m, KzAdapter* a) {
    KzAdapterList::cursor_t c = nullptr;
    m.adapters().insert_last(a, c);
}

// The walk also visits the members of aggregates, which is how sw0 is found inside sn0. Returns
// null when no interface has the name, which the tests use to prove a removal.
KzAdapter* find_interface(KzMachine& m, const char* name) {
    KzAdapter* found = nullptr;
    for_each_interface(m.adapters(), [&](KzAdapter* a, bool) {
        if (a->adapterName() == string(name)) {
            found = a;
        }
        // The walk goes on while this is true, so it ends at the first match.
        return found == nullptr;
    });
    return found;
}

// The body of a 120 as the execution daemon writes it: its machine, the whole adapter list (mode 0).
datum adapter_report(KzMachine& m) {
    MemoryStream out;
    out.set_command(kz_route_word(KIND_STARTD, KIND_RESOURCE_MANAGER, 120));
    out.encode();
    out.listMode = 0;
    datum d{nullptr, 0};
    // EXPECT and not ASSERT, because an ASSERT needs a function that returns void, and this one
    // returns the buffer.
    EXPECT_TRUE(out.route_and_flush(&m, &d));
    return d;
}

// Sets up two regions: nodeA and nodeC are in r1, nodeB and rm2 in r2, and rm1 is listed as
// manager of r1 without being a machine of it. The machine table, the configuration and the clock
// are shared by the whole process, so TearDown must undo them or the next test would start with
// this one's machines.
class AdaptersAndRegions : public ::testing::Test {
protected:
    void SetUp() override {
        register_model_allocators();
        // Set before any machine is made, so that the table's entries are ResMgrMachine objects,
        // the type that the tests and transactions work on.
        Machine::_allocFcn = &ResMgrDaemon::allocResMgrMachine;
        KzConfigParser parser;
        KzStanzaSet set;
        ASSERT_EQ(parser.parseText(
                      "region r1 {\n REGION_MGR_LIST = rm1\n}\nregion r2 {\n REGION_MGR_LIST = rm2\n}\n"
                      "machine nodeA {\n REGION = r1\n}\nmachine nodeB {\n REGION = r2\n}\n"
                      "machine nodeC {\n REGION = r1\n}\nmachine rm1 {\n}\nmachine rm2 {\n REGION = r2\n}\n",
                      "regions.conf", set),
                  0)
            << parser.errorText().data();
        KzConfig::install(set);
        // The global clock now points at a member of this fixture. TearDown resets it to null
        // before that member is destroyed.
        kz_set_clock(&clock);
        table.configure();
        components.machines = &table;
        components.registry = &registry;
    }
    void TearDown() override {
        kz_set_clock(nullptr);
        Machine::clear_table();
        KzConfig::initialize();
    }

    Ref<ResMgrMachine> machine(const char* name) { return MachineTable::find(name, true); }

    // Applies a 120 from the execution daemon of m's name.
    void report_adapters(KzMachine& m) {
        // The argument is the sender's own copy of the machine; the target is the resource
        // manager's record of the same name. The two share nothing but the bytes of the report,
        // which do_command applies before this helper returns.
        Ref<ResMgrMachine> into = machine(m.name().data());
        SendAllAdaptersLocalTransaction t(into.get(), adapter_report(m), components);
        t.do_command();
    }

    // Each node's list: eth0, with_eth1 eth1, and the aggregate sn0 of sw0.
    void report_nodes(std::initializer_list<const char*> names, bool with_eth1) {
        for (const char* name : names) {
            Ref<KzMachine> node(new KzMachine(name), "test");
            add(*node, adapter("eth0", "10.0.0.1"));
            if (with_eth1) {
                add(*node, adapter("eth1", "10.1.0.1"));
            }
            add(*node, aggregate("sn0", "sw0", "10.9.0.1"));
            report_adapters(*node);
        }
    }

    TestClock clock;
    MachineTable table;
    rmdSchedulerRegistrationManager registry;
    ResMgrComponents components;
};

TEST_F(AdaptersAndRegions, AnAdapterListReplacesTheAdaptersAndNothingElseAndDropsWhatItNoLongerNames) {
    Ref<ResMgrMachine> a = machine("nodeA");
    {
        MachineLock lock(*a, "test", true);
        a->set_schedd_state(ResMgrMachine::SCHEDD_DOWN);
    }
    Ref<KzMachine> node(new KzMachine("nodeA"), "test");
    // This state and the 64 cpus are decoys: the sender's machine has them, but the target must
    // keep SCHEDD_DOWN and 0 cpus, which shows that the report carries over adapters alone.
    node->set_schedd_state(ResMgrMachine::SCHEDD_AVAIL);
    node->set_cpus(64);
    add(*node, adapter("eth0", "10.0.0.1"));
    add(*node, adapter("eth1", "10.1.0.1"));
    add(*node, aggregate("sn0", "sw0", "10.9.0.1", true));
    LogCapture log(D_SCHEDULER | D_TRANSACTION);
    report_adapters(*node);
    EXPECT_TRUE(log.contains("@@@ SendAllAdaptersLocalTransaction from nodeA"));
    EXPECT_EQ(log.count("Send KZR_MACHINE_UPDATE_ADAPTER_EVENT for machine nodeA"), 1);
    EXPECT_EQ(a->adapters().count(), 3);
    KzAdapter* sw = find_interface(*a, "sw0");
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->interfaceAddress(), string("10.9.0.1"));
    EXPECT_TRUE(sw->isCurrent());
    // The switch member is read as one.
    EXPECT_NE(dynamic_cast<KzSwitchAdapter*>(sw), nullptr);
    // The job manager's state and the execution daemon's reported items are not the adapter list's.
    EXPECT_EQ(a->get_schedd_state(), ResMgrMachine::SCHEDD_DOWN);
    EXPECT_EQ(a->get_cpus(), 0);

    // eth1 leaves the node's stanza: its next list drops it.
    Ref<KzMachine> next(new KzMachine("nodeA"), "test");
    add(*next, adapter("eth0", "10.0.0.1"));
    // Here sw0 is a plain adapter, not a switch adapter as in the first report. The checks below
    // ask only whether it is present: the list now has eth0 and sn0, so the count falls from 3 to
    // 2.
    add(*next, aggregate("sn0", "sw0", "10.9.0.1"));
    report_adapters(*next);
    EXPECT_EQ(a->adapters().count(), 2);
    EXPECT_EQ(find_interface(*a, "eth1"), nullptr);
    EXPECT_NE(find_interface(*a, "sw0"), nullptr);
}

TEST_F(AdaptersAndRegions, MarkedAdaptersThatAMergedReportDoesNotNameAreScrubbed) {
    Ref<ResMgrMachine> a = machine("nodeA");
    // Held to the end of the test, because the steps below change the machine's list directly and
    // not through a transaction.
    MachineLock lock(*a, "test", true);
    add(*a, adapter("eth0", "10.0.0.1"));
    add(*a, aggregate("sn0", "sw0", "10.9.0.1", true));
    KzAdapterList::cursor_t c = nullptr;
    for (KzAdapter* x = a->adapters().next(c); x != nullptr; x = a->adapters().next(c)) {
        x->takeCurrentConfigCount();
    }
    // The loop above reaches only the list's own entries, eth0 and sn0. The member sw0 has to be
    // made current separately, or the first scrub would not return 0.
    find_interface(*a, "sw0")->takeCurrentConfigCount();
    EXPECT_EQ(a->scrubAdapterList(), 0);
    mark_adapters_not_current(a->adapters(), "test");
    EXPECT_FALSE(find_interface(*a, "sw0")->isCurrent());
    // A received eth0 is current again; the switch member and the aggregate's other state are not.
    find_interface(*a, "eth0")->takeCurrentConfigCount();
    // The cursor is put back to null so that the second walk starts at the first entry again.
    c = nullptr;
    for (KzAdapter* x = a->adapters().next(c); x != nullptr; x = a->adapters().next(c)) {
        if (x->isKindOf(KZ_AGGREGATE_ADAPTER)) {
            x->takeCurrentConfigCount();
        }
    }
    // The one adapter removed is sw0, the only one still marked. The count stays 2 because sw0 was
    // never an entry of the list: eth0 and sn0 remain, the latter without its member.
    EXPECT_EQ(a->scrubAdapterList(), 1);
    EXPECT_EQ(a->adapters().count(), 2);
    EXPECT_EQ(find_interface(*a, "sw0"), nullptr);
}

// The region manager's view of a machine: its adapters, each with a heartbeat state.
Ref<KzMachine> seen(const char* name, HeartbeatStatus_t eth0, HeartbeatStatus_t sw0) {
    Ref<KzMachine> m(new KzMachine(name), "test");
    KzAdapter* e = adapter("eth0", "10.0.0.1");
    e->setAdapterHeartbeatStatusValue(eth0);
    add(*m, e);
    KzAggregateAdapter* g = aggregate("sn0", "sw0", "10.9.0.1");
    UiLink<KzAdapter>* c = nullptr;
    // A null cursor gives the first member, here the only one, sw0. The state is set on the member
    // and not on the aggregate.
    g->nextMember(c)->setAdapterHeartbeatStatusValue(sw0);
    add(*m, g);
    return m;
}

// The writer wants the count first, then a name and a record for each machine, then finish. An
// empty vector still gives a complete report, with a count of 0 and no records.
datum heartbeat_report(const std::vector<KzMachine*>& machines) {
    HeartbeatStatusWriter w(kz_route_word(KIND_REGION_MANAGER, KIND_RESOURCE_MANAGER, 206));
    EXPECT_TRUE(w.count(static_cast<int>(machines.size())));
    for (KzMachine* m : machines) {
        EXPECT_TRUE(w.name(m->name()));
        EXPECT_TRUE(w.record(*m));
    }
    datum d{nullptr, 0};
    EXPECT_TRUE(w.finish(&d));
    return d;
}

TEST_F(AdaptersAndRegions, AHeartbeatReportTakesOnlyTheStatesOfKnownMachinesOfTheSendersRegion) {
    report_nodes({"nodeA", "nodeB", "nodeC"}, true);
    Ref<ResMgrMachine> a = machine("nodeA");
    Ref<ResMgrMachine> b = machine("nodeB");
    Ref<ResMgrMachine> c = machine("nodeC");
    {
        MachineLock lock(*a, "test", true);
        a->set_startd_state("Idle");
    }
    {
        MachineLock lock(*c, "test", true);
        // The flag says that the execution daemon is up while the state below says Down. This
        // mismatch makes the report take nodeC down, and the flag must be clear afterwards.
        c->set_flag(ResMgrMachine::RESD_STARTD_UP);
        c->set_startd_state("Down");
    }
    // An unknown machine first, then one of r2, then nodeA and nodeC of r1; rm1 speaks for r1 only.
    Ref<KzMachine> x = seen("nodeX", HB_UP, HB_UP);
    Ref<KzMachine> sb = seen("nodeB", HB_DOWN, HB_DOWN);
    Ref<KzMachine> sa = seen("nodeA", HB_UP, HB_DOWN);
    Ref<KzMachine> sc = seen("nodeC", HB_UP, HB_UP);
    Ref<ResMgrMachine> rm1 = machine("rm1");
    LogCapture log(D_SCHEDULER);
    // The two machines to be refused come before the two to be accepted, so the test also shows
    // that a refused record is read past and the stream stays in step for nodeA and nodeC.
    HeartbeatStatusLocalTransaction t(rm1.get(), heartbeat_report({x.get(), sb.get(), sa.get(), sc.get()}),
                                      components);
    t.do_command();
    EXPECT_TRUE(log.contains("Machine nodeX of the report from regional manager rm1 is not known here"));
    EXPECT_TRUE(
        log.contains("Machine nodeB is in region \"r2\", which regional manager rm1 does not manage"));
    // The report said HB_DOWN for nodeB, so HB_UNKNOWN here proves that the state was left out and
    // not just equal by chance.
    EXPECT_EQ(find_interface(*b, "eth0")->adapterHeartbeatStatusValue(), HB_UNKNOWN);
    EXPECT_EQ(find_interface(*a, "eth0")->adapterHeartbeatStatusValue(), HB_UP);
    EXPECT_EQ(find_interface(*a, "sw0")->adapterHeartbeatStatusValue(), HB_DOWN);
    EXPECT_EQ(find_interface(*a, "sw0")->connectionState(), KzAdapter::ADAPTER_ERR_DOWN);
    // One interface that is up is enough here: eth0 is up, sw0 is down and eth1 is unknown, yet
    // the machine counts as up.
    EXPECT_EQ(a->machineHeartbeatStatusValue(), HB_UP);
    // The region manager's view lacked eth1: the execution daemon's list stays whole.
    EXPECT_EQ(a->adapters().count(), 3);
    EXPECT_EQ(find_interface(*a, "eth1")->adapterHeartbeatStatusValue(), HB_UNKNOWN);
    // nodeA is announced; nodeC, whose execution daemon is Down, goes down instead.
    EXPECT_EQ(log.count("Send KZR_MACHINE_UPDATE_ADAPTER_EVENT for machine nodeA"), 1);
    EXPECT_EQ(log.count("Send KZR_MACHINE_UPDATE_ADAPTER_EVENT for machine nodeC"), 0);
    EXPECT_TRUE(log.contains("Startd on machine nodeC is down"));
    EXPECT_FALSE(c->flag(ResMgrMachine::RESD_STARTD_UP));

    // A report of no machine changes nothing.
    log.clear();
    HeartbeatStatusLocalTransaction none(rm1.get(), heartbeat_report({}), components);
    none.do_command();
    EXPECT_TRUE(log.contains("Routed machine count(0) from regional manager at rm1"));
    EXPECT_FALSE(log.contains("Send KZR_MACHINE_UPDATE_ADAPTER_EVENT"));
}

TEST_F(AdaptersAndRegions, ANoticeResetsOnlyInterfacesWithAnAddressAndANetmask) {
    Ref<KzMachine> m(new KzMachine("nodeA"), "test");
    KzAdapter* full = adapter("eth0", "10.0.0.1");
    KzAdapter* no_mask = adapter("eth1", "10.1.0.1", "");
    full->setAdapterHeartbeatStatusValue(HB_DOWN);
    no_mask->setAdapterHeartbeatStatusValue(HB_DOWN);
    add(*m, full);
    add(*m, no_mask);
    // The aggregate helper gives sw0 a netmask, so this member qualifies for the reset as eth0
    // does.
    add(*m, aggregate("sn0", "sw0", "10.9.0.1"));
    find_interface(*m, "sw0")->setAdapterHeartbeatStatusValue(HB_UP);
    reset_interface_heartbeats(*m);
    EXPECT_EQ(full->adapterHeartbeatStatusValue(), HB_UNKNOWN);
    EXPECT_EQ(full->connectionState(), KzAdapter::ADAPTER_READY);
    EXPECT_EQ(no_mask->adapterHeartbeatStatusValue(), HB_DOWN);
    // The reset does not depend on the earlier state: sw0 goes from up to unknown, as eth0 went
    // from down to unknown. Only eth1, with its empty netmask, keeps what it had.
    EXPECT_EQ(find_interface(*m, "sw0")->adapterHeartbeatStatusValue(), HB_UNKNOWN);
}

TEST_F(AdaptersAndRegions, ASilentRegionManagerLeavesItsRegionWithoutOneAndItsAdaptersRegionDown) {
    report_nodes({"nodeA", "nodeB"}, false);
    Ref<ResMgrMachine> a = machine("nodeA");
    Ref<ResMgrMachine> b = machine("nodeB");
    Ref<ResMgrMachine> rm1 = machine("rm1");
    {
        MachineLock lock(*rm1, "test", true);
        // rm1 is no machine of r1: it announced itself for it.
        rm1->set_flag(ResMgrMachine::RESD_REGMGR_UP);
        // The stamp is the test clock's present time, so the age of the last report is exactly
        // what the test advances the clock by.
        rm1->regmgr_time_stamp = kz_time();
        rm1->managed_region = "r1";
    }
    Ref<KzRegion> r1 = Ref<KzRegion>::adopt(KzRegion::find("r1"), "test");
    MachineMonitor monitor(table, registry, nullptr);
    // Its reports arrive: it is r1's manager.
    clock.advance(30);
    // The age equals the limit of 30 seconds and the manager is kept. After one more second the
    // age is 31, over the limit, and the next pass drops it.
    monitor.monitor_machines(30);
    string active;
    EXPECT_EQ(r1->get_activeRegMgr(active), string("rm1"));
    EXPECT_TRUE(rm1->flag(ResMgrMachine::RESD_REGMGR_UP));
    // One second more: silent.
    clock.advance(1);
    LogCapture log(D_SCHEDULER);
    monitor.monitor_machines(30);
    EXPECT_EQ(r1->get_activeRegMgr(active), string("None"));
    EXPECT_FALSE(rm1->flag(ResMgrMachine::RESD_REGMGR_UP));
    EXPECT_EQ(find_interface(*a, "eth0")->adapterHeartbeatStatusValue(), HB_REGION_DOWN);
    EXPECT_EQ(find_interface(*a, "sw0")->adapterHeartbeatStatusValue(), HB_REGION_DOWN);
    EXPECT_EQ(a->machineHeartbeatStatusValue(), HB_REGION_DOWN);
    // nodeB belongs to r2, which rm1 does not manage, so its adapters keep the state they had
    // before the pass.
    EXPECT_EQ(find_interface(*b, "eth0")->adapterHeartbeatStatusValue(), HB_UNKNOWN);
    // One event per machine of r1, none for r2's.
    EXPECT_EQ(log.count("Send KZR_MACHINE_UPDATE_ADAPTER_EVENT for machine nodeA"), 1);
    EXPECT_EQ(log.count("Send KZR_MACHINE_UPDATE_ADAPTER_EVENT for machine nodeB"), 0);
    // Nothing changes in a pass with no region manager at all.
    log.clear();
    // The pass before already cleared rm1's flag and set the region's manager to None. Repeating
    // the region-down events in each pass would flood the schedulers, so this one must stay
    // silent.
    monitor.monitor_machines(30);
    EXPECT_FALSE(log.contains("KZR_MACHINE_UPDATE_ADAPTER_EVENT"));
}

}  // namespace

namespace {

// An execution daemon's report (StartdInfo 20) as its stream holds it: its machine group instance of
// that level, then its machine.
void report_startd(ResMgrMachine& into, const char* level, rmdSchedulerRegistrationManager& registry) {
    // Each report builds a new instance, always named g1.0, so the level alone makes two reports
    // alike or different. A failed ASSERT in this helper ends only the helper, and the calling
    // test goes on.
    Ref<KzMachineGroupInstance> instance(new KzMachineGroupInstance(), "test");
    instance->name("g1.0");
    instance->level(level);
    Ref<KzMachine> m(new KzMachine(into.name()), "test");
    instance->add_machine(m.get());
    m->set_startd_state("Idle");
    MemoryStream out;
    out.encode();
    Element* i = instance.get();
    Element* e = m.get();
    // The instance is written first and the machine second, the order in which startdInfo reads
    // them.
    ASSERT_TRUE(out.route(i) && out.route(e));
    datum d{nullptr, 0};
    ASSERT_TRUE(out.flush_to(&d));
    const auto* p = reinterpret_cast<const unsigned char*>(d.dptr);
    // The vector copies the bytes, so the flushed buffer can be freed before the stream is read.
    MemoryStream in(std::vector<unsigned char>(p, p + d.dsize));
    std::free(d.dptr);
    ASSERT_EQ(into.startdInfo(in, registry), 1);
}

// The group's instances, each as its machines' names.
std::vector<std::vector<std::string>> members(KzMachineGroup& g) {
    // Instances and names keep the order of the group's own lists, so the comparisons in the test
    // check order as well as membership.
    std::vector<std::vector<std::string>> out;
    for (Ref<KzMachineGroupInstance>& i : g.instances()) {
        std::vector<std::string> names;
        for (int k = 0; k < i->machines().size(); ++k) {
            names.push_back(i->machines()[k].data());
        }
        out.push_back(names);
    }
    return out;
}

// Puts three nodes into group g1, which has no instances until the nodes report. No test clock is
// installed, since nothing here depends on the time.
class MachineGroups : public ::testing::Test {
protected:
    void SetUp() override {
        register_model_allocators();
        Machine::_allocFcn = &ResMgrDaemon::allocResMgrMachine;
        KzConfigParser parser;
        KzStanzaSet set;
        ASSERT_EQ(parser.parseText(
                      "machine_group g1 {\n}\n"
                      "machine nodeA {\n MACHINE_GROUP = g1\n}\nmachine nodeB {\n MACHINE_GROUP = g1\n}\n"
                      "machine nodeC {\n MACHINE_GROUP = g1\n}\n",
                      "groups.conf", set),
                  0)
            << parser.errorText().data();
        KzConfig::install(set);
        table.configure();
    }
    void TearDown() override {
        Machine::clear_table();
        KzConfig::initialize();
    }
    MachineTable table;
    rmdSchedulerRegistrationManager registry;
};

TEST_F(MachineGroups, AlikeNodesShareAnInstanceAndANodeThatChangesMovesLeavingNoEmptyInstance) {
    Ref<ResMgrMachine> a = MachineTable::find("nodeA", false);
    Ref<ResMgrMachine> b = MachineTable::find("nodeB", false);
    Ref<ResMgrMachine> c = MachineTable::find("nodeC", false);
    report_startd(*a, "1.0", registry);
    report_startd(*b, "1.0", registry);
    report_startd(*c, "2.0", registry);
    Ref<KzMachineGroup> g = Ref<KzMachineGroup>::adopt(KzMachineGroup::find("g1"), "test");
    using Names = std::vector<std::vector<std::string>>;
    EXPECT_EQ(members(*g), (Names{{"nodeA", "nodeB"}, {"nodeC"}}));
    // A report like the last changes nothing.
    report_startd(*a, "1.0", registry);
    EXPECT_EQ(members(*g), (Names{{"nodeA", "nodeB"}, {"nodeC"}}));
    // nodeB changes: it joins nodeC; then nodeA does too, and its emptied instance goes.
    report_startd(*b, "2.0", registry);
    // A node that moves is added at the end of its new instance, hence nodeC before nodeB. The
    // first instance stays because nodeA is still in it.
    EXPECT_EQ(members(*g), (Names{{"nodeA"}, {"nodeC", "nodeB"}}));
    report_startd(*a, "2.0", registry);
    EXPECT_EQ(members(*g), (Names{{"nodeC", "nodeB", "nodeA"}}));
    Ref<KzMachineGroupInstance> held =
        Ref<KzMachineGroupInstance>::adopt(a->get_machine_group_instance(), "test");
    // Only the group prefix is compared. The part after the dot is left open, because the instance
    // a node ends up in need not bear the name its report carried.
    EXPECT_EQ(held->name().substr(0, 3), string("g1."));
}

}  // namespace
