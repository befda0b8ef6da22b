/*
 * Runs each timed pass in two stages: a scan under read locks that only sorts machines into lists,
 * then, under the update-queues lock, the changes those lists call for. tick() starts the pass and
 * hands it the timer's interval, which doubles as the age limit for reports. In the second stage
 * stale machines are handled first, then the regions' active managers are set, then the candidate
 * list is brought up to date; mark_regions_down() comes last because it acts on the manager names
 * just set. References gathered in the scan keep the machines alive between the stages.
 */
#include "resmgr/MachineMonitor.h"

#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzRegion.h"
#include "kzrapi/model/RmEvent.h"
#include "resmgr/MachineTable.h"
#include "resmgr/RegionManagers.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"

void MonitorMachines::IntervalAction() {
    monitor_.tick();
}

MachineMonitor::MachineMonitor(MachineTable& machines, rmdSchedulerRegistrationManager& registry,
                               KzNetProcess* process)
    : machines_(machines), registry_(registry), process_(process) {}

void MachineMonitor::tick() {
    // The process pointer may be null; the orphan check is then left out and the pass still runs.
    if (process_ != nullptr) {
        process_->check_orphan();
    }
    // The timer counts in milliseconds and the pass in seconds, so 300000 becomes 300.
    monitor_machines(timer_.interval() / 1000);
}

void MachineMonitor::monitor_machines(int update) {
    static const char* fn = "void ResMgrDaemon::monitor_machines(int)";
    dprintfx(D_SCHEDULER, "Entering Monitor Machines interval - %d secs \n", update);
    // One clock reading serves the whole pass, so all machines are measured against the same
    // moment however long the locks take.
    const long long now = kz_time();
    auto known = [](const ResMgrMachine& m) {
        return m.flag(ResMgrMachine::RESD_CONNECTED) || m.flag(ResMgrMachine::RESD_STARTD_UP);
    };
    // Without configured regions both manager lists stay empty, and the region steps further down
    // do nothing.
    const bool regions = !region_managers::configured_regions().empty();
    std::vector<Ref<ResMgrMachine>> stale;
    std::vector<Ref<ResMgrMachine>> stopped_managers;
    std::vector<Ref<ResMgrMachine>> live_managers;
    MachineTable::forEach([&](ResMgrMachine& m) {
        if (!m.isCurrent()) {
            return;
        }
        MachineLock lock(m, fn, false);
        if (known(m)) {
            long long age = now - m.time_stamp;
            dprintfx(D_SCHEDULER, "DEBUG resd_machine %s current time - time_stamp %d, update %d \n",
                     m.name().data(), static_cast<int>(age), update);
            // The comparison is strict: with update 300 and now 10000, a stamp of 9700 gives age
            // 300 and is left alone, while 9699 gives 301 and is listed.
            if (age > update) {
                stale.emplace_back(&m, fn);
            }
        }
        if (regions && m.flag(ResMgrMachine::RESD_REGMGR_UP)) {
            long long age = now - m.regmgr_time_stamp;
            dprintfx(D_SCHEDULER, "DEBUG regmgr_machine %s current time - time_stamp %d, update %d \n",
                     m.name().data(), static_cast<int>(age), update);
            (age > update ? stopped_managers : live_managers).emplace_back(&m, fn);
        }
    });
    // A quiet pass ends here without taking the update-queues lock. A non-empty candidate list
    // keeps it going, since candidates that have reported must still be removed.
    if (stale.empty() && candidates_.count() == 0 && stopped_managers.empty() && live_managers.empty()) {
        return;
    }
    // Held to the end of the function, so it also covers mark_regions_down() and the events raised
    // there.
    UpdateQueuesLock queues(machines_.updateQueues(), "monitor_machines");
    std::vector<ResMgrMachine*> fresh_candidates;
    for (Ref<ResMgrMachine>& m : stale) {
        dprintfx(D_LOCKING,
                 " LOCK: Requested lock for resd_machine for machine %s in ResMgrDaemon::monitor_machines\n",
                 m->name().data());
        MachineLock lock(*m, fn, true);
        dprintfx(D_LOCKING,
                 " LOCK: Acquired lock for resd_machine for machine %s in ResMgrDaemon::monitor_machines\n",
                 m->name().data());
        // The stamp is read afresh but compared with the old now. A machine that reported at 10002
        // after a pass begun at 10000 gives -2 and stays up.
        if (known(*m) && now - m->time_stamp > update) {
            dprintfx(D_ALWAYS, "resd_machine %s down\n", m->name().data());
            m->machine_down(registry_);
        } else if (m->time_stamp == 0) {
            fresh_candidates.push_back(m.get());
            dprintfx(
                D_ALWAYS,
                "resd_machine %s added to machine-down-candidate list because there is nostartd update\n",
                m->name().data());
        }
        dprintfx(D_LOCKING,
                 " LOCK: Released lock for resd_machine for machine %s in ResMgrDaemon::monitor_machines\n",
                 m->name().data());
    }
    // A region manager whose reports stopped leaves its region without one; one whose reports arrive is
    // its region's active region manager (after the stopped ones, so that a live one replaces "None").
    for (Ref<ResMgrMachine>& m : stopped_managers) {
        string region;
        {
            // The inner block ends the machine lock once the region name is copied, so the region
            // is looked up and changed without holding it.
            MachineLock lock(*m, fn, true);
            m->clear_flag(ResMgrMachine::RESD_REGMGR_UP);
            region = m->regmgr_region();
        }
        set_active_manager(region, "None");
    }
    for (Ref<ResMgrMachine>& m : live_managers) {
        string region;
        {
            MachineLock lock(*m, fn, false);
            m->set_flag(ResMgrMachine::RESD_REGMGR_UP);
            region = m->regmgr_region();
        }
        // This is repeated in each pass for each live manager. If two of them name the same
        // region, the later one in name order remains its active manager.
        set_active_manager(region, m->name());
    }
    // Candidates whose execution daemon has reported leave the list; the new ones join it once.
    UiLink<ResMgrMachine>* cursor = nullptr;
    // The loop header has no step because both branches below advance the cursor themselves.
    for (ResMgrMachine* m = candidates_.next(cursor); m != nullptr;) {
        bool up;
        {
            MachineLock lock(*m, fn, true);
            up = m->flag(ResMgrMachine::RESD_STARTD_UP);
        }
        if (up) {
            // The entry is unlinked through the cursor, which stays usable for fetching the
            // following one; m must not be taken as listed after this.
            candidates_.delete_next(cursor);
            m = candidates_.next(cursor);
        } else {
            m = candidates_.next(cursor);
        }
    }
    for (ResMgrMachine* m : fresh_candidates) {
        bool listed = false;
        UiLink<ResMgrMachine>* c = nullptr;
        // A linear search for the same object, not the same name, keeps a machine listed in an
        // earlier pass from being entered twice.
        for (ResMgrMachine* e = candidates_.next(c); e != nullptr; e = candidates_.next(c)) {
            listed = listed || e == m;
        }
        if (!listed) {
            candidates_.insert_last(m);
            dprintfx(D_ALWAYS, "resd_machine %s is to be added to machine_down_list, found %d\n",
                     m->name().data(), 0);
        }
    }
    // Done only when a manager stopped in this pass. If a live manager took over the same region
    // above, the region no longer reads "None" and its machines are left alone.
    if (!stopped_managers.empty()) {
        mark_regions_down();
    }
}

