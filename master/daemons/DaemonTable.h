// DaemonTable: the master's six daemon slots (DaemonProcess::Index), guarded by "daemon_list_lock", and the
// passes over them: which daemons run here (runnableDaemons), the start-up check of those daemons
// (validateRunnableDaemons), bringing the slots in line with the configuration (startStopReconfig), stopping
// all of them (terminateDaemons) and the restart-count decay.
//
// A slot is empty or holds the one DaemonProcess of that daemon, on which the table holds a reference.
// Passes that only read the slots take the lock shared, passes that change them exclusively; nobody waits
// for a daemon's exit while holding it (MasterLocks.h).
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/lib/SimpleVector.h"
#include "kzrapi/lib/UiList.h"
#include "master/daemons/DaemonProcess.h"

class DaemonTable {
public:
    explicit DaemonTable(DaemonHost& host);
    // Releases the table's reference of every daemon still in a slot.
    ~DaemonTable();
    DaemonTable(const DaemonTable&) = delete;
    DaemonTable& operator=(const DaemonTable&) = delete;

    // The run list: one entry per index, non-zero when that daemon is to run on this node, from the
    // configuration in force.
    static void runnableDaemons(SimpleVector<int>& runs);
    // The results of several validations taken together: the first failure counts; success (1) only when
    // all succeeded.
    static int combine(int result, int next);

    // runnableDaemons, and validate each daemon that is to run (nothing is started): 1, or the first failure.
    int validateRunnableDaemons(SimpleVector<int>& runs);
    // One pass over the slots under the lock: starts the missing daemons, stops the unwanted ones (moved to
    // stopped, for the caller to wait for after the lock) and tells the others to reconfigure. 1 when every
    // daemon involved validated, else the first failure (-1).
    int startStopReconfig(SimpleVector<int>& runs, UiList<DaemonProcess>& stopped);
    // The one daemon of a slot: startOne fills an empty slot with a daemon that validates and starts it, or
    // tells the daemon in the slot to reconfigure when it still validates (the validation's result);
    // stopOne stops the daemon of the slot and empties it, then waits for its end (nothing when empty).
    int startOne(int index);
    void stopOne(int index);
    // Stops every daemon and empties the table, then waits for each in slot order and drops it.
    void terminateDaemons();
    // One restart less for every daemon in the table.
    void decrementRestartCounts();
    // Waits for each daemon of the list (its exit event) and drops the reference the table held.
    static void waitAndRelease(UiList<DaemonProcess>& stopped, const char* fn);

    // The daemon in a slot with a reference for the caller (empty when none).
    Ref<DaemonProcess> daemon(int index);
    // The pid of the daemon's child, -1 when the slot is empty or no child runs.
    int pid(int index);

private:
    DaemonHost& host_;
    Semaphore lock_{1, 0, 0};
    SimpleVector<DaemonProcess*> slots_{DaemonProcess::SLOTS, 1};
};
