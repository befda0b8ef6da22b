// Kelda_resource_mgr as a real process with the test as the execution daemons (120), the region managers
// (206, 208, 189), a registered scheduler and the query commands (32, 207): each report from its rightful
// sender only, the adapters and heartbeat states it leaves in the machine records, the regions' managers,
// and a silent region manager's region marked down by the monitor.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/HeartbeatStatusBody.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzMachineGroup.h"
#include "kzrapi/model/KzRegion.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/MemoryStream.h"
#include "tests/resmgr/resmgr_cluster.h"

namespace resmgr_test {
namespace {

KzAdapter* adapter(const char* name, const char* address, const char* netmask) {
    auto* a = new KzAdapter(name);
    a->set_interfaceName(name);
    a->set_interfaceAddress(address);
    a->set_interfaceNetmask(netmask);
    return a;
}

void add(KzMachine& m, KzAdapter* a) {
    KzAdapterList::cursor_t c = nullptr;
    m.adapters().insert_last(a, c);
}

// A node's machine as its execution daemon sends it: eth0, ib0 without a netmask, and the aggregate sn0 of
// one member sw0.
Ref<KzMachine> node(const char* name, bool with_eth0 = true) {
    Ref<KzMachine> m(new KzMachine(name), "test");
    m->set_startd_state("Idle");
    if (with_eth0) {
        add(*m, adapter("eth0", "10.0.0.1", "255.255.255.0"));
    }
    add(*m, adapter("ib0", "10.5.0.1", ""));
    auto* g = new KzAggregateAdapter("sn0");
    g->addMember(adapter("sw0", "10.9.0.1", "255.255.0.0"));
    add(*m, g);
    return m;
}

// 120 as the daemon of that kind on host, about machine (its whole adapter list).
bool send_adapters(int port, int kind, const std::string& host, KzMachine& machine) {
    DaemonClient d(port, kind, host);
    MemoryStream body;
    body.set_command(kz_route_word(KIND_STARTD, KIND_RESOURCE_MANAGER, 120));
    body.listMode = 0;
    datum buffer{nullptr, 0};
    bool ok = body.route_and_flush(&machine, &buffer) && d.begin(120) && d.client().stream().route(&buffer) &&
              d.client().send();
    std::free(buffer.dptr);
    return ok;
}

// 206 as the region manager daemon on host: the acknowledgement (1), -1 when none came; 0 when sent and
// not waited for (ack false).
int send_heartbeats(int port, const std::string& host, const std::vector<KzMachine*>& machines,
                    bool ack_wanted = true) {
    HeartbeatStatusWriter w(kz_route_word(KIND_REGION_MANAGER, KIND_RESOURCE_MANAGER, 206));
    w.count(static_cast<int>(machines.size()));
    for (KzMachine* m : machines) {
        w.name(m->name());
        w.record(*m);
    }
    datum body{nullptr, 0};
    if (!w.finish(&body)) {
        return -1;
    }
    DaemonClient d(port, KIND_REGION_MANAGER, host);
    int ack = -1;
    bool sent = d.begin(206) && d.client().stream().route(&body) && d.client().send();
    std::free(body.dptr);
    if (!ack_wanted) {
        return sent ? 0 : -1;
    }
    return sent && d.client().reply() && d.client().stream().route(ack) ? ack : -1;
}

// 189 (the region record) or 208 (empty) as the region manager daemon on host.
bool send_notice(int port, const std::string& host, const char* region, int interval = 0, int retries = 0) {
    DaemonClient d(port, KIND_REGION_MANAGER, host);
    Ref<KzRegion> r(new KzRegion(region), "test");
    if (interval > 0) {
        r->set_adapterHeartbeatInterval(interval);
        r->set_adapterHeartbeatRetries(retries);
    }
    r->set_activeRegMgr(host.c_str());
    Element* e = r.get();
    return d.begin(189) && d.client().stream().route(e) && d.client().send();
}

bool send_info(int port, const std::string& host) {
    DaemonClient d(port, KIND_REGION_MANAGER, host);
    return d.begin(208) && d.client().send();
}

// A query as a command (flags 0x01): fn sees each element of the answer before its ending integer. False
// when the answer broke off.
bool query(int port, int code, const std::function<void(Element*)>& fn) {
    frame_test::Client c;
    if (!c.connectTcp(port, 1)) {
        return false;
    }
    QueryParms parms(code == 32 ? 2 : 0);
    parms.flags(0x01);
    Element* p = &parms;
    if (!c.begin(code) || !c.stream().route(p) || !c.send() || !c.reply()) {
        return false;
    }
    c.stream().decode();
    for (;;) {
        Element* got = nullptr;
        if (!Element::route_decode(c.stream(), got) || got == nullptr) {
            return false;
        }
        const bool end = got->type() == KZ_INTEGER;
        if (!end) {
            fn(got);
        }
        kz_discard_received(got);
        if (end) {
            break;
        }
    }
    c.endTransmission();
    return true;
}

// The regions of a QueryRegions answer: "active interval retries" by name.
std::map<std::string, std::string> regions(int port) {
    std::map<std::string, std::string> out;
    query(port, 207, [&](Element* e) {
        if (auto* r = dynamic_cast<KzRegion*>(e)) {
            string name;
            string active;
            r->get_name(name);
            r->get_activeRegMgr(active);
            out[name.data()] = std::string(active.data()) + " " +
                               std::to_string(r->get_adapterHeartbeatInterval()) + " " +
                               std::to_string(r->get_adapterHeartbeatRetries());
        }
    });
    return out;
}

// The interfaces of the machines of a QueryMachines answer: "machine/interface" -> heartbeat state name.
std::map<std::string, std::string> interfaces(int port) {
    std::map<std::string, std::string> out;
    query(port, 32, [&](Element* e) {
        if (auto* m = dynamic_cast<KzMachine*>(e)) {
            for_each_interface(m->adapters(), [&](KzAdapter* a, bool) {
                out[std::string(m->name().data()) + "/" + a->adapterName().data()] =
                    heartbeat_status_name(a->adapterHeartbeatStatusValue());
                return true;
            });
        }
    });
    return out;
}

// The resources of the machines of a QueryMachines answer, by machine name.
std::map<std::string, std::vector<std::string>> resources(int port) {
    std::map<std::string, std::vector<std::string>> out;
    query(port, 32, [&](Element* e) {
        if (auto* m = dynamic_cast<KzMachine*>(e)) {
            std::vector<std::string>& list = out[m->name().data()];
            for (int i = 0; i < m->get_resources().size(); ++i) {
                list.push_back(m->get_resources()[i].data());
            }
        }
    });
    return out;
}

// The region manager's view of a machine: its interfaces with these states.
Ref<KzMachine> seen(const char* name, HeartbeatStatus_t eth0, HeartbeatStatus_t sw0) {
    Ref<KzMachine> m = node(name);
    for_each_interface(m->adapters(), [&](KzAdapter* a, bool) {
        if (a->adapterName() == string("eth0") || a->adapterName() == string("ib0")) {
            a->setAdapterHeartbeatStatusValue(eth0);
        } else {
            a->setAdapterHeartbeatStatusValue(sw0);
        }
        return true;
    });
    return m;
}

class AdaptersAndRegions : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the resource manager's tests need root (daemons run as root)";
        }
        ASSERT_TRUE(scheduler.start());
    }
    // Region r1 (managed from rm1) holds rm1, nodeA and nodeB; r2 (from rm2) holds nodeC.
    void start(const std::string& extra = "") {
        cluster.machineLines["nodeA"] += "REGION = r1\n";
        cluster.machineLines["nodeB"] += "REGION = r1\n";
        cluster.machineLines["nodeC"] += "REGION = r2\n";
        ASSERT_EQ(cluster.writeConfiguration(
                      extra + "region r1 {\nREGION_MGR_LIST = rm1\n}\n"
                              "region r2 {\nREGION_MGR_LIST = rm2\n}\n"
                              "machine rm1 {\nREGION = r1\n}\nmachine rm2 {\nREGION = r2\n}\n"),
                  "");
        cluster.startResmgr();
        ASSERT_TRUE(cluster.waitResmgr()) << cluster.log();
        ASSERT_EQ(register_scheduler(cluster.port, "sched1", scheduler.port()), 0);
    }
    // The machine names of the adapter events received so far.
    std::vector<std::string> adapterEvents() {
        std::vector<std::string> names;
        for (const Received& r : scheduler.of(203, "KZR_MACHINE_UPDATE_ADAPTER_EVENT")) {
            names.insert(names.end(), r.names.begin(), r.names.end());
        }
        return names;
    }
    bool waitAdapterEvents(size_t n) {
        return scheduler.waitFor([&] { return adapterEvents().size() >= n; });
    }
    int refusals() const { return cluster.occurrences("Filter prevented transaction"); }

    Cluster cluster;
    Listener scheduler;
};

