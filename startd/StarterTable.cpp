/*
 * Keeps the steps of this node, the drain, flush and suspend bits, and what a shutdown waits for:
 * the count of active starters and the set of watched pids. Work on steps first copies references
 * under the table lock, then releases it and locks one step at a time, so slow work on a step does
 * not block lookups. Each drop in the count or the watch goes through endShutdownWaitIfDone, which
 * wakes active_starters_wait when both are empty. The two are guarded by separate locks, which
 * must be free before that call.
 */
#include "startd/StarterTable.h"

#include <chrono>
#include <csignal>
#include <thread>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/thread/Thread.h"
#include "startd/ShutdownControl.h"
#include "startd/limits/StepLimits.h"

namespace {

constexpr const char* kTableLock = "StarterTable";
constexpr int kShutdownWaitSeconds = 60;

}  // namespace

StarterTable::StarterTable(ShutdownControl& shutdown, Hooks hooks)
    : shutdown_(shutdown), hooks_(std::move(hooks)) {}

StarterTable::~StarterTable() {
    dprintfx(D_ALWAYS, "startd: starter table clean up begins, %d entries.\n",
             static_cast<int>(entries_.size()));
    // The timer was given the address of shutdown_event_, a member, so it is stopped before the
    // members go.
    shutdown_timer_.cancel();
    entries_.clear();
    dprintfx(D_ALWAYS, "startd: starter table clean up finished\n");
}

void StarterTable::getGlobalStateInfo(string& name) const {
    // Read once, so that the three tests see the same state. With several bits set, suspend wins
    // over flush and flush over drain; with none set, name keeps what the caller put in it.
    int s = state_.load();
    if (s & SUSPENDED) {
        name = "Suspend";
    } else if (s & FLUSHED) {
        name = "Flush";
    } else if (s & DRAINED) {
        name = "Drain";
    }
}

