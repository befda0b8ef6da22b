// The starter table's pool of prestarted starters: the monitor thread that keeps it at its size, the
// ready reports, the hand-out to a step start and the removal of a starter that ended.
//
// Locks: the monitor holds the shutdown lock (shared) and then the "Prestarted Starters Table" lock for a
// whole pass, and reads the run policy under the machine's lock inside it; every other user takes only
// the pool's lock, and posts the monitor's event after releasing it.
#include <unistd.h>

#include <csignal>

#include <algorithm>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/thread/Thread.h"
#include "startd/ShutdownControl.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"
#include "startd/StarterProcess.h"
#include "startd/StarterTable.h"

namespace {

constexpr const char* kPoolLock = "Prestarted Starters Table";

const char* event_name(int code) {
    return code == StarterTable::POST_RECONFIG ? "POST_RECONFIG" : "POST_UPDATE";
}

}  // namespace

// A negative return from the thread start ends the whole daemon process, so callers only see
// success.
int StarterTable::startPrestartersThread() {
    int rc = Thread::start(Thread::default_attrs, &StarterTable::preStartersMain, this, 0,
                           "StarterTable::preStartersMain");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new pre_starters thread. rc = %d\n", rc);
        ::exit(1);
    }
    return rc;
}

void StarterTable::preStartersMain(void* table) {
    static_cast<StarterTable*>(table)->monitorPrestarters();
}

// The first pass runs with POST_UPDATE before any wait, which fills the pool at start-up. Later
// passes each handle the code that woke the thread. This thread is the only one that adds starters
// to the pool; other threads move or remove them.
void StarterTable::monitorPrestarters() {
    static const char* fn = "void StarterTable::monitorPrestarters()";
    int code = POST_UPDATE;
    for (;;) {
        bool leaving = false;
        shutdown_.lockShared(fn);
        {
            NamedWriteLock lock(prestarted_lock_, fn, kPoolLock);
            // A shutdown outranks the event code: whatever was posted, the pool is emptied and not
            // refilled.
            if (shutdown_.shuttingDown()) {
                leaving = true;
            } else if (code == POST_RECONFIG || code == POST_UPDATE) {
                dprintfx(D_STEP, "%s: %s event is posted.\n", fn, event_name(code));
                updatePrestarters(code);
            }
            if (code == POST_KILL || leaving) {
                if (code == POST_KILL) {
                    dprintfx(D_ALWAYS, "POST_KILL event is posted.\n");
                }
                emptyPrestarters(SIGTERM);
            }
        }
        shutdown_.unlock(fn);
        if (leaving) {
            NamedWriteLock lock(prestarted_lock_, fn, kPoolLock);
            emptyPrestarters(0);
            dprintfx(D_ALWAYS, "The Prestarted Starters Monitor thread is exiting.\n");
            return;
        }
        // Waits with no lock held, so step starts and ready reports can use the pool meanwhile.
        // The guard on the next line lasts until the end of this iteration, so it is released
        // before the next pass takes the shutdown lock.
        code = prestarter_event_.wait();
        std::lock_guard<std::mutex> lk(prestarter_lock_);
        prestarter_event_.reset();
    }
}

// The pool never holds more starters than could still be put to use. With limits 10 and 2, 7 and 1
// in use and 3 configured, 4 places are free and the target is 3; with 12 and 1 in use the
// difference is -1 and the target is 0.
int StarterTable::prestarterTarget(int max_starters, int dstg_max_starters, int in_use, int dstg_in_use,
                                   int configured) {
    int target = max_starters + dstg_max_starters - in_use - dstg_in_use;
    if (target > configured) {
        target = configured;
    }
    return target < 0 ? 0 : target;
}

