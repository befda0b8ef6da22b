/*
 * Finds interfaces whose heartbeats have stopped and carries the result up to their subnets and
 * machines. A pass walks the path's records, collects those that go down, marks them on their
 * machines, refreshes the down subnets and re-evaluates the machines on the change queue before
 * waking its consumer. Marking must come before re-evaluation, because evaluateMachine reads the
 * machine's adapters, not the path's records. The queue lock is held from before the walk, so the
 * entries stay put while they are read.
 */
#include "regmgr/StatusManager.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "regmgr/AdapterStatusPath.h"
#include "regmgr/AdminMail.h"
#include "regmgr/HeartbeatPairing.h"
#include "regmgr/LockOrder.h"
#include "regmgr/RegMgrMachine.h"
#include "regmgr/RegionMachineList.h"
#include "regmgr/RegionSettings.h"
#include "regmgr/StatusChangeQueue.h"
#include "regmgr/SubnetTable.h"

namespace {

constexpr const char* kRunName = "virtual void RegMgrDaemon::StatusManagementTimer::IntervalAction()";

// Marks the machine's interfaces of that address (aggregate members included) with the state.
void mark_interfaces(KzMachine& machine, const string& address, HeartbeatStatus_t state) {
    // Visits the whole list even after a match, so that each interface with this address is
    // marked.
    for_each_interface(machine.adapters(), [&](KzAdapter* a, bool) {
        if (a->interfaceAddress() == address) {
            a->setAdapterHeartbeatStatusValue(state);
        }
        return true;
    });
}

}  // namespace

StatusManager::StatusManager(AdapterStatusPath& path, SubnetTable& subnets, StatusChangeQueue& changes,
                             RegionMachineList& machines, RegionSettings& settings, AdminMail& mail)
    : path_(path),
      subnets_(subnets),
      changes_(changes),
      machines_(machines),
      settings_(settings),
      mail_(mail) {}

void StatusManager::run() {
    dprintfx(D_TRANSACTION, "%s entered\n", kRunName);
    const long long interval_us = 1000000LL * settings_.adapterHeartbeatInterval();
    const int retries = settings_.adapterHeartbeatRetries();
    const bool traced = dprintf_flag_is_set(D_SCHEDULER);
    changes_.hold(kRunName);

    // The interfaces that went down in this pass: (machine, address), marked on their machines below.
    std::vector<std::pair<string, string>> down;
    path_.walk(kRunName, [&](RegMgrAdapter& r) {
        NamedWriteLock held(r.adapterLock(), kRunName, regmgr_lock::kAdapter);
        // An interface already down is not counted or reported again.
        if (r.adapterHeartbeatStatusValue() == HB_DOWN) {
            return;
        }
        // With an interval of 20 s and a last heartbeat at 100 s, the next is due at 120 s with no
        // miss counted and at 140 s with one.
        long long next = r.lastHeartbeatUs + (r.missedHeartbeats + 1) * interval_us;
        long long now = kz_now_us();
        if (traced) {
            dprintfx(D_STEP, "HB: Checking status of %s. last %ld; next  %ld; current %ld\n",
                     r.interfaceAddress().data(), static_cast<long>(r.lastHeartbeat()),
                     static_cast<long>(next / 1000000), static_cast<long>(now / 1000000));
        }
        // A heartbeat due exactly now is not yet overdue.
        if (next >= now) {
            return;
        }
        // With 2 retries, the first overdue pass raises the count to 1 and the second to 2, which
        // takes the interface down below. If the setting was lowered under the current count, the
        // count stays as it is and the next test still succeeds.
        if (retries >= r.missedHeartbeats) {
            ++r.missedHeartbeats;
            if (traced) {
                dprintfx(D_STEP, "HB: %s missed heartbeat; missed %d; max %d\n", r.interfaceAddress().data(),
                         r.missedHeartbeats, retries);
            }
        }
        if (r.missedHeartbeats >= retries) {
            // Needs the old state to move the subnet's counts, so it runs before the record is set
            // to HB_DOWN.
            subnets_.interfaceStatusChangeOnSubnet(r.subnetText(), r.adapterHeartbeatStatusValue(), HB_DOWN);
            r.setAdapterHeartbeatStatusValue(HB_DOWN);
            string machine = r.machine() != nullptr ? r.machine()->name() : string();
            changes_.appendHeld(machine, r.interfaceAddress());
            down.emplace_back(machine, r.interfaceAddress());
        }
    });
    for (const auto& d : down) {
        Ref<RegMgrMachine> machine = RegMgrMachine::find(d.first, kRunName);
        if (!machine) {
            dprintfx(D_ALWAYS, "HB: Machine was not found for hostname %s\n", d.first.data());
            continue;
        }
        MachineLock held(*machine, kRunName);
        mark_interfaces(*machine, d.second, HB_DOWN);
    }
    // Comes before the early return, so the list is refreshed even in a pass with no queued
    // change.
    updateDownSubnetList();

    // A reference to the live queue, which can also hold changes appended since the last take;
    // nothing may append while it is looped over.
    const std::vector<StatusChangeQueue::Change>& queued = changes_.held();
    if (queued.empty()) {
        changes_.release(kRunName);
        dprintfx(D_TRANSACTION, "%s exiting(%d)\n", kRunName, __LINE__);
        return;
    }
    if (traced) {
        for (size_t i = 0; i < queued.size(); ++i) {
            dprintfx(D_STEP, "HB:%s:: Status change queue entry[%d]: machine=%s ipaddr=%s\n", kRunName,
                     static_cast<int>(i), queued[i].first.data(), queued[i].second.data());
        }
    }
    for (const auto& change : queued) {
        evaluateMachine(change.first, change.second);
    }
    // The consumer can wake now, but its take waits for the write lock until release.
    changes_.post();
    path_.dumpAdapterStatusPath();
    subnets_.dumpSubnets();
    machines_.dumpRegionMachineNames();
    changes_.release(kRunName);
    dprintfx(D_TRANSACTION, "%s exiting(%d)\n", kRunName, __LINE__);
}