void StarterTable::drain(DrainType type) {
    static const char* fn = "void StarterTable::drain(drain_type)";
    dprintfx(D_ALWAYS, "Got DRAIN command%s.\n",
             type == DRAIN_SWITCH_TABLE_ERROR ? " due to switch table unload error" : "");
    {
        NamedWriteLock lock(table_lock_, fn, kTableLock);
        int s = state_.load();
        if (type == DRAIN_PLAIN) {
            // A drain for a switch-table error becomes a plain drain, which only a resume ends.
            state_.store((s | DRAINED) & ~DRAINED_SWTBL);
        }
        // s is the state from before the store above. A plain drain of a table drained for a
        // switch-table error therefore clears DRAINED_SWTBL and still returns here, without a
        // second report.
        if (s & DRAINED) {
            dprintfx(D_ALWAYS, "Already drained. DRAIN command ignored.\n");
            return;
        }
        // A drain for a switch-table error takes hold only if the hook confirms it; without a hook
        // the state stays as it was.
        if (type != DRAIN_PLAIN && hooks_.switchTableDrainHolds && hooks_.switchTableDrainHolds()) {
            state_.store(s | DRAINED | DRAINED_SWTBL);
            dprintfx(D_ALWAYS, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n");
        }
    }
    // No new step is accepted from now on; the next poll reports the drained state to the managers at once
    // (a woken poll alone would report it only at the next regular update). The idle prestarted starters
    // go.
    if (hooks_.forceMachineReport) {
        hooks_.forceMachineReport();
    }
    postPrestarterEvent(POST_KILL);
}

void StarterTable::resume() {
    static const char* fn = "void StarterTable::resume()";
    dprintfx(D_ALWAYS, "Got RESUME command.\n");
    int was;
    std::vector<StepRef> suspended;
    {
        NamedWriteLock lock(table_lock_, fn, kTableLock);
        // Takes the old bits and clears them all in one step; the rest of the method acts on was,
        // because the state is 0 from here on.
        was = state_.exchange(0);
        if (was & SUSPENDED) {
            for (const StepRef& e : entries_) {
                suspended.emplace_back(e.get(), fn);
            }
        }
    }
    // Resumed outside the table lock; the references gathered above keep the steps alive
    // meanwhile. A step without a starter has nothing to resume.
    for (StepRef& s : suspended) {
        NamedWriteLock lock(s->stepLock(), fn, "Step");
        if (s->starterPid() > 0) {
            s->resume_order();
        }
    }
    // The two tests are independent: a table both suspended and drained gets the new evaluation
    // and the prestarter event.
    if (was & SUSPENDED) {
        evaluate_situation();
    }
    if (was & (FLUSHED | DRAINED)) {
        postPrestarterEvent(POST_RESUME);
    }
    if (hooks_.resumed) {
        hooks_.resumed();
    }
    if (hooks_.forceMachineReport) {
        hooks_.forceMachineReport();
    }
}

void StarterTable::incrShutdownActiveCount() {
    static const char* fn = "void StarterTable::incrShutdownActiveCount()";
    shutdown_count_lock_.lock_write(fn, "shutdown_count_lock");
    // One line in one call: the steps a restart rebuilds side by side log at once.
    ++shutdown_active_count_;
    dprintfx(D_ALWAYS | D_ERROR, "shutdown_active_count increasing from %d to %d\n",
             shutdown_active_count_ - 1, shutdown_active_count_);
    shutdown_count_lock_.release(fn, "shutdown_count_lock");
}

void StarterTable::decrShutdownActiveCount() {
    static const char* fn = "void StarterTable::decrShutdownActiveCount()";
    // The shared lock is taken before the count lock. A shutdown that held the write lock while
    // waiting would block here, which is why active_starters_wait gives it up first.
    shutdown_.lockShared(fn);
    shutdown_count_lock_.lock_write(fn, "shutdown_count_lock");
    // The count stops at 0, so an extra call changes nothing. The log adds 1 because the count has
    // already dropped: from 2 it reads "from 2 to 1".
    if (shutdown_active_count_ > 0) {
        --shutdown_active_count_;
        dprintfx(D_ALWAYS | D_ERROR, "shutdown_active_count decreasing from %d to %d\n",
                 shutdown_active_count_ + 1, shutdown_active_count_);
    }
    shutdown_count_lock_.release(fn, "shutdown_count_lock");
    shutdown_.unlock(fn);
    // Called with both locks released, since it takes the count lock again through
    // shutdownActiveCount.
    endShutdownWaitIfDone("decrShutdownActiveCount");
}

int StarterTable::shutdownActiveCount() const {
    shutdown_count_lock_.p();
    int n = shutdown_active_count_;
    shutdown_count_lock_.v();
    return n;
}

void StarterTable::starterWatched(int pid) {
    if (pid <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lk(watched_lock_);
    watched_starters_.insert(pid);
}

void StarterTable::starterEnded(int pid) {
    {
        std::lock_guard<std::mutex> lk(watched_lock_);
        // A pid that is not watched, such as a prestarted starter without a step or one already
        // taken off, ends here without waking anybody.
        if (watched_starters_.erase(pid) == 0) {
            return;
        }
    }
    // The block above has released watched_lock_, which watchedStarters takes again; the mutex is
    // not recursive.
    endShutdownWaitIfDone("The end of a starter");
}

int StarterTable::watchedStarters() const {
    std::lock_guard<std::mutex> lk(watched_lock_);
    return static_cast<int>(watched_starters_.size());
}

void StarterTable::endShutdownWaitIfDone(const char* who) {
    // Both must be down to zero: a step can be off the count while its starter process still
    // exists.
    if (!shutdown_.shuttingDown() || shutdownActiveCount() > 0 || watchedStarters() > 0) {
        return;
    }
    std::lock_guard<std::mutex> lk(shutdown_event_lock_);
    // Test and post happen under one lock, so two starters ending together post the event once. It
    // may also have been posted already by the timer.
    if (!shutdown_event_.posted()) {
        dprintfx(D_ALWAYS, "%s cancelling wait now.\n", who);
        shutdown_event_.post(0);
    }
}

// The caller must hold the shutdown write lock; it is released around both waits and held again on
// return.
void StarterTable::active_starters_wait(const char*) {
    static const char* fn = "active_starters_wait";
    int count = shutdownActiveCount();
    int starters = watchedStarters();
    if (count > 0 || starters > 0) {
        // The larger number is logged, not the sum, because one starter is normally both counted
        // and watched: 2 counted and 3 watched give 3.
        dprintfx(D_ALWAYS, "Attempt to shut down with %d active starters. Will wait up to %d seconds.\n",
                 count > starters ? count : starters, kShutdownWaitSeconds);
        // The timer posts the same event as the last starter, so the wait ends with whichever
        // comes first, after 60000 ms at the latest. If it is not armed the wait is skipped, as
        // nothing would bound it.
        int armed = shutdown_timer_.enable(kShutdownWaitSeconds * 1000, &shutdown_event_);
        if (armed != 0 && armed != -1) {
            shutdown_.unlock(fn);
            shutdown_event_.wait();
            shutdown_.lockWrite(fn);
            shutdown_timer_.cancel();
        }
        count = shutdownActiveCount();
        if (count > 0) {
            dprintfx(D_ALWAYS, "Shutting down with %d active starters\n", count);
        }
        if (watchedStarters() > 0) {
            // Given up again because the reapers need the shared lock to lower the count while the
            // kills take effect.
            shutdown_.unlock(fn);
            killWatchedStarters();
            shutdown_.lockWrite(fn);
        }
        return;
    }
    dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
}

void StarterTable::killWatchedStarters() {
    std::vector<int> pids;
    {
        std::lock_guard<std::mutex> lk(watched_lock_);
        // Copied so that the kill hook runs without watched_lock_, which starterEnded needs to
        // take a pid off.
        pids.assign(watched_starters_.begin(), watched_starters_.end());
    }
    for (int pid : pids) {
        dprintfx(D_ALWAYS, "Starter %d has not ended: it is killed with the processes of its step.\n", pid);
        if (hooks_.killStarterTree) {
            hooks_.killStarterTree(pid);
        }
    }
    // Its reaper kills what the step left once the starter is gone (through the tracker: its kill can take
    // a while) and takes it off the watch.
    Thread::ControlGap gap;
    // Polls every 20 ms, 50 rounds for each second allowed, and stops early once the watch is
    // empty. Only the sleeps are counted, so the real time can be a little longer.
    for (int waited = 0; watchedStarters() > 0 && waited < kKillWaitSeconds * 1000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int left = watchedStarters();
    if (left > 0) {
        dprintfx(D_ALWAYS, "Shutting down with %d starters whose end was not seen.\n", left);
    }
}

void StarterTable::postPrestarterEvent(int value) {
    std::lock_guard<std::mutex> lk(prestarter_lock_);
    // An event already posted keeps its first value and the new one is dropped.
    if (!prestarter_event_.posted()) {
        prestarter_event_.post(value);
    }
}

// The per-step work over the table's steps (the kills, vacates and verifies are in StepOrders.cpp).
void StarterTable::send_acct_totals() {
    static const char* fn = "void StarterTable::send_acct_totals()";
    for (StepRef& s : copyEntries(fn)) {
        NamedReadLock lock(s->stepLock(), fn, "Step");
        if (s->starterPid() > 0) {
            s->send_acct_totals();
        }
    }
}
void StarterTable::job_limit_check() {
    static const char* fn = "void StarterTable::job_limit_check()";
    if (stepCount() == 0) {
        return;
    }
    // Usage is gathered once for all steps before any limit is tested; if that fails the whole
    // round is dropped, so no step is judged on incomplete figures.
    if (calc_job_usage(0, "limit check") != 0) {
        dprintfx(D_ALWAYS, "STARTD: can't obtain res. usage for starters children.\n");
        return;
    }
    for (StepRef& s : copyEntries(fn)) {
        if (s->starterPid() < 1) {
            continue;
        }
        NamedWriteLock lock(s->stepLock(), fn, "Step");
        step_limits::job_limit_check(*s);
    }
}

std::vector<Ref<Step>> StarterTable::copySteps(const char* label) {
    std::vector<Ref<Step>> out;
    NamedReadLock lock(table_lock_, label, kTableLock);
    for (const StepRef& e : entries_) {
        out.emplace_back(e.get(), label);
    }
    return out;
}

// Each copied reference keeps its step alive after the lock is gone, even if the step leaves the
// table meanwhile. Steps added later are not in the copy.
std::vector<StepRef> StarterTable::copyEntries(const char* label) {
    std::vector<StepRef> out;
    NamedReadLock lock(table_lock_, label, kTableLock);
    for (const StepRef& e : entries_) {
        out.emplace_back(e.get(), label);
    }
    return out;
}

Step* StarterTable::getEntry(const string& step_id) {
    static const char* fn = "StartdStep* StarterTable::getEntry(const string&)";
    NamedWriteLock lock(table_lock_, fn, kTableLock);
    for (const StepRef& e : entries_) {
        if (e->id() == step_id) {
            // The reference is taken while the table lock still protects the entry; the caller has
            // to release it.
            e->get_ref(fn);
            return e.get();
        }
    }
    return nullptr;
}

// Like getEntry, but the result releases its reference itself; an unknown id gives an empty one,
// which callers must test.
StepRef StarterTable::getEntryRef(const string& step_id, const char* label) {
    NamedWriteLock lock(table_lock_, label, kTableLock);
    for (const StepRef& e : entries_) {
        if (e->id() == step_id) {
            return StepRef(e.get(), label);
        }
    }
    return StepRef();
}

// Callers should pass a positive pid: a step without a starter can hold 0, and looking for 0 would
// find it.
StepRef StarterTable::getEntryByPid(int starter_pid, const char* label) {
    NamedWriteLock lock(table_lock_, label, kTableLock);
    for (const StepRef& e : entries_) {
        if (e->starterPid() == starter_pid) {
            return StepRef(e.get(), label);
        }
    }
    return StepRef();
}

// Visits a copy of the list with no table lock held, so the functor may use the table itself. The
// first step for which it returns false ends the walk and is returned; nullptr means that it
// accepted them all.
Step* StarterTable::traverse(StepFunctor& functor) {
    std::vector<Ref<Step>> steps = copySteps(functor.name());
    for (Ref<Step>& s : steps) {
        if (!functor(s.get())) {
            return s.get();
        }
    }
    return nullptr;
}

int StarterTable::stepCount() {
    NamedReadLock lock(table_lock_, "int StarterTable::stepCount()", kTableLock);
    return static_cast<int>(entries_.size());
}
