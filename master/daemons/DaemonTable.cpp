/*
 * Decides which daemons belong on this node and keeps the slot table in step with that decision.
 * runnableDaemons turns the configuration into a run list, which validateRunnableDaemons checks
 * and startStopReconfig acts on under lock_. A daemon taken out of its slot carries the table's
 * reference along in a list, and waitAndRelease gives that reference back once the daemon has
 * ended. Whoever calls startStopReconfig therefore has to wait for and release what it finds in
 * the list.
 */
#include "master/daemons/DaemonTable.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Machine.h"
#include "master/MasterLocks.h"

namespace {

// The first name of a list keyword of the stanza, empty when none.
string first_of(const KzStanza* v, KzKw kw) {
    Vector<string> list;
    // The null test comes first, so a caller can pass the result of a stanza lookup straight in,
    // as the region step of runnableDaemons does.
    if (v == nullptr || v->get_list(kw, list) <= 0 || list.size() == 0) {
        return string();
    }
    return list[0];
}

const char* truth(int value) {
    return value == 1 ? "true" : "false";
}

}  // namespace

DaemonTable::DaemonTable(DaemonHost& host) : host_(host) {
    for (int i = 0; i < DaemonProcess::SLOTS; ++i) {
        slots_[i] = nullptr;
    }
}

// Nothing is terminated or waited for here. After terminateDaemons the slots are already null and
// the loop finds nothing to release.
DaemonTable::~DaemonTable() {
    static const char* fn = "DaemonTable::~DaemonTable()";
    NamedWriteLock l(lock_, fn, master_locks::kDaemonList);
    for (int i = 0; i < DaemonProcess::SLOTS; ++i) {
        if (DaemonProcess* d = slots_[i]) {
            slots_[i] = nullptr;
            // The name is copied before rel_ref, which may drop the last reference and the object
            // with it; the trace below still needs the text.
            string name = d->name();
            int n = d->rel_ref(fn);
            dprintfx(D_LOCKING, "%s : %s reference count decremented to %d\n", fn, name.data(), n);
        }
    }
}

void DaemonTable::runnableDaemons(SimpleVector<int>& runs) {
    static const char* fn = "static void DaemonTable::runnableDaemons(SimpleVector<int>&)";
    for (int i = 0; i < DaemonProcess::SLOTS; ++i) {
        runs[i] = 0;
    }
    const string me = KzConfig::local_host_name();
    const KzStanza* v = KzConfig::local_values();
    // Without a local stanza the list stays all zero, which startStopReconfig takes as an order to
    // stop whatever is in the slots.
    if (v == nullptr) {
        return;
    }
    // Only the first host of the list gets the daemon at this point: with the list "a b", host a
    // gets 1 and host b keeps 0.
    string cm = first_of(v, KW_CENTRAL_MANAGER_LIST);
    if (!cm.empty() && Machine::nameCompare(cm.data(), me.data()) == 0) {
        runs[DaemonProcess::CM] = 1;
        dprintfx(D_SCHEDULER, "%s - CM_runs_here = true\n", fn);
    }
    string resd = first_of(v, KW_RESOURCE_MGR_LIST);
    if (!resd.empty() && Machine::nameCompare(resd.data(), me.data()) == 0) {
        runs[DaemonProcess::RESMGR] = 1;
        dprintfx(D_SCHEDULER, "%s - RESD_runs_here = true\n", fn);
    }
    // The stanza's integer goes into the list as it is, unlike the manager entries, which are set
    // to 1 on a name match.
    runs[DaemonProcess::STARTD] = v->get_int(KW_STARTD_RUNS_HERE);
    dprintfx(D_SCHEDULER, "%s - Startd_runs_here = %s\n", fn, truth(runs[DaemonProcess::STARTD]));
    runs[DaemonProcess::SCHEDD] = v->get_int(KW_SCHEDD_RUNS_HERE);
    dprintfx(D_SCHEDULER, "%s - Schedd_runs_here = %s\n", fn, truth(runs[DaemonProcess::SCHEDD]));
    runs[DaemonProcess::KBDD] = v->get_int(KW_X_RUNS_HERE);
    dprintfx(D_SCHEDULER, "%s - Kbdd_runs_here = %s\n", fn, truth(runs[DaemonProcess::KBDD]));
    // The region manager runs on the first host of its region's list.
    string region = v->get_string(KW_REGION);
    if (!region.empty()) {
        KzStanza* r = KzConfig::get_stanza(region, KZ_REGION_STANZA);
        string first = first_of(r, KW_REGION_MGR_LIST);
        if (!first.empty() && Machine::nameCompare(first.data(), me.data()) == 0) {
            runs[DaemonProcess::REGMGR] = 1;
        }
    }
    dprintfx(D_SCHEDULER, "%s - RegMgr_runs_here = %s\n", fn, truth(runs[DaemonProcess::REGMGR]));
}

