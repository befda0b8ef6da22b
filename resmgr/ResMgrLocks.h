// The resource manager's locks, and the one order in which a thread may hold them:
//
//   1. the configuration lock (the frame's SemaphoreConfig)
//   2. "Update Queues"              MachineTable: job-manager and machine-down changes
//   3. "MachineSync"                the framework's machine table (held for reading while walked)
//   4. a machine's lock             ResMgrMachine: the record of one machine
//   5. "scheduler_registrations"    the registry of scheduler registrations (and, inside it, the advisory
//                                   lock of the file "scheduler_registrations")
//
// and, apart from those:
//   "job_key_set_manager"/"job_keys"   JobKeySetManager: taken alone, never with another of the daemon's
//                                      locks (inside it only the advisory lock of the file "keys");
//   "jobpath", then "steppath.lock"    JobMirror: the job tree before the step tree; a job's lock and then a
//                                      step's lock after the tree locks; none of them with 2 to 5 held.
//
// A thread that holds a lock takes only locks further down its list. Machine lookups by name take
// MachineSync exclusive, so a walker of the machine table (3 held) never looks a machine up. The names are
// the lock traces' (debug flag D_LOCKING).
#pragma once

namespace resmgr_locks {

// The position of each lock of the main order above.
enum Order : int {
    CONFIGURATION = 1,
    UPDATE_QUEUES = 2,
    MACHINE_SYNC = 3,
    MACHINE = 4,
    SCHEDULER_REGISTRATIONS = 5,
};

}  // namespace resmgr_locks
