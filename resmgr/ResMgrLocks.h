// The resource manager's locks, and the orders in which a thread may hold them (declared below as
// kResMgrLockOrder and kResMgrMirrorLockOrder, checked in debug and sanitizer builds). The names are the
// lock classes', and the lock traces' (debug flag D_LOCKING).
//
// The machine table and the registrations:
//   1. "Configuration"             the frame's SemaphoreConfig (shared by every inbound transaction)
//   2. "Update Queues"             MachineTable: job-manager and machine-down changes
//   3. "MachineSync"               the framework's machine table (held for reading while walked)
//   4. "ResMgrMachine"             a machine's lock: the record of one machine
//   5. "scheduler_registrations"   the registry of scheduler registrations (and, inside it, the advisory
//                                  lock of the file "scheduler_registrations")
// Machine lookups by name take MachineSync exclusive, so a walker of the machine table (3 held) never looks
// a machine up; a machine whose job-manager state must change lets its lock go, takes 2 and then its lock
// again.
//
// The job and step mirror (JobMirror), after the configuration lock: a job's lock ("Job"), then a step's
// ("Step"), then the trees' locks "jobpath" and "steppath", each a leaf held for one lookup or change and
// never together with the other; a tree lock is never held while a job's or a step's lock is waited for.
//
// "job_key_set_manager" (JobKeySetManager) is taken after the configuration lock alone, never with another
// of the daemon's locks (inside it only the advisory lock of the file "keys").
//
// A thread that holds a lock takes only locks further down its list.
#pragma once

#include "kzrapi/thread/LockOrder.h"

inline const LockOrder kResMgrLockOrder(
    "the resource manager",
    {{"Configuration"}, {"Update Queues"}, {"MachineSync"}, {"ResMgrMachine"}, {"scheduler_registrations"}});
inline const LockOrder kResMgrMirrorLockOrder(
    "the resource manager", {{"Configuration"}, {"Job"}, {"Step"}, {"jobpath", "steppath"}});
inline const LockOrder kResMgrKeysLockOrder("the resource manager",
                                            {{"Configuration"}, {"job_key_set_manager"}});
