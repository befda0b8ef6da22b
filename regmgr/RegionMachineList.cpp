/*
 * Keeps a lock-guarded list of machine names in which changes take the write lock and reads the
 * read lock. Each operation holds the lock for its whole search and update.
 */
#include "regmgr/RegionMachineList.h"

#include "kzrapi/base/dprintf.h"
#include "regmgr/LockOrder.h"

RegionMachineList::RegionMachineList()
    : lock_(LockClass::named(regmgr_lock::kRegionMachineList)), names_(0, 5) {}

void RegionMachineList::addRegionMachine(const string& name) {
    NamedWriteLock held(lock_, "void RegMgrDaemon::addRegionMachine(String)", "addRegionMachine");
    // The search and the insert share one write lock, so two threads adding the same name cannot
    // both insert it.
    if (names_.find(name) == 0) {
        names_.insert(name);
    }
}

int RegionMachineList::removeRegionMachine(const string& name) {
    NamedWriteLock held(lock_, "int RegMgrDaemon::removeRegionMachine(String)", "removeRegionMachine");
    for (int i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) {
            names_.remove(i);
            // Stopping at the first match is enough because names are unique, and the shifted
            // indexes are not used again.
            return 1;
        }
    }
    return 0;
}

void RegionMachineList::dumpRegionMachineNames() {
    if (!dprintf_flag_is_set(D_STEP)) {
        return;
    }
    dprintfx(D_STEP, "HB:dump: >>>>> Region machines >>>>>\n");
    {
        NamedReadLock held(lock_, "void RegMgrDaemon::dumpRegionMachineNames()", "dumpRegionMachineNames");
        for (int i = 0; i < names_.size(); ++i) {
            dprintfx(D_STEP, "HB:dump: machine[%d]=%s\n", i, names_[i].data());
        }
    }
    dprintfx(D_STEP, "HB:dump: <<<<< Region Machines <<<<<\n");
}

// Returns a copy so that callers can walk the names without holding the lock.
std::vector<string> RegionMachineList::names() {
    NamedReadLock held(lock_, "std::vector<string> RegionMachineList::names()", "names");
    std::vector<string> out;
    for (int i = 0; i < names_.size(); ++i) {
        out.push_back(names_[i]);
    }
    return out;
}
