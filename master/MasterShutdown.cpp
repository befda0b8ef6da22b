/*
 * Tests and sets the shutdown flag under one exclusive lock, so that of two threads racing to end
 * the master the later one finds it set and gets false, while Hold keeps the read lock from its
 * constructor to its destructor.
 */
#include "master/MasterShutdown.h"

#include "master/MasterLocks.h"

bool MasterShutdown::begin(int code) {
    NamedWriteLock l(lock_, "bool MasterShutdown::begin(int)", master_locks::kShuttingDown);
    if (shutting_down_) {
        return false;
    }
    shutting_down_ = 1;
    exit_code_ = code;
    return true;
}

bool MasterShutdown::beginRestart() {
    NamedWriteLock l(lock_, "bool MasterShutdown::beginRestart()", master_locks::kShuttingDown);
    if (shutting_down_) {
        return false;
    }
    shutting_down_ = 1;
    return true;
}

void MasterShutdown::cancelRestart() {
    NamedWriteLock l(lock_, "void MasterShutdown::cancelRestart()", master_locks::kShuttingDown);
    shutting_down_ = 0;
}

bool MasterShutdown::shuttingDown() {
    NamedReadLock l(lock_, "bool MasterShutdown::shuttingDown()", master_locks::kShuttingDown);
    return shutting_down_ != 0;
}

int MasterShutdown::exitCode() {
    NamedReadLock l(lock_, "int MasterShutdown::exitCode()", master_locks::kShuttingDown);
    return exit_code_;
}

MasterShutdown::Hold::Hold(MasterShutdown& s, const char* fn) : s_(s), fn_(fn) {
    s_.lock_.lock_read(fn_, master_locks::kShuttingDown);
    // Copied once under the lock: no writer can change the flag before the destructor releases it,
    // so the copy holds for the whole scope.
    shutting_down_ = s_.shutting_down_ != 0;
}

MasterShutdown::Hold::~Hold() {
    s_.lock_.release(fn_, master_locks::kShuttingDown);
}
