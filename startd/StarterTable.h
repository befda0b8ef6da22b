// StarterTable: the execution daemon's table of the steps that run on this node and their starters, with
// the daemon-wide state that goes with it: whether the daemon is drained, flushed or suspended, the count
// of starters still active that the shutdown waits for, and the events that end that wait and wake the
// prestarted-starter monitor.
//
// The steps. The table holds the StartdStep records of the steps that run here, each by a reference on its
// job, from addEntry (the step was accepted) to removeEntry (its final status was sent); it starts their
// starters (start_job_request), takes the end of each starter (reaper: the starter's leftover processes are
// killed, the step ends) and measures the usage of every step's process tree (calc_job_usage). Walks copy
// the steps out with references under the table's lock and work on them after it is released.
//
// State word (state()): DRAINED 0x200, FLUSHED 0x100, SUSPENDED 0x400, DRAINED_SWTBL 0x2000 (drained
// after a switch-table error). Guarded by the table's lock, which is rank 3 of LockOrder.h; the count of
// active starters has its own "shutdown_count_lock" under it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/thread/Event.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/thread/Timer.h"
#include "startd/ckpt/CkptQueues.h"
#include "startd/ProcessTable.h"
#include "startd/StartdStep.h"

class ShutdownControl;
class StarterProcess;

class StarterTable {
public:
    enum StateBits : int { FLUSHED = 0x100, DRAINED = 0x200, SUSPENDED = 0x400, DRAINED_SWTBL = 0x2000 };
    enum DrainType : int { DRAIN_PLAIN = 0, DRAIN_SWITCH_TABLE_ERROR = 1 };
    // The values posted to the prestarted-starter monitor: a reconfiguration (the ready starters get
    // SIGHUP), an update of the pool's size (POST_RESUME is the update a resume posts), and the killing of
    // the idle starters (POST_CLEANED, from cleanPrestarters).
    enum PrestarterEvent : int {
        POST_RECONFIG = 1,
        POST_UPDATE = 2,
        POST_KILL = 3,
        POST_RESUME = POST_UPDATE,
        POST_CLEANED = POST_KILL
    };

    // What the table asks of the daemon around it.
    struct Hooks {
        // Makes the next poll send a machine report at once (poll counter 0, context timer woken unless
        // the daemon shuts down).
        std::function<void()> forceMachineReport;
        // Wakes the context timer (unless the daemon shuts down) without forcing a report.
        std::function<void()> wakeMachineUpdate;
        // The daemon was resumed: the errors reported before may be reported again.
        std::function<void()> resumed;
        // Whether a drain for a switch-table error holds: some adapter is still failed, or the cluster does
        // not resume on adapter recovery.
        std::function<bool()> switchTableDrainHolds;
        // Kills a starter with every process of its step (Startd::kill_starter_tree).
        std::function<void(int)> killStarterTree;
        // Kills every process tracked for the starter's job and forgets it
        // (Startd::process_tracking_kill_job).
        std::function<void(int)> killTrackedJob;
        // A step entered the table in that state: the daemon's job counters count it (JobCounters).
        std::function<void(int)> jobEntered;
    };

    // A walk's step; operator() answers whether the walk goes on.
    class StepFunctor {
    public:
        explicit StepFunctor(const char* name) : name_(name) {}
        virtual ~StepFunctor() = default;
        virtual bool operator()(Step* step) = 0;
        const char* name() const { return name_; }

    private:
        const char* name_;
    };

    StarterTable(ShutdownControl& shutdown, Hooks hooks);
    ~StarterTable();
    StarterTable(const StarterTable&) = delete;
    StarterTable& operator=(const StarterTable&) = delete;

    int state() const { return state_.load(); }
    // "Suspend", "Flush" or "Drain" by the state word (in that order of precedence); name is left as it was
    // when none of the three is set.
    void getGlobalStateInfo(string& name) const;
    bool accepting() const { return (state_.load() & (DRAINED | FLUSHED | SUSPENDED)) == 0; }

    // The drain, the flush, the suspend and the resume (see the bits above; the daemon's managers learn
    // the new state from the machine report that follows). A drain leaves the running steps alone, a
    // flush vacates them, a suspend stops each with SIGUSR1 to its starter; the resume clears every bit and
    // continues the suspended steps.
    void drain(DrainType type);
    void flush();
    void suspend();
    void resume();