// Folds one more validation into the running result. A 1 gives way to whatever follows, a 0 only
// to a negative value, and a negative value stays: the results 1, 0, -1, 1 fold to 1, 0, -1, -1.
int DaemonTable::combine(int result, int next) {
    if (result == 1) {
        return next;
    }
    if (result == 0 && next < 0) {
        return next;
    }
    return result;
}

int DaemonTable::validateRunnableDaemons(SimpleVector<int>& runs) {
    static const char* fn = "int DaemonTable::validateRunnableDaemons(SimpleVector<int>&)";
    runnableDaemons(runs);
    int result = 1;
    for (int i = 0; i < DaemonProcess::SLOTS; ++i) {
        if (runs[i] != 1) {
            continue;
        }
        // A throwaway object is enough to validate: it is not put in a slot, so lock_ is not
        // needed, and the Ref lets it go at the end of the iteration.
        Ref<DaemonProcess> d(DaemonProcess::allocateDaemonProcess(i, host_), fn);
        if (d) {
            result = combine(result, d->validate());
        }
    }
    return result;
}

int DaemonTable::startStopReconfig(SimpleVector<int>& runs, UiList<DaemonProcess>& stopped) {
    static const char* fn = "int DaemonTable::startStopReconfig(SimpleVector<int>&, UiList<DaemonProcess>&)";
    NamedWriteLock l(lock_, fn, master_locks::kDaemonList);
    int result = 1;
    for (int i = 0; i < DaemonProcess::SLOTS; ++i) {
        DaemonProcess* d = slots_[i];
        if (d != nullptr && runs[i] != 0) {
            // A daemon that no longer validates is neither reconfigured nor stopped; it keeps its
            // slot and only the result shows the failure.
            int rc = d->validate();
            if (rc > 0) {
                d->reconfigDaemon();
            }
            result = combine(result, rc);
        } else if (d != nullptr) {
            // The pointer moves to the list without a rel_ref, so the table's reference goes with
            // it and keeps the object alive until the caller has waited.
            d->terminateDaemon();
            stopped.insert_last(d);
            slots_[i] = nullptr;
        } else if (runs[i] != 0) {
            Ref<DaemonProcess> fresh(DaemonProcess::allocateDaemonProcess(i, host_), fn);
            // An index for which no object is allocated is skipped and leaves the result alone,
            // whereas startOne returns -1 for it.
            if (!fresh) {
                continue;
            }
            int rc = fresh->validate();
            if (rc > 0) {
                // The table's reference; the holder's goes when the pass has started the thread.
                slots_[i] = fresh.get();
                fresh->get_ref(fn);
                fresh->startDaemonThread();
            }
            result = combine(result, rc);
        }
    }
    return result;
}