TEST_F(AdaptersAndRegions, AnExecutionDaemonsAdapterListIsTakenOnlyFromItAndReplacesTheOneBefore) {
    start();
    Ref<KzMachine> a = node("nodeA");
    ASSERT_TRUE(send_adapters(cluster.port, KIND_STARTD, "nodeA", *a));
    ASSERT_TRUE(cluster.waitForLog("@@@ SendAllAdaptersLocalTransaction from nodeA")) << cluster.log();
    ASSERT_TRUE(waitAdapterEvents(1)) << cluster.log();
    EXPECT_EQ(adapterEvents(), (std::vector<std::string>{"nodeA"}));
    std::map<std::string, std::string> seen_now = interfaces(cluster.port);
    EXPECT_EQ(seen_now,
              (std::map<std::string, std::string>{
                  {"nodeA/eth0", "HB_UNKNOWN"}, {"nodeA/ib0", "HB_UNKNOWN"}, {"nodeA/sw0", "HB_UNKNOWN"}}));

    // The list of another machine than the sender's, or one from a job manager, is refused.
    Ref<KzMachine> c = node("nodeC");
    ASSERT_TRUE(send_adapters(cluster.port, KIND_STARTD, "nodeB", *c));
    ASSERT_TRUE(send_adapters(cluster.port, KIND_SCHEDD, "nodeC", *c));
    ASSERT_TRUE(harness::eventually([&] { return refusals() == 2; })) << cluster.log();
    EXPECT_NE(cluster.log().find("The adapter list from nodeB names machine \"nodeC\""), std::string::npos);

    // eth0 leaves nodeA's stanza: its next list drops it.
    Ref<KzMachine> again = node("nodeA", false);
    ASSERT_TRUE(send_adapters(cluster.port, KIND_STARTD, "nodeA", *again));
    ASSERT_TRUE(waitAdapterEvents(2)) << cluster.log();
    EXPECT_EQ(adapterEvents(), (std::vector<std::string>{"nodeA", "nodeA"}));
    EXPECT_EQ(interfaces(cluster.port),
              (std::map<std::string, std::string>{{"nodeA/ib0", "HB_UNKNOWN"}, {"nodeA/sw0", "HB_UNKNOWN"}}));
}