    // The starters the shutdown waits for.
    void incrShutdownActiveCount();
    void decrShutdownActiveCount();
    int shutdownActiveCount() const;
    // The shutdown's wait for the starters, at most 60 seconds; called with the shutdown lock held for
    // writing, which it gives up while it waits. It ends when every step's final status is sent and every
    // step's starter has ended and its end was taken (the reaper killed what the step left). A starter
    // still running after the 60 seconds is killed with its step's processes, and the wait goes on until
    // its end is taken too (at most kKillWaitSeconds more), so that the daemon never leaves a step's
    // processes behind.
    void active_starters_wait(const char* fn);
    static constexpr int kKillWaitSeconds = 20;
    // The starters of steps whose end the reaper has still to take, by pid: a step's starter from its
    // launch (or its hand-over to a step, or its watch after a restart) to the end of its reaper.
    void starterWatched(int pid);
    void starterEnded(int pid);
    int watchedStarters() const;

    // The prestarted-starter monitor's event: posts value unless it is posted already.
    void postPrestarterEvent(int value);
    Event& prestarterEvent() { return prestarter_event_; }
    // ---- Prestarted starters (Prestarters.cpp). Starters launched before any step needs them: the spawned
    // list holds those not yet ready, the available list those that reported ready (AvailableStarter,
    // 129), in the order of their reports. Both lists are guarded by the "Prestarted Starters Table" lock;
    // neither owns its starters (each is deleted by its own reaper thread). A monitor thread keeps the
    // pool at its target size on every event posted to it.
    // Starts the monitor thread (the daemon ends when it cannot): the thread start's result.
    int startPrestartersThread();
    // Sends SIGTERM to every idle prestarted starter, then posts POST_KILL.
    void cleanPrestarters();
    // Takes the first ready prestarted starter out of the pool (null when none is ready).
    StarterProcess* getAvailableStarterProcess();
    // A prestarted starter of that pid reported ready: it moves to the available list.
    void makeAvailable(int pid);
    // A prestarted starter of that pid ended: 1 when it was in either list (and is taken out), else 0.
    int removeStarterProcess(int pid);
    // The pool's target size for these run-policy values.
    static int prestarterTarget(int max_starters, int dstg_max_starters, int in_use, int dstg_in_use,
                                int configured);
    // The sizes of the two lists.
    int spawnedCount() const;
    int availableCount() const;

    // Per-step work over the steps of the table.
    // Kills the step of that id (StartdStep::kill_job); logs when the table does not hold it.
    void terminate_job(int mode, const string& step_id, const int* signal);
    // Vacates the step after the usage of every step was collected (SIGTSTP, or a SignalJob with value).
    void vacate_order(StartdStep* step, const int* value);
    // A step's status entered (left) the preempted state: its starters no longer count (count again)
    // against the machine's and its class's starters in use.
    void preemptEntry(StartdStep* step);
    void unpreemptEntry(StartdStep* step);
    void kill_starters(int signal);
    void vacateAll();
    void send_acct_totals();
    void job_limit_check();
    void verifySteps();
    void checkStatusUpdates();
    // The poll's policy pass over the steps (StartdPolicy.cpp): unless the table is suspended, each step with
    // a starter is evaluated (StartdStep::evaluate_situation); a step pending for more than 300 seconds is
    // verified with its job manager (its status sent again) when its network tables are loaded, else
    // rejected (29); then the kill and vacate requests are carried out.
    void evaluate_situation();
    void evaluate_situation(long now);
    void display_table();
    void displayNetworkTables();

    // The step of that id with a reference on it taken under the table's lock; null when the table holds
    // none.
    Step* getEntry(const string& step_id);
    StepRef getEntryRef(const string& step_id, const char* label);
    StepRef getEntryByPid(int starter_pid, const char* label);

    // Rebuilds the live step of the execute directory's status file entry_name after a restart and asks its
    // starter whether it lives (StartdRecovery.cpp).
    void reconstruct_step(const string& entry_name);
    // Rebuilds the steps of all those entries, each once, spread over up to kRebuilders threads (one
    // for every kStepsPerRebuilder steps, this one among them), none of which holds the control lock;
    // returns when every one is rebuilt.
    void reconstruct_steps(const std::vector<string>& entry_names);
    static constexpr int kRebuilders = 4;
    static constexpr int kStepsPerRebuilder = 16;
    // Enters a step that could not be rebuilt and reports it as failed.
    void insertReconStep(StartdStep* step);
    // Enters a step whose starter already runs (the job it sent back after a restart) and routes its
    // status; nothing while the daemon shuts down.
    void insertStep(StartdStep* step);
    // Waits on a thread of its own for the end of a starter that is not the daemon's child (it outlived the
    // daemon that started it) and hands it to reaper without an exit status (-1).
    void watchStarter(int pid);

