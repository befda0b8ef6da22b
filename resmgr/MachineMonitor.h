// MachineMonitor: the resource manager's periodic check for machines whose daemons stopped reporting. Once
// per machine update interval (MonitorMachines, an interval timer) it looks at every current machine whose
// execution daemon or job manager was known: one whose last report is more than one interval old, in whole
// seconds from its time stamp to the pass's start, is declared down (ResMgrMachine::machine_down, with the
// MachineDown and JobMgrDown events). A machine that never reported is never declared down; one whose time
// stamp is still 0 is kept on the down-candidate list until its execution daemon reports.
//
// A machine that is a live region manager (RESD_REGMGR_UP) keeps the active region manager of the region
// it announced itself for (its own region before any notice) set to its name while its reports
// (RegionMgrInfo) are less than one interval old; once they are older the bit is cleared and the region's
// manager becomes "None", after which every interface with an address of every machine of such a region is
// marked HB_REGION_DOWN and each of those machines is announced to the registered schedulers
// (KZR_MACHINE_UPDATE_ADAPTER_EVENT).
//
// The scan holds Machine::MachineSync (read) and one machine's read lock at a time; every change happens
// under the update-queues lock, the down decision under the machine's write lock after testing the
// condition again (a machine that reported in the meantime stays up). The candidate list is touched only
// here, under the update-queues lock; it holds no references.
#pragma once

#include "kzrapi/thread/IntervalTimer.h"
#include "kzrapi/lib/UiList.h"
#include "kzrapi/base/kzstring.h"

class KzNetProcess;
class MachineTable;
class ResMgrMachine;
class rmdSchedulerRegistrationManager;

class MachineMonitor;

// The timer: each action runs the process's orphan check, then one pass with the interval in seconds.
class MonitorMachines : public IntervalTimer {
public:
    explicit MonitorMachines(MachineMonitor& monitor)
        : IntervalTimer(0, "MonitorMachines"), monitor_(monitor) {}
    ~MonitorMachines() override { stop(); }
    void IntervalAction() override;

private:
    MachineMonitor& monitor_;
};

class MachineMonitor {
public:
    MachineMonitor(MachineTable& machines, rmdSchedulerRegistrationManager& registry, KzNetProcess* process);
    MachineMonitor(const MachineMonitor&) = delete;
    MachineMonitor& operator=(const MachineMonitor&) = delete;

    // The machine update interval in seconds (0 stops the monitor).
    void interval(int seconds) { timer_.update_interval(seconds * 1000); }
    int interval() const { return timer_.interval() / 1000; }
    MonitorMachines& timer() { return timer_; }

    // One pass; update is the interval in seconds.
    void monitor_machines(int update);
    // The timer's action.
    void tick();

    int candidateCount() const { return candidates_.count(); }

private:
    // Sets the active region manager of the configured region (logged when the configuration has none).
    void set_active_manager(const string& region, const string& active);
    // Every interface with an address of every current machine of a region without a region manager
    // ("None") becomes HB_REGION_DOWN; each such machine gets a KZR_MACHINE_UPDATE_ADAPTER_EVENT.
    void mark_regions_down();

    MachineTable& machines_;
    rmdSchedulerRegistrationManager& registry_;
    KzNetProcess* process_;
    UiList<ResMgrMachine> candidates_;
    MonitorMachines timer_{*this};
};