// The caller holds the pool lock for writing. The order is trim, signal, spawn: a starter about to
// be dropped gets no SIGHUP, and neither does one started in this pass.
void StarterTable::updatePrestarters(int code) {
    static const char* fn = "void StarterTable::updatePrestarters(thread_post_code)";
    // Leaves before the trimming as well, so a drained or flushed node keeps the idle starters it
    // has at this point.
    if ((state_.load() & (DRAINED | FLUSHED)) != 0) {
        dprintfx(D_ALWAYS, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
        return;
    }
    StepHost* d = StepHost::host();
    StartdMachine* m = d != nullptr ? StartdMachine::local() : nullptr;
    if (m == nullptr) {
        return;
    }
    // The zeros stand when there is no current run policy; the target is then 0 and every pooled
    // starter is ended.
    int max = 0;
    int dstg_max = 0;
    int in_use = 0;
    int dstg_in_use = 0;
    int configured = 0;
    // The numbers are copied out so that the machine lock is free again before processes are
    // signalled or started.
    m->lockRead(fn);
    if (KzRunpolicy* p = m->getCurrentRunpolicy()) {
        max = p->maxStarters();
        dstg_max = p->dstgMaxStarters();
        in_use = p->startersInUse();
        dstg_in_use = p->dstgStartersInUse();
        configured = p->prestartedStarters();
    }
    m->unlock(fn);
    dprintfx(
        D_STEP,
        "%s: The max_starters(%d), dstg_max_starters(%d), Starters in use(%d), Dstg Starters in use(%d) and "
        "configured Prestarted Starters(%d).\n",
        fn, max, dstg_max, in_use, dstg_in_use, configured);
    const size_t target =
        static_cast<size_t>(prestarterTarget(max, dstg_max, in_use, dstg_in_use, configured));
    // Starters that have not reported ready go first, the newest first, then ready ones from the
    // back. With 1 spawned, 3 available and a target of 2, the spawned one and the last available
    // one are ended. Only the pointer leaves the list; the object is not deleted here, and
    // removeStarterProcess later finds no entry for that pid.
    while (spawned_prestarters_.size() + available_prestarters_.size() > target) {
        std::vector<StarterProcess*>& from =
            spawned_prestarters_.empty() ? available_prestarters_ : spawned_prestarters_;
        StarterProcess* p = from.back();
        from.pop_back();
        dprintfx(D_ALWAYS, "The excess pre started starter( Pid = %d) is killed.\n", p->pid());
        ::kill(p->pid(), SIGTERM);
    }
    if (code == POST_RECONFIG) {
        for (StarterProcess* p : available_prestarters_) {
            ::kill(p->pid(), SIGHUP);
        }
        for (StarterProcess* p : spawned_prestarters_) {
            ::kill(p->pid(), SIGHUP);
        }
    }
    // A starter that is not ready yet already counts towards the target, so repeated events do not
    // start too many. The first failed start ends the pass, and the rest of the shortfall waits
    // for another event.
    while (spawned_prestarters_.size() + available_prestarters_.size() < target) {
        auto* p = new StarterProcess();
        if (p->exec_starter() < 1) {
            // Nothing was spawned, so no reaper owns it.
            delete p;
            dprintfx(D_ALWAYS, "Starter process could not be started.\n");
            return;
        }
        spawned_prestarters_.push_back(p);
        dprintfx(D_ALWAYS, "Starter process is started.\n");
    }
}

// The caller holds the pool lock for writing. Signal 0 empties the lists without signalling
// anyone; the StarterProcess objects are not deleted in either case.
void StarterTable::emptyPrestarters(int signal) {
    for (std::vector<StarterProcess*>* list : {&available_prestarters_, &spawned_prestarters_}) {
        for (StarterProcess* p : *list) {
            if (signal != 0) {
                ::kill(p->pid(), signal);
            }
        }
        list->clear();
    }
}

void StarterTable::cleanPrestarters() {
    static const char* fn = "void StarterTable::cleanPrestarters()";
    dprintfx(D_ALWAYS, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
    {
        NamedWriteLock lock(prestarted_lock_, fn, kPoolLock);
        emptyPrestarters(SIGTERM);
    }
    // A monitor pass may refill the pool between the release of the lock and this event, so the
    // POST_KILL pass empties it once more. That pass does not refill; the pool stays empty until a
    // later update or reconfiguration event.
    postPrestarterEvent(POST_KILL);
}

// Hands out the starter that has been ready longest and takes it off the list, so the pool no
// longer trims or signals it. Null means none was ready; no event is posted then.
StarterProcess* StarterTable::getAvailableStarterProcess() {
    static const char* fn = "StarterProcess* StarterTable::getAvailableStarterProcess()";
    StarterProcess* p = nullptr;
    {
        NamedWriteLock lock(prestarted_lock_, fn, kPoolLock);
        if (!available_prestarters_.empty()) {
            p = available_prestarters_.front();
            available_prestarters_.erase(available_prestarters_.begin());
        }
    }
    if (p == nullptr) {
        dprintfx(D_ALWAYS, "GETSTARTER: NO Pre Started Starter found.\n");
        return nullptr;
    }
    postPrestarterEvent(POST_UPDATE);
    return p;
}

// Called for a starter that reports ready. A pid that was trimmed or cleaned away in the meantime
// is no longer in the spawned list and is only logged.
void StarterTable::makeAvailable(int pid) {
    static const char* fn = "void StarterTable::makeAvailable(int)";
    NamedWriteLock lock(prestarted_lock_, fn, kPoolLock);
    auto it = std::find_if(spawned_prestarters_.begin(), spawned_prestarters_.end(),
                           [pid](StarterProcess* p) { return p->pid() == pid; });
    if (it == spawned_prestarters_.end()) {
        dprintfx(D_ALWAYS, "Starter(pid = %d) is not found in spawned_prestarters list.\n", pid);
        return;
    }
    // The pointer is copied before the erase, which invalidates the iterator.
    available_prestarters_.push_back(*it);
    spawned_prestarters_.erase(it);
}

// Returns 1 when the pid was still pooled, 0 when it was handed out, trimmed or never pooled. The
// starter log is cleaned up in both cases, but the socket file is removed only for a pooled
// starter.
int StarterTable::removeStarterProcess(int pid) {
    static const char* fn = "int StarterTable::removeStarterProcess(int)";
    auto match = [pid](StarterProcess* p) { return p->pid() == pid; };
    bool found = false;
    bool was_ready = false;
    {
        NamedWriteLock lock(prestarted_lock_, fn, kPoolLock);
        auto it = std::find_if(spawned_prestarters_.begin(), spawned_prestarters_.end(), match);
        if (it != spawned_prestarters_.end()) {
            spawned_prestarters_.erase(it);
            found = true;
        } else {
            it = std::find_if(available_prestarters_.begin(), available_prestarters_.end(), match);
            if (it != available_prestarters_.end()) {
                available_prestarters_.erase(it);
                found = was_ready = true;
            }
        }
    }
    // A ready starter that ended leaves a place the pool fills again; one that ended before it was ready
    // waits for the next event (a starter that cannot come up is not relaunched in a loop).
    if (was_ready) {
        postPrestarterEvent(POST_UPDATE);
    }
    StepHost* d = StepHost::host();
    if (d != nullptr) {
        d->clean_starter_log(pid);
    }
    if (found && d != nullptr) {
        ::unlink(StarterWire::socketPath(d->commDirectory(), pid, StarterWire::kStartdSocketSuffix).data());
    }
    return found ? 1 : 0;
}

// The count may be out of date as soon as the lock is released; the same holds for availableCount.
int StarterTable::spawnedCount() const {
    NamedReadLock lock(prestarted_lock_, "int StarterTable::spawnedCount() const", kPoolLock);
    return static_cast<int>(spawned_prestarters_.size());
}

int StarterTable::availableCount() const {
    NamedReadLock lock(prestarted_lock_, "int StarterTable::availableCount() const", kPoolLock);
    return static_cast<int>(available_prestarters_.size());
}