TEST_F(AdaptersAndRegions, RegionManagersReportOnlyForTheirRegionAndTheirNoticesSetTheRegion) {
    start();
    // nodeA's execution daemon is up; nodeB's never reported (its state is "Down").
    Ref<KzMachine> up = node("nodeA");
    ASSERT_TRUE(send_startd_info(cluster.port, "nodeA", *up));
    for (const char* name : {"nodeA", "nodeB", "nodeC"}) {
        Ref<KzMachine> m = node(name);
        ASSERT_TRUE(send_adapters(cluster.port, KIND_STARTD, name, *m));
    }
    ASSERT_TRUE(waitAdapterEvents(3)) << cluster.log();
    EXPECT_EQ(regions(cluster.port), (std::map<std::string, std::string>{{"r1", " 0 0"}, {"r2", " 0 0"}}));

    // rm1's notice with interval and retries 0: the defaults; then its own values.
    ASSERT_TRUE(send_notice(cluster.port, "rm1", "r1"));
    ASSERT_TRUE(cluster.waitForLog("REGION_MGR_NOTIFY: Received new region manager rm1 for region r1"))
        << cluster.log();
    EXPECT_EQ(regions(cluster.port)["r1"], "rm1 30 2");
    ASSERT_TRUE(send_notice(cluster.port, "rm1", "r1", 7, 3));
    ASSERT_TRUE(harness::eventually([&] { return regions(cluster.port)["r1"] == "rm1 7 3"; }))
        << cluster.log();
    EXPECT_EQ(regions(cluster.port)["r2"], " 0 0");

    // A report naming an unknown machine, one of r2, then nodeA and nodeB of r1: the first two skipped;
    // nodeA's states taken and announced; nodeB, whose execution daemon is down, goes down unannounced.
    Ref<KzMachine> x = seen("nodeX", HB_UP, HB_UP);
    Ref<KzMachine> c = seen("nodeC", HB_DOWN, HB_DOWN);
    Ref<KzMachine> a = seen("nodeA", HB_UP, HB_DOWN);
    Ref<KzMachine> b = seen("nodeB", HB_UP, HB_UP);
    ASSERT_EQ(send_heartbeats(cluster.port, "rm1", {x.get(), c.get(), a.get(), b.get()}), 1);
    ASSERT_TRUE(cluster.waitForLog("HeartbeatStatusLocalTransaction: Routed machine context for nodeB."))
        << cluster.log();
    EXPECT_NE(cluster.log().find("Machine nodeX of the report from regional manager rm1 is not known here"),
              std::string::npos);
    EXPECT_NE(
        cluster.log().find("Machine nodeC is in region \"r2\", which regional manager rm1 does not manage"),
        std::string::npos);
    ASSERT_TRUE(waitAdapterEvents(4)) << cluster.log();
    std::map<std::string, std::string> states = interfaces(cluster.port);
    EXPECT_EQ(states["nodeA/eth0"], "HB_UP");
    EXPECT_EQ(states["nodeA/ib0"], "HB_UP");
    EXPECT_EQ(states["nodeA/sw0"], "HB_DOWN");
    EXPECT_EQ(states["nodeB/eth0"], "HB_UP");
    EXPECT_EQ(states["nodeC/eth0"], "HB_UNKNOWN");

    // The same reports from a host no region names as its manager are refused by the filter, and so is a
    // notice for r1 from r2's manager.
    const int before = refusals();
    ASSERT_EQ(send_heartbeats(cluster.port, "nodeB", {a.get()}, false), 0);
    ASSERT_TRUE(send_info(cluster.port, "nodeB"));
    ASSERT_TRUE(send_notice(cluster.port, "nodeB", "r1"));
    ASSERT_TRUE(harness::eventually([&] { return refusals() == before + 3; })) << cluster.log();
    ASSERT_TRUE(send_notice(cluster.port, "rm2", "r1"));
    ASSERT_TRUE(cluster.waitForLog("Machine rm2 is not a region manager of region r1")) << cluster.log();
    EXPECT_EQ(regions(cluster.port)["r1"], "rm1 7 3");

    // rm1's sign of life refreshes it; its next notice resets the interfaces with an address and a netmask
    // of r1's machines (ib0 has no netmask).
    ASSERT_TRUE(send_info(cluster.port, "rm1"));
    ASSERT_TRUE(cluster.waitForLog("REGION_MGR_UPDATE: update timestamp for region manager machine rm1"))
        << cluster.log();
    ASSERT_TRUE(send_notice(cluster.port, "rm1", "r1", 7, 3));
    ASSERT_TRUE(harness::eventually([&] { return interfaces(cluster.port)["nodeA/eth0"] == "HB_UNKNOWN"; }))
        << cluster.log();
    states = interfaces(cluster.port);
    EXPECT_EQ(states["nodeA/ib0"], "HB_UP");
    EXPECT_EQ(states["nodeA/sw0"], "HB_UNKNOWN");
    EXPECT_EQ(states["nodeB/eth0"], "HB_UNKNOWN");
    EXPECT_EQ(adapterEvents().size(), 4u) << "a notice raises no event";

    // kzrstatus shows the regions with their managers, and the machines' adapters.
    harness::Outcome d = cluster.kzrstatus({"-d"});
    EXPECT_EQ(d.out.find("r1: rm1\nr2: \n"), 0u) << d.out << d.err;
    harness::Outcome listed = cluster.kzrstatus({"-a"});
    EXPECT_NE(listed.out.find("nodeA\neth0\nib0\nsn0\n"), std::string::npos) << listed.out << listed.err;
}