    // Enters an accepted step: 1, or -2 when it was refused (and rejected).
    int addEntry(StartdStep* step);
    // Takes the step out (its final status was sent) and finishes it.
    void removeEntry(StartdStep* step);
    // 1 when a step of the table has that job key (never for -1); the caller holds the table's lock.
    int duplicateJobKey(int key) const KZ_REQUIRES_SHARED(table_lock_);
    // 1 when the daemon takes new steps (logs why not).
    int startdStateOk() const;
    // Starts an entered step's starter: 0, or the reject code after rejecting it.
    int start_job_request(StartdStep* step);
    int jobStarts(StartdStep* step);
    // A starter ended with this wait status (on its reaper thread; -1 when the status is not known).
    void reaper(int pid, int status);
    // Measures the usage of every step's process tree: 0, or -1 when /proc could not be read.
    int calc_job_usage(int event, const char* event_name);
    ProcessTable& processTable() { return process_table_; }
    // ---- The HIC table (StepTree.cpp): terminated steps rebuilt from their status files to answer a request
    // that came down the tree, each held by a reference on its job until its status is sent (flag
    // IN_HIC_TABLE). The "HIC" lock is held for writing around a look-up in the starter table followed by
    // one in the HIC table, and around the rebuilding of a terminated step, so that a step moving from one
    // to the other is always found; the "Hic table" lock guards the list itself. HIC comes before the
    // starter table's lock.
    Semaphore& hicLock() { return hic_lock_; }
    int addHicEntry(StartdStep* step);
    StepRef getHicEntry(const string& step_id, const char* label);
    void removeHicEntry(StartdStep* step);
    // The step of that id in the starter table, else in the HIC table (under the HIC lock); null when
    // neither holds it. in_hic tells which.
    StepRef findTreeStep(const string& step_id, const char* label, bool* in_hic = nullptr);
    // Records a named accounting event for the step: with job accounting on, its usage is collected now
    // under that name; otherwise the event alone enters its usage record.
    void recordAcctingEvent(StartdStep* step, const char* event_name);
    // The usage of every step collected under a named event (job accounting on, steps present).
    void job_usage(int event, const char* event_name);

    // The checkpoint interval and limit queues (CkptQueues.h).
    CkptQueues& ckptQueues() { return ckpt_queues_; }
    // Walks a copy of the step list, each step referenced, until the functor answers false; the step it
    // stopped at (null when the walk ended).
    Step* traverse(StepFunctor& functor);
    int stepCount();

private:
    static void preStartersMain(void* table);
    void monitorPrestarters();
    // One pass of the pool's sizing (both the shutdown lock, shared, and the pool's lock held).
    void updatePrestarters(int code) KZ_REQUIRES(prestarted_lock_);
    // Empties both lists, sending each starter the signal (0: none).
    void emptyPrestarters(int signal) KZ_REQUIRES(prestarted_lock_);

    // The steps of the table in order, each held (taken under the table's lock).
    std::vector<Ref<Step>> copySteps(const char* label);
    std::vector<StepRef> copyEntries(const char* label);

    ShutdownControl& shutdown_;
    Hooks hooks_;
    mutable Semaphore table_lock_{1, 0, 0};
    std::vector<StepRef> entries_ KZ_GUARDED_BY(table_lock_);
    ProcessTable process_table_;
    std::atomic<int> state_{0};

    // Posts the shutdown event once the shutdown has begun, every final status is sent and every watched
    // starter's end was taken.
    void endShutdownWaitIfDone(const char* who);
    // The shutdown's last resort for the watched starters that did not end: each is killed with its step's
    // processes, and their ends are awaited for kKillWaitSeconds at most.
    void killWatchedStarters();

    mutable Semaphore shutdown_count_lock_{1, 0, 0};
    int shutdown_active_count_ KZ_GUARDED_BY(shutdown_count_lock_) = 0;
    mutable std::mutex watched_lock_;
    std::set<int> watched_starters_;
    Timer shutdown_timer_{"StarterTable shutdown wait"};
    Event shutdown_event_;
    std::mutex shutdown_event_lock_;

    std::mutex prestarter_lock_;
    Event prestarter_event_;

    Semaphore hic_lock_{1, 0, 0};
    mutable Semaphore hic_table_lock_{1, 0, 0};
    std::vector<StepRef> hic_entries_ KZ_GUARDED_BY(hic_table_lock_);

    mutable Semaphore prestarted_lock_{1, 0, 0};
    std::vector<StarterProcess*> spawned_prestarters_ KZ_GUARDED_BY(prestarted_lock_);
    std::vector<StarterProcess*> available_prestarters_ KZ_GUARDED_BY(prestarted_lock_);

    // Last: destroyed first, so no queue's timer runs on a table that is going.
    CkptQueues ckpt_queues_;
};
