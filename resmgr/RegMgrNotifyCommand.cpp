/*
 * Records a region manager's announcement in three stages: mark the sender's machine, copy the
 * heartbeat settings to the configured region, then reset the interfaces of that region's
 * machines. Each stage takes its own machine lock and releases it before the next. A region
 * missing from the configuration ends the work after the first stage.
 */
#include "resmgr/RegMgrNotifyCommand.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzRegion.h"
#include "resmgr/MachineTable.h"
#include "resmgr/RegionManagers.h"

void reset_interface_heartbeats(KzMachine& machine) {
    for_each_interface(machine.adapters(), [](KzAdapter* a, bool) {
        // An interface lacking an address or a netmask keeps its present state. For the others the
        // value is set first, so that the evaluation after it works from HB_UNKNOWN.
        if (!a->interfaceAddress().empty() && !a->interfaceNetmask().empty()) {
            a->setAdapterHeartbeatStatusValue(HB_UNKNOWN);
            a->evaluateAdapterConnectionStatus();
        }
        return true;
    });
}

RegMgrNotifyCommand::RegMgrNotifyCommand(NetRecordStream* stream, Machine* peer)
    : RegionManagerInboundTransaction(189, stream, peer) {}

void RegMgrNotifyCommand::do_command() {
    static const char* fn = "virtual void RegMgrNotifyCommand::do_command()";
    dprintfx(D_TRANSACTION, "@@@ RegMgrNotifyCommand\n");
    ResMgrMachine* m = peerMachine();
    // The fallback to the stream's host name serves the failure message only, since a null machine
    // returns below.
    const string sender = m != nullptr ? m->name() : stream_->sender_host();
    Ref<KzRegion> sent(new KzRegion(), fn);
    Element* target = sent.get();
    stream_->decode();
    // The machine is tested first, so the body of an unknown sender is not decoded.
    if (m == nullptr || !Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: Failed to received region object from machine %s.\n",
                 sender.data());
        status = 0;
        return;
    }
    string region_name;
    sent->get_name(region_name);
    dprintfx(D_SCHEDULER, "REGION_MGR_NOTIFY: Received new region manager %s for region %s.\n", sender.data(),
             region_name.data());
    Ref<KzRegion> configured = region_managers::configured_region(region_name);
    // The check applies only to a configured region. A notice for an unknown region goes on, so
    // that its sender is still marked before the return further down.
    if (configured && !region_managers::speaks_for(sender, region_name)) {
        dprintfx(
            D_ALWAYS,
            "REGION_MGR_NOTIFY: Machine %s is not a region manager of region %s: the notice is ignored.\n",
            sender.data(), region_name.data());
        return;
    }
    {
        // The flag and the stamp are set together under the exclusive lock; from then on
        // RegMgrInfoInboundTransaction refreshes the stamp. The block ends before the walk over
        // the table, which may come to this same machine and lock it again.
        MachineLock lock(*m, fn, true);
        m->set_flag(ResMgrMachine::RESD_REGMGR_UP);
        m->regmgr_time_stamp = kz_time();
        if (configured) {
            m->managed_region = region_name;
        }
    }
    if (!configured) {
        dprintfx(
            D_ALWAYS,
            "REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine %s, but there is no region "
            "definition for %s on Resource Manager machine.\n",
            sender.data(), region_name.data());
        return;
    }
    const int interval = sent->get_adapterHeartbeatInterval();
    const int retries = sent->get_adapterHeartbeatRetries();
    dprintfx(
        D_SCHEDULER,
        "REGION_MGR_NOTIFY: region %s : adapter_heartbeat_interval is %d, adapter_heartbeat_retries is %d.\n",
        region_name.data(), interval, retries);
    configured->set_adapterHeartbeatInterval(interval);
    configured->set_adapterHeartbeatRetries(retries);
    configured->set_activeRegMgr(sender);
    // The walk needs only region_name, so both region references are dropped before it starts.
    configured.reset();
    sent.reset();

    MachineTable::forEach([&](ResMgrMachine& machine) {
        if (!machine.isCurrent()) {
            return;
        }
        const char* name = machine.name().data();
        string region;
        {
            dprintfx(D_LOCKING, " LOCK: Requested shared lock for resd_machine for machine %s in %s\n", name,
                     fn);
            // The region name is copied under a shared lock and compared after its release, so
            // machines of other regions are never locked exclusively here.
            MachineLock lock(machine, fn, false);
            region = machine.regionName();
            dprintfx(D_LOCKING, " LOCK: Released shared lock for resd_machine for machine %s in %s\n", name,
                     fn);
        }
        if (region != region_name) {
            return;
        }
        dprintfx(D_LOCKING, " LOCK: Requested exclusive lock for resd_machine for machine %s in %s\n", name,
                 fn);
        // The shared lock is already gone at this point: the exclusive one is a new request, not
        // an upgrade of a lock still held. reset_interface_heartbeats requires it.
        MachineLock lock(machine, fn, true);
        machine.changeAdapters([&] { reset_interface_heartbeats(machine); });
        dprintfx(D_LOCKING, " LOCK: Released exclusive lock for resd_machine for machine %s in %s\n\n", name,
                 fn);
    });
}
