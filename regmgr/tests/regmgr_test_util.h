// The region manager's components without the process around them, for the unit tests: the machine table
// makes RegMgrMachines, the clock is a test clock, the region manager's own machine "regmgr" has the
// interfaces 10.0.1.9/24 and 10.0.2.9/24, the heartbeat maps sent to the nodes and the administrator mails
// are kept for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "regmgr/AdapterHeartbeatMap.h"
#include "regmgr/RegMgrComponents.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/SendAllAdaptersLocalTransaction.h"

namespace regmgr_unit {

// One interface of a node's list: a plain adapter, or (members non-empty) an aggregate.
struct Iface {
    Iface(std::string n, std::string a, std::string m = "255.255.255.0")
        : name(std::move(n)), address(std::move(a)), netmask(std::move(m)) {}
    Iface(std::string n, std::vector<Iface> of) : name(std::move(n)), members(std::move(of)) {}
    std::string name;
    std::string address;
    std::string netmask;
    std::vector<Iface> members;
};

struct SentMap {
    std::string node;
    int interval = 0;
    int port = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
};

inline KzAdapter* make_interface(const Iface& i) {
    KzAdapter* a;
    if (i.members.empty()) {
        a = new KzAdapter(i.name.c_str());
    } else {
        auto* aggregate = new KzAggregateAdapter(i.name.c_str());
        for (const Iface& m : i.members) {
            aggregate->addMember(make_interface(m));
        }
        a = aggregate;
    }
    a->set_interfaceName(i.name.c_str());
    a->set_interfaceAddress(i.address.c_str());
    a->set_interfaceNetmask(i.netmask.c_str());
    return a;
}

// A node's record with its interfaces, encoded as an execution daemon sends it in 120.
inline datum encode_node(const std::string& node, const std::vector<Iface>& interfaces) {
    Ref<KzMachine> m(new KzMachine(node.c_str()), "encode_node");
    UiLink<KzAdapter>* cursor = nullptr;
    for (const Iface& i : interfaces) {
        m->adapters().insert_last(make_interface(i), cursor);
    }
    MemoryStream s;
    s.listMode = 0;
    Element* e = m.get();
    datum d{nullptr, 0};
    EXPECT_TRUE(s.route(e) && s.flush_to(&d));
    return d;
}

class RegMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_machine_allocators();
        Machine::_allocFcn = &RegMgrDaemon::allocRegMgrMachine;
        if (Thread::current() == nullptr) {
            Thread::adopt("test");
        }
        kz_set_clock(&clock);
        c = std::make_unique<RegMgrComponents>(nullptr);
        c->settings.setMachineName("regmgr");
        c->settings.setHeartbeat(30, 3, 9681);
        Vector<string> admins;
        admins.insert("root");
        c->settings.setAdministrators(admins);
        c->pairing.setSender([this](RegMgrMachine& node, OutboundTransAction* t) {
            Ref<OutboundTransAction> held(t, "test sender");
            auto* map = dynamic_cast<AdapterHeartbeatMap*>(t);
            SentMap sent;
            sent.node = node.name().data();
            sent.interval = map->map()->interval();
            sent.port = map->map()->port();
            for (const auto& p : map->map()->pairs()) {
                sent.pairs.emplace_back(p.first.data(), p.second.data());
            }
            maps.push_back(sent);
            return 1;
        });
        c->mail.setDeliver([this](const string& to, const std::vector<string>& lines) {
            std::string text = std::string("To: ") + to.data() + "\n";
            for (const string& l : lines) {
                text += l.data();
            }
            mails.push_back(text);
            return 0;
        });
        Ref<RegMgrMachine> own = c->ownMachine("test");
        UiLink<KzAdapter>* cursor = nullptr;
        own->adapters().insert_last(make_interface({"lo1", "10.0.1.9"}), cursor);
        own->adapters().insert_last(make_interface({"lo2", "10.0.2.9"}), cursor);
    }
    void TearDown() override {
        c.reset();
        Machine::clear_table();
        kz_set_clock(nullptr);
    }

    // The intake of a node's list (120) as its in-process queue runs it: the transaction's status word.
    int intake(const std::string& node, const std::vector<Iface>& interfaces) {
        Ref<RegMgrMachine> m = RegMgrMachine::findOrMake(node.c_str(), "test");
        return intakeBytes(*m, encode_node(node, interfaces));
    }
    int intakeBytes(RegMgrMachine& m, datum bytes) {
        Ref<SendAllAdaptersLocalTransaction> t(new SendAllAdaptersLocalTransaction(*c, &m, bytes), "test");
        t->status = 1;
        t->do_command();
        return t->status;
    }
    Ref<RegMgrMachine> machine(const std::string& name) { return RegMgrMachine::find(name.c_str(), "test"); }
    // The heartbeat state of the monitored interface of that address, -1 when it is not monitored.
    int state(const std::string& address) {
        Ref<RegMgrAdapter> r = c->path.findAdapterByIpAddress(address.c_str());
        return r ? r->adapterHeartbeatStatusValue() : -1;
    }
    SubnetTable::SubnetTracker tracker(const std::string& subnet) {
        SubnetTable::SubnetTracker t;
        t.interfaceCount = -1;
        c->subnets.tracker(subnet.c_str(), t);
        return t;
    }

    TestClock clock;
    std::unique_ptr<RegMgrComponents> c;
    std::vector<SentMap> maps;
    std::vector<std::string> mails;
};

}  // namespace regmgr_unit