TEST_F(AdaptersAndRegions,
       ASilentRegionManagersRegionHasNoneAndItsAdaptersAreRegionDownUntilItAnnouncesItself) {
    cluster.updateInterval = 2;
    start();
    for (const char* name : {"nodeA", "nodeC"}) {
        Ref<KzMachine> m = node(name);
        ASSERT_TRUE(send_adapters(cluster.port, KIND_STARTD, name, *m));
    }
    ASSERT_TRUE(waitAdapterEvents(2)) << cluster.log();
    ASSERT_TRUE(send_notice(cluster.port, "rm1", "r1", 7, 3));
    ASSERT_TRUE(cluster.waitForLog("REGION_MGR_NOTIFY: Received new region manager rm1")) << cluster.log();
    // No sign of life follows: a pass finds rm1 silent, r1 has no manager and its machines' interfaces with
    // an address are region-down, each machine of r1 announced once; r2's are left alone.
    ASSERT_TRUE(harness::eventually([&] { return regions(cluster.port)["r1"] == "None 7 3"; }))
        << cluster.log();
    ASSERT_TRUE(harness::eventually([&] {
        return interfaces(cluster.port)["nodeA/sw0"] == "HB_REGION_DOWN";
    })) << cluster.log();
    std::map<std::string, std::string> states = interfaces(cluster.port);
    EXPECT_EQ(states["nodeA/eth0"], "HB_REGION_DOWN");
    EXPECT_EQ(states["nodeA/ib0"], "HB_REGION_DOWN");
    EXPECT_EQ(states["nodeC/eth0"], "HB_UNKNOWN");
    ASSERT_TRUE(harness::eventually([&] {
        return cluster.occurrences("Send KZR_MACHINE_UPDATE_ADAPTER_EVENT for machine nodeA") == 2;
    })) << cluster.log();
    EXPECT_EQ(cluster.occurrences("Send KZR_MACHINE_UPDATE_ADAPTER_EVENT for machine nodeC"), 1);
    EXPECT_EQ(cluster.occurrences("Send KZR_MACHINE_UPDATE_ADAPTER_EVENT for machine nodeB"), 1)
        << "nodeB has no adapters but is r1's";

    // Its late signs of life change nothing until it announces itself again.
    ASSERT_TRUE(send_info(cluster.port, "rm1"));
    ASSERT_TRUE(cluster.waitForLog("REGION_MGR_UPDATE: bad state! the machine rm1 is in REGMGR_DOWN now."))
        << cluster.log();
    EXPECT_EQ(regions(cluster.port)["r1"], "None 7 3");
    ASSERT_TRUE(send_notice(cluster.port, "rm1", "r1", 7, 3));
    ASSERT_TRUE(harness::eventually([&] { return regions(cluster.port)["r1"] == "rm1 7 3"; }))
        << cluster.log();
}

}  // namespace
}  // namespace resmgr_test

