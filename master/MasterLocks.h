// The master's locks, and the one order in which a thread may hold them:
//
//   1. the configuration lock (the frame's SemaphoreConfig)
//   2. "shutting_down_lock"      MasterShutdown: the shutdown flag and the exit code
//   3. "daemon_list_lock"        DaemonTable: the six daemon slots
//   4. a daemon's state lock      DaemonProcess: its pid use, keep-running flag and restart count
//   5. a daemon's reference lock  DaemonProcess: its reference count
//
// A thread that holds a lock takes only locks further down the list. Nobody waits for a daemon's exit, for
// a thread or for a child process while holding 2, 3 or 4: the waits come after the locks are released.
// The names are the lock traces' (debug flag D_LOCKING).
#pragma once

namespace master_locks {

constexpr const char* kShuttingDown = "shutting_down_lock";
constexpr const char* kDaemonList = "daemon_list_lock";

// The position of each lock in the order above (for the assertions of the components).
enum Order : int {
    CONFIGURATION = 1,
    SHUTTING_DOWN = 2,
    DAEMON_LIST = 3,
    DAEMON_STATE = 4,
    DAEMON_REFERENCE = 5,
};

}  // namespace master_locks