// A region the configuration does not have is logged and changes nothing; the pass goes on with
// the next manager.
void MachineMonitor::set_active_manager(const string& region_name, const string& active) {
    static const char* fn = "void ResMgrDaemon::monitor_machines(int)";
    Ref<KzRegion> region = region_managers::configured_region(region_name);
    if (!region) {
        dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", fn, region_name.data());
        return;
    }
    region->set_activeRegMgr(active);
}

// Works from each region's current manager name, not from the list of stopped managers, so regions
// left at "None" by earlier passes are covered again. The caller holds the update-queues lock.
void MachineMonitor::mark_regions_down() {
    static const char* fn = "void ResMgrDaemon::monitor_machines(int)";
    std::vector<Ref<ResMgrMachine>> updated;
    MachineTable::forEach([&](ResMgrMachine& m) {
        if (!m.isCurrent()) {
            return;
        }
        const char* name = m.name().data();
        string region_name;
        {
            dprintfx(D_LOCKING,
                     " LOCK: Requested shared lock for resd_machine for machine %s in "
                     "ResMgrDaemon::monitor_machines\n",
                     name);
            // The shared lock must end with this block: the exclusive lock on the same machine is
            // requested further down, and a thread still holding the shared one would wait for
            // itself.
            MachineLock lock(m, fn, false);
            region_name = m.regionName();
            dprintfx(D_LOCKING,
                     " LOCK: Released shared lock for resd_machine for machine %s in "
                     "ResMgrDaemon::monitor_machines\n\n",
                     name);
        }
        if (region_name.empty()) {
            return;
        }
        Ref<KzRegion> region = region_managers::configured_region(region_name);
        if (!region) {
            dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", fn,
                     region_name.data());
            return;
        }
        string active;
        region->get_activeRegMgr(active);
        // Only the exact text "None" counts as having no manager; an empty name also leaves the
        // machine untouched.
        if (active != "None") {
            return;
        }
        dprintfx(D_LOCKING,
                 " LOCK: Requested exclusive lock for resd_machine for machine %s in "
                 "ResMgrDaemon::monitor_machines\n",
                 name);
        MachineLock lock(m, fn, true);
        dprintfx(D_LOCKING,
                 " LOCK: Capture the exclusive lock for resd_machine for machine %s in "
                 "ResMgrDaemon::monitor_machines\n",
                 name);
        m.changeAdapters([&] {
            for_each_interface(m.adapters(), [](KzAdapter* a, bool) {
                // Interfaces without an address or already marked are passed over, so a connection
                // status is evaluated again only where the heartbeat value changes.
                if (!a->interfaceAddress().empty() && a->adapterHeartbeatStatusValue() != HB_REGION_DOWN) {
                    a->setAdapterHeartbeatStatusValue(HB_REGION_DOWN);
                    a->evaluateAdapterConnectionStatus();
                }
                return true;
            });
        });
        // Evaluated after the adapters and under the same exclusive lock, so that readers do not
        // see the new adapter states with the old machine status.
        m.evaluateMachineStatus();
        dprintfx(D_LOCKING,
                 " LOCK: Released exclusive lock for resd_machine for machine %s in "
                 "ResMgrDaemon::monitor_machines\n\n",
                 name);
        // Added even when no interface changed, so each current machine of such a region is
        // announced.
        updated.emplace_back(&m, fn);
    });
    // The events wait until the walk is over, when neither the machine table's lock nor a
    // machine's lock is held by this function.
    for (Ref<ResMgrMachine>& m : updated) {
        dprintfx(D_SCHEDULER,
                 "Send KZR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                 m->name().data());
        auto* event = new MachineUpdateAdapterRmEvent();
        event->router().addHost(m.get());
        registry_.raise(event, fn);
    }
}