namespace resmgr_test {
namespace {

// A node's report (StartdInfo 20) with its CPUs, memory and the resources its execution daemon read.
Ref<KzMachine> reporting(const char* name, int cpus, long memory, const std::vector<const char*>& list) {
    Ref<KzMachine> m(new KzMachine(name), "test");
    m->set_startd_state("Idle");
    m->set_cpus(cpus);
    m->set_real_memory(memory);
    m->set_total_real_memory(memory);
    Vector<string> texts(0, 5);
    for (const char* t : list) {
        texts.insert(string(t));
    }
    m->insert(KZ_MACHINE_RESOURCES, Element::allocate_array(texts));
    return m;
}

using StartdConsumables = AdaptersAndRegions;

TEST_F(StartdConsumables, AllBecomesTheReportedCpusAndEnforcedAmountsAreHeldToWhatTheNodeHas) {
    cluster.machineLines = {{"nodeA", "RESOURCES = ConsumableCpus(ALL)\n"},
                            {"nodeB", "RESOURCES = ConsumableCpus(12) ConsumableMemory(9000)\n"},
                            {"nodeC", "RESOURCES = ConsumableCpus(4) ConsumableMemory(1000)\n"}};
    start("ENFORCE_RESOURCE_USAGE = ConsumableCpus ConsumableMemory\n");
    Ref<KzMachine> a = reporting("nodeA", 8, 4096, {"ConsumableCpus(ALL)"});
    Ref<KzMachine> b = reporting(
        "nodeB", 8, 4096, {"ConsumableCpus(12)", "ConsumableMemory(9000)", "ConsumableVirtualMemory(90000)"});
    Ref<KzMachine> c = reporting("nodeC", 8, 4096, {"ConsumableCpus(4)", "ConsumableMemory(1000)"});
    for (KzMachine* m : {a.get(), b.get(), c.get()}) {
        ASSERT_TRUE(send_startd_info(cluster.port, m->name().data(), *m));
    }
    ASSERT_TRUE(scheduler.waitFor([&] { return scheduler.of(203, "KZR_MACHINE_CONFIG_EVENT").size() >= 3; }))
        << cluster.log();
    EXPECT_NE(
        cluster.log().find("WLM(startdInfo): The ALL reserved word was specified. Setting initial resource "
                           "value for ConsumableCpus to 8."),
        std::string::npos)
        << cluster.log();
    EXPECT_NE(
        cluster.log().find("WLM(startdInfo): ConsumableCpus current value 12 is different with the actual "
                           "available value Startd reported. Resetting to 8."),
        std::string::npos);
    EXPECT_NE(
        cluster.log().find("WLM(startdInfo): ConsumableMemory initial value 9000 is greater than Startd "
                           "reported value. Resetting to 4096."),
        std::string::npos);
    std::map<std::string, std::vector<std::string>> r = resources(cluster.port);
    EXPECT_EQ(r["nodeA"], (std::vector<std::string>{"ConsumableCpus(8)"}));
    // ConsumableVirtualMemory is not enforced; nodeC's amounts lie below what it has.
    EXPECT_EQ(r["nodeB"], (std::vector<std::string>{"ConsumableCpus(8)", "ConsumableMemory(4096)",
                                                    "ConsumableVirtualMemory(90000)"}));
    EXPECT_EQ(r["nodeC"], (std::vector<std::string>{"ConsumableCpus(4)", "ConsumableMemory(1000)"}));
}

}  // namespace
}  // namespace resmgr_test

