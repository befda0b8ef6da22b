// The locks of the region manager and the one order in which they are taken, declared to the framework's
// lock-order check as kRegMgrLockOrder (checked in debug and sanitizer builds: a lock taken out of order
// aborts naming both classes).
//
// A thread that holds a lock of this list takes only locks that stand below it; it may skip ranks. The
// ranks, outermost first (the lock class in brackets):
//
//   1. the configuration lock (SemaphoreConfig) [Configuration]: SIGHUP's reconfiguration and the resource
//      manager notice hold it for writing; running transactions hold it shared;
//   2. [Status Change Queue Lock]: held by a status management run for the whole run;
//   3. an execution node's machine lock [RegMgrMachine]: the adapter-list intake, the removal of a node,
//      AdapterStatus, and one machine at a time by the heartbeat reception and the status run;
//   4. the region manager's own machine lock, taken after the node's by the intake (its adapters are the
//      other ends of the heartbeat pairs). It is a RegMgrMachine too: the check does not tell it from a
//      node's, so this rank is kept by the code alone;
//   5. [Adapter Status Path], the index of the monitored interfaces;
//   6. one interface's lock [RegMgrAdapter]; never two at once;
//   7. the subnet lock [subnetLock], which guards the subnet counters: counting an interface in or out
//      happens with the index lock held, so that the counters always match the interfaces the index holds;
//   8. the region machine list lock [RegionMachineList].
//
// Two locks are never held with another: the [Heartbeat Status Queue] lock of the heartbeat reception and
// the [Check Down Region Manager] lock of the own-interface check. They are declared last, so that no lock
// is waited for while one of them is held.
//
// The status management run used to take a machine's lock while it held the index and an interface lock
// (5, 6 before 3), against the intake's 3, 4 before 5: it now notes the machines of the interfaces that
// went down and marks them after it has released the index. No mail is sent and no process is started
// while a lock of ranks 3 to 8 is held.
#pragma once

#include "kzrapi/thread/LockOrder.h"

namespace regmgr_lock {

// The lock classes, which are also the names the lock traces give the locks.
constexpr const char* kConfiguration = "Configuration";
constexpr const char* kStatusChangeQueue = "Status Change Queue Lock";
constexpr const char* kMachine = "RegMgrMachine";
constexpr const char* kAdapterStatusPath = "Adapter Status Path";
constexpr const char* kAdapter = "RegMgrAdapter";
constexpr const char* kSubnets = "subnetLock";
constexpr const char* kRegionMachineList = "RegionMachineList";
constexpr const char* kHeartbeatStatusQueue = "Heartbeat Status Queue";
constexpr const char* kCheckDownRegionManager = "Check Down Region Manager";

}  // namespace regmgr_lock

inline const LockOrder kRegMgrLockOrder("the region manager", {{regmgr_lock::kConfiguration},
                                                               {regmgr_lock::kStatusChangeQueue},
                                                               {regmgr_lock::kMachine},
                                                               {regmgr_lock::kAdapterStatusPath},
                                                               {regmgr_lock::kAdapter},
                                                               {regmgr_lock::kSubnets},
                                                               {regmgr_lock::kRegionMachineList},
                                                               {regmgr_lock::kHeartbeatStatusQueue,
                                                                regmgr_lock::kCheckDownRegionManager}});