void StatusManager::evaluateMachine(const string& machine_name, const string& address) {
    if (dprintf_flag_is_set(D_SCHEDULER)) {
        dprintfx(D_STEP, "HB:%s:: Filtering status change queue; machine = %s ipaddr = %s\n", kRunName,
                 machine_name.data(), address.data());
    }
    Ref<RegMgrMachine> machine = RegMgrMachine::find(machine_name, kRunName);
    if (!machine) {
        dprintfx(D_ALWAYS, "HB: Machine was not found for hostname %s\n", machine_name.data());
        return;
    }
    MachineLock held(*machine, kRunName);
    bool live = false;
    for_each_interface(machine->adapters(), [&](KzAdapter* a, bool member) {
        if (!HeartbeatPairing::usable(a->interfaceAddress(), a->interfaceNetmask())) {
            return true;
        }
        if (!member) {
            dprintfx(D_STEP, "HB: checking status of %s\n", a->interfaceAddress().data());
        }
        if (a->adapterHeartbeatStatusValue() != HB_UP) {
            return true;
        }
        dprintfx(D_STEP, "HB: Machine (%s) is HB_UP since Interface(%s) is HB_UP\n", machine_name.data(),
                 a->interfaceName().data());
        live = true;
        // One interface up is enough, so the walk ends here.
        return false;
    });
    // A machine in HB_UNKNOWN with no interface up keeps that state, and one whose state already
    // fits is left alone, so evaluating a machine queued twice changes nothing the second time.
    int state = machine->machineHeartbeatStatusValue();
    if (state == HB_UP && !live) {
        dprintfx(D_STEP, "HB: Setting machine %s to HB_DOWN state\n", machine_name.data());
        machine->setMachineHeartbeatStatusValue(HB_DOWN);
    } else if (state != HB_UP && live) {
        if (dprintf_flag_is_set(D_SCHEDULER)) {
            dprintfx(D_STEP, "HB: Setting machine %s to HB_UP state\n", machine_name.data());
        }
        machine->setMachineHeartbeatStatusValue(HB_UP);
    }
}

void StatusManager::updateDownSubnetList() {
    for (const string& subnet : subnets_.updateDownSubnetList()) {
        mail_.mailToAdminSubnetDown(subnet);
    }
}