int DaemonTable::startOne(int index) {
    static const char* fn = "int DaemonTable::startOne(int)";
    if (index < 0 || index >= DaemonProcess::SLOTS) {
        return -1;
    }
    NamedWriteLock l(lock_, fn, master_locks::kDaemonList);
    if (DaemonProcess* d = slots_[index]) {
        int rc = d->validate();
        if (rc > 0) {
            d->reconfigDaemon();
        }
        return rc;
    }
    // The slot is filled and the table's reference taken before the thread starts. When validation
    // fails, the slot stays empty and the Ref drops the new object.
    Ref<DaemonProcess> fresh(DaemonProcess::allocateDaemonProcess(index, host_), fn);
    if (!fresh) {
        return -1;
    }
    int rc = fresh->validate();
    if (rc > 0) {
        slots_[index] = fresh.get();
        int n = fresh->get_ref(fn);
        dprintfx(D_LOCKING, "%s : %s reference count incremented to %d\n", fn, fresh->name().data(), n);
        fresh->startDaemonThread();
    }
    return rc;
}

void DaemonTable::stopOne(int index) {
    static const char* fn = "void DaemonTable::stopOne(int)";
    if (index < 0 || index >= DaemonProcess::SLOTS) {
        return;
    }
    // The list outlives the inner block, so the lock is released before the wait begins.
    UiList<DaemonProcess> stopped;
    {
        NamedWriteLock l(lock_, fn, master_locks::kDaemonList);
        if (DaemonProcess* d = slots_[index]) {
            d->terminateDaemon();
            stopped.insert_last(d);
            slots_[index] = nullptr;
        }
    }
    waitAndRelease(stopped, fn);
}

// The list must hold daemons whose table reference came along, since one reference is released for
// each. The list is empty on return.
void DaemonTable::waitAndRelease(UiList<DaemonProcess>& stopped, const char* fn) {
    for (DaemonProcess* d = stopped.delete_first(); d != nullptr; d = stopped.delete_first()) {
        d->exitEvent().wait();
        string name = d->name();
        int n = d->rel_ref(fn);
        dprintfx(D_LOCKING, "%s : %s reference count decremented to %d\n", fn, name.data(), n);
    }
}

void DaemonTable::terminateDaemons() {
    static const char* fn = "void DaemonTable::terminateDaemons()";
    UiList<DaemonProcess> stopped;
    {
        NamedWriteLock l(lock_, fn, master_locks::kDaemonList);
        // The whole table is told to terminate before the first wait, so the shutdowns can overlap
        // instead of running one after another.
        for (int i = 0; i < DaemonProcess::SLOTS; ++i) {
            if (DaemonProcess* d = slots_[i]) {
                d->terminateDaemon();
                stopped.insert_last(d);
                slots_[i] = nullptr;
            }
        }
    }
    waitAndRelease(stopped, fn);
}

void DaemonTable::decrementRestartCounts() {
    static const char* fn = "void DaemonTable::decrementRestartCounts()";
    NamedReadLock l(lock_, fn, master_locks::kDaemonList);
    for (int i = 0; i < DaemonProcess::SLOTS; ++i) {
        if (DaemonProcess* d = slots_[i]) {
            d->decrementRestartCount();
        }
    }
}

Ref<DaemonProcess> DaemonTable::daemon(int index) {
    static const char* fn = "Ref<DaemonProcess> DaemonTable::daemon(int)";
    if (index < 0 || index >= DaemonProcess::SLOTS) {
        return Ref<DaemonProcess>();
    }
    NamedReadLock l(lock_, fn, master_locks::kDaemonList);
    // The caller's reference is taken while the lock is still held; otherwise stopOne could empty
    // the slot and release the object between the read and the count.
    return Ref<DaemonProcess>(slots_[index], fn);
}

int DaemonTable::pid(int index) {
    // The Ref keeps the object valid for both calls, but the lock is already free, so the pid is a
    // snapshot.
    Ref<DaemonProcess> d = daemon(index);
    return d && d->running() ? d->pid() : -1;
}
