// The locks of the execution daemon, in the one order in which a thread may take them: a thread that
// holds a lock takes only locks further down this list, never one above it.
//
//   1. the configuration lock (the frame's SemaphoreConfig): held shared by every inbound transaction,
//      for writing by reconfiguration, the manager notices and the end of the shutdown;
//   2. "shutdown_lock" (ShutdownControl): for writing by the shutdown and by the timer set-up, shared by
//      the starter count-down;
//   3. the starter table's lock ("StarterTable"), then its "shutdown_count_lock";
//   4. a machine group instance's lock, given up before 5 is taken (the machine report);
//   5. the StartdMachine lock ("Machine"): for writing by every evaluation and by the report's encoding;
//   6. the machine's managed-resource lock (its adapters), inside the machine lock while they are written;
//   7. locks held only for a moment and never while another is taken: "count_lock", a region's lock, a
//      machine's "protocol lock", the queues' own locks.
//
// The framework's global control lock comes after all of these: nothing blocks on one of them while
// holding it (the framework's waits give it up).
#pragma once

enum class StartdLock : int {
    Configuration = 1,
    Shutdown = 2,
    StarterTable = 3,
    ShutdownCount = 4,
    MachineGroupInstance = 5,
    Machine = 6,
    MachineManaged = 7,
    Leaf = 8,
};
