#include "resmgr/MachineMonitor.h"

#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/KzNetProcess.h"
#include "resmgr/MachineTable.h"

void MonitorMachines::IntervalAction() {
    monitor_.tick();
}

MachineMonitor::MachineMonitor(MachineTable& machines, rmdSchedulerRegistrationManager& registry,
                               KzNetProcess* process)
    : machines_(machines), registry_(registry), process_(process) {}

void MachineMonitor::tick() {
    if (process_ != nullptr) {
        process_->check_orphan();
    }
    monitor_machines(timer_.interval() / 1000);
}

void MachineMonitor::monitor_machines(int update) {
    static const char* fn = "void ResMgrDaemon::monitor_machines(int)";
    dprintfx(D_SCHEDULER, "Entering Monitor Machines interval - %d secs \n", update);
    const long long now = kz_time();
    auto known = [](const ResMgrMachine& m) {
        return m.flag(ResMgrMachine::RESD_CONNECTED) || m.flag(ResMgrMachine::RESD_STARTD_UP);
    };
    std::vector<Ref<ResMgrMachine>> stale = MachineTable::collect([&](ResMgrMachine& m) {
        if (!m.isCurrent()) {
            return false;
        }
        MachineLock lock(m, fn, false);
        if (!known(m)) {
            return false;
        }
        long long age = now - m.time_stamp;
        dprintfx(D_SCHEDULER, "DEBUG resd_machine %s current time - time_stamp %d, update %d \n",
                 m.name().data(), static_cast<int>(age), update);
        return age > update;
    });
    // Region managers join the pass with the region manager's reports to this daemon.
    if (stale.empty() && candidates_.count() == 0) {
        return;
    }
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
    // Candidates whose execution daemon has reported leave the list; the new ones join it once.
    UiLink<ResMgrMachine>* cursor = nullptr;
    for (ResMgrMachine* m = candidates_.next(cursor); m != nullptr;) {
        bool up;
        {
            MachineLock lock(*m, fn, true);
            up = m->flag(ResMgrMachine::RESD_STARTD_UP);
        }
        if (up) {
            candidates_.delete_next(cursor);
            m = candidates_.next(cursor);
        } else {
            m = candidates_.next(cursor);
        }
    }
    for (ResMgrMachine* m : fresh_candidates) {
        bool listed = false;
        UiLink<ResMgrMachine>* c = nullptr;
        for (ResMgrMachine* e = candidates_.next(c); e != nullptr; e = candidates_.next(c)) {
            listed = listed || e == m;
        }
        if (!listed) {
            candidates_.insert_last(m);
            dprintfx(D_ALWAYS, "resd_machine %s is to be added to machine_down_list, found %d\n",
                     m->name().data(), 0);
        }
    }
}