namespace resmgr_test {
namespace {

// What a QueryMachines answer (flags 0x01) lists: its machines' names in order, and the instances of group
// g1 in order, each as its members' names.
struct MachinesAnswer {
    std::vector<std::string> machines;
    std::vector<std::vector<std::string>> g1;
};

MachinesAnswer machines_answer(int port) {
    MachinesAnswer out;
    EXPECT_TRUE(query(port, 32, [&](Element* e) {
        if (auto* m = dynamic_cast<KzMachine*>(e)) {
            out.machines.push_back(m->name().data());
        } else if (auto* i = dynamic_cast<KzMachineGroupInstance*>(e)) {
            if (i->name().find("g1.") == 0) {
                std::vector<std::string> names;
                for (int k = 0; k < i->machines().size(); ++k) {
                    names.push_back(i->machines()[k].data());
                }
                out.g1.push_back(names);
            }
        }
    }));
    return out;
}

// nodeA and nodeB of machine group g1 report the same release, nodeC another; the resource manager's host
// reports only as a job manager, so its machine is in no group instance. QueryMachines with flag 0x01 lists
// every machine as before (kzrstatus reads those), then g1's two instances, the first holding both alike
// nodes. A node that changes moves to the instance of its new release, and an emptied instance goes.
TEST(MachineGroupQuery, FlagOneListsEveryMachineThenTheGroupsInstancesWhichFollowTheReports) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the resource manager's tests need root (daemons run as root)";
    }
    harness::SuiteMunged::start();
    {
        Cluster cluster;
        for (const char* n : {"nodeA", "nodeB", "nodeC"}) {
            cluster.machineLines[n] += "MACHINE_GROUP = g1\n";
        }
        ASSERT_EQ(cluster.writeConfiguration("machine_group g1 {\n}\n"), "");
        cluster.startResmgr();
        ASSERT_TRUE(cluster.waitResmgr()) << cluster.log();
        auto report = [&](const char* host, const char* level) {
            Ref<KzMachine> m(new KzMachine(string(host)), "test");
            m->set_startd_state("Idle");
            const int before = cluster.occurrences("STARTD update for \"" + std::string(host) + "\"");
            ASSERT_TRUE(send_startd_info(cluster.port, host, *m, level));
            ASSERT_TRUE(harness::eventually([&] {
                return cluster.occurrences("STARTD update for \"" + std::string(host) + "\"") > before;
            })) << cluster.log();
        };
        report("nodeA", "1.0");
        report("nodeB", "1.0");
        report("nodeC", "2.0");
        ASSERT_TRUE(send_schedd_info(cluster.port, cluster.host, 0));
        ASSERT_TRUE(cluster.waitForLog("SCHEDD update for \"" + cluster.host + "\"")) << cluster.log();

        using Instances = std::vector<std::vector<std::string>>;
        MachinesAnswer a = machines_answer(cluster.port);
        std::vector<std::string> sorted = a.machines;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::string> expected{"nodeA", "nodeB", "nodeC", cluster.host};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected);
        EXPECT_EQ(a.g1, (Instances{{"nodeA", "nodeB"}, {"nodeC"}}));
        // kzrstatus (flag 0x01 too) still lists every machine, the one in no instance among them.
        harness::Outcome s = cluster.kzrstatus({});
        EXPECT_EQ(s.status, 0) << s.err;
        for (const std::string& name : expected) {
            EXPECT_NE(s.out.find(name), std::string::npos) << name << "\n" << s.out;
        }

        report("nodeB", "2.0");
        EXPECT_EQ(machines_answer(cluster.port).g1, (Instances{{"nodeA"}, {"nodeC", "nodeB"}}));
        report("nodeA", "2.0");
        a = machines_answer(cluster.port);
        EXPECT_EQ(a.g1, (Instances{{"nodeC", "nodeB", "nodeA"}}));
        EXPECT_EQ(a.machines.size(), expected.size());
    }
    harness::SuiteMunged::stop();
}

}  // namespace
}  // namespace resmgr_test
