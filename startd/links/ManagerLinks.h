// ManagerLinks: the execution daemon's links to the managers that can move from machine to machine: the
// machine reports to the central manager's collector and the resource manager (update_collector), the
// region manager of the node's region (init_regional_manager, regmgrChange, with the adapter heartbeat map
// it sends), and the reports to the local master that a manager has been silent too long (cmRecovery,
// regmgrRecovery). The central and resource managers themselves are the frame's (cmChange, resdChange).
//
// Its own state (the region manager's name and machine, the heartbeat map) is guarded by its lock, which
// is taken only for a moment (LockOrder.h rank 7) and never across a queue or a configuration look-up.
#pragma once

#include <functional>
#include <mutex>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "kzrapi/model/KzRegion.h"

class AdapterHeartbeatTimer;
class KzNetProcess;
class Machine;
class StartdMachine;

class ManagerLinks {
public:
    ManagerLinks(KzNetProcess& frame, AdapterHeartbeatTimer& heartbeat_timer,
                 std::function<StartdMachine*()> local_machine);
    ~ManagerLinks();
    ManagerLinks(const ManagerLinks&) = delete;
    ManagerLinks& operator=(const ManagerLinks&) = delete;

    // The machine reports: the memory and configuration evaluations of the machine, then one report to
    // the collector and one to the resource manager. A report that could not be encoded is not sent.
    void update_collector(StartdMachine* machine);
    // The adapter reports (120): one to the manager of that kind (KIND_CENTRAL_MANAGER,
    // KIND_RESOURCE_MANAGER, KIND_REGION_MANAGER) on its queue; sendAllAdapters sends to the collector and
    // the resource manager, and to the region manager when the machine belongs to a region. A report that
    // could not be encoded is not sent.
    void sendAdapters(StartdMachine* machine, int kind);
    void sendAllAdapters(StartdMachine* machine);

    // The manager named has not answered for seconds: beyond the threshold (the frame's cm_timeout or
    // regmgr_timeout) the local master is told (66, 197). Answers seconds when the threshold is not passed,
    // else what the master's queue answered (1 queued, 0 not), 0 without a machine of this host.
    long cmRecovery(const string& name, int seconds);
    long regmgrRecovery(const string& name, int seconds);

    // Sets the region manager up from the configuration: the first of the region's REGION_MGR_LIST, its
    // machine, the region manager queue pointed at it, and a new empty heartbeat map.
    void init_regional_manager();
    // The region manager is now on name: the old one is asked to stop watching this node (201), the
    // region's active manager and the queue follow.
    void regmgrChange(const string& name);

    string regionManagerName() const;
    // The region manager's machine (no reference for the caller; the machine table keeps it); null when
    // unknown.
    Machine* regionManagerMachine() const;
    // The heartbeat map, with a reference for the caller; null when none.
    KzAdapterHeartbeat* heartbeatMap();
    // A new heartbeat map from the region manager takes the place of the one held, here and in the
    // heartbeat timer.
    void replaceHeartbeatMap(KzAdapterHeartbeat* map) { setHeartbeatMap(map); }
    // The adapter heartbeat timer runs every interval seconds from now on (0 or less: stopped), with a
    // first round at once.
    void restartAdapterHeartbeat(int seconds);
    // The region of this host's machine with its manager list, held; empty when it names no region.
    Ref<KzRegion> myRegion();

private:
    long recovery(const string& name, int seconds, int threshold, int code);
    void setHeartbeatMap(KzAdapterHeartbeat* map);
    // Makes name the region manager and its machine of the machine table (kept with a reference, its
    // protocol version raised to the current one when it is older than 210) the region manager's
    // machine; the machine, or null when the table has none.
    Machine* keepRegionManager(const string& name);

    KzNetProcess& frame_;
    AdapterHeartbeatTimer& heartbeat_timer_;
    std::function<StartdMachine*()> local_machine_;
    mutable std::mutex m_;
    string regmgr_name_;
    Ref<Machine> regmgr_machine_;
    Ref<KzAdapterHeartbeat> heartbeat_;
};
