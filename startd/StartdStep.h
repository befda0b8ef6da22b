// StartdStep: the execution daemon's record of one step dispatched to this node. Every step the framework
// decodes in this daemon is one (Step::_allocFcn); the record adds what the daemon keeps while the step runs
// here: its starter, the daemon's own view of the step's state (localState), a flag word, the step's Status
// on this machine with its status file, and the usage of the dispatch.
//
// References: whoever keeps a step (a table entry, a transaction, a thread) holds a reference on its job
// (Ref<StartdStep> does that through Step::get_ref). Locks, in this order: statusLock (the Status and the
// sending of it), then the step lock (Step::stepLock, "Step"), then the control lock (both give it up while
// they wait); the starter table's lock is never held while either is taken.
//
// The road of a step: JobStart (3) decodes it, initialize() binds it to this machine, the table accepts it
// (status file, status 1), enters it (addEntry) and starts its starter (start_job); the starter reports its
// status (63, receive_status), which goes to the job manager (processStatus); at the end (step_dies) the
// final status is sent and, once queued, the step leaves the table, its directory is cleaned and its files
// move to the terminated directory (finish).
#pragma once

#include <atomic>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/AttributedList.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/thread/Mutex.h"
#include "startd/network/KzSwitchTableList.h"
#include "kzrapi/lib/Vector.h"
#include "startd/ckpt/StepCheckpoint.h"

class KzAdapter;
class MachineQueue;
class ProcessTable;
class WorkerPool;
namespace step_limits {
class WallClock;
std::shared_ptr<WallClock> make_wall_clock();
}  // namespace step_limits
class StartdMachine;
class StepSwitchTableFunctor;

class StartdStep : public Step {
public:
    // localState values (one at a time).
    enum LocalState : int {
        STARTD_JOB_NEW = 1,
        STARTD_JOB_RUNNING = 2,
        STARTD_JOB_KILLED = 4,
        STARTD_JOB_VACATED = 8,
        STARTD_JOB_SUSPENDED = 0x10,
        STARTD_JOB_RECOVERING = 0x80,
        STARTD_JOB_PENDING = 0x800,
        STARTD_JOB_COMPLETED = 0x1000,
        STARTD_JOB_TASKS_ENDED = 0x4000,
    };
    // Bits of the flag word.
    enum Flag : int {
        STARTER_RUNS = 0x4,
        USAGE_COLLECTED = 0x10,
        CPU_SOFT_REACHED = 0x20,
        CPU_HARD_REACHED = 0x40,
        USAGE_FROZEN = 0x100,
        JOB_ACKNOWLEDGED = 0x2000,
        RECOVERY_STARTER = 0x4000,
        REBUILT_TERMINATED = 0x8000,
        IN_HIC_TABLE = 0x10000,
        SCHEDD_REPLACED = 0x20000,
        // Set by the policy pass between its evaluation and its action.
        KILL_REQUESTED = 0x800,
        VACATE_REQUESTED = 0x1000,
    };
    // Checkpoint setting of a step that is not checkpointable.
    static constexpr int kCheckpointDisabled = 2;

    explicit StartdStep(int flags = 0);
    ~StartdStep() override;
    // The Step allocator hook.
    static Step* createStartdStep();
    // The execution daemon's record of a step (null for another kind of Step).
    static StartdStep* of(Step* step) { return dynamic_cast<StartdStep*>(step); }

    int verify_content() override { return 1; }
    // The framework's per-context locking is off for this class: the daemon takes the step lock itself
    // around every encoding of the step (SendJobStep routes the job with it held).
    void contextLock(KzStream*) override {}
    void contextReadLock(KzStream*) override {}
    void contextUnLock(KzStream*) override {}

    // Fills the record from the decoded job and binds it to this machine's Status: 0, or 1 when the job
    // holds no Status for this machine.
    int initialize();
    // 1 when the status is not live (every code but 1-5 and 18-20).
    int isTerminated() const;
    void change_state(int value);
    // The daemon's reaction to a new status code (the caller holds the step lock).
    void handle_state_change(int code);
    int isPrimaryNode();

    // ---- Start.
    // Decides whether to take the start order: 1 accepted, 2 ignored (already here with the same dispatch
    // time, or already terminated here), -1 refused (here with another dispatch time), 0 not started.
    int accept_start_job_request();
    // Launches the starter: its pid, or 0 / -1 on failure (the caller holds the step lock).
    int start_job();
    // Refuses the step with a reason code (texts in StartdStep.cpp) and sends the rejected status on.
    void rejectJob(int code, const string& text = string());
    void doRejectJob(int code, const string& text);
    // The reason text of a code ("" for codes without one).
    static string rejectReason(int code, const string& step_id);
    int saveToFile();

    // ---- Recovery after a restart of the daemon (StartdRecovery.cpp).
    // Rebuilds the step, and a job around it (in job), from the status file at path and the usage file
    // beside it in directory: 1 when the status file was read back, 0 otherwise (job stays null when the
    // file names no step).
    int reconstruct(const string& path, const string& directory, Ref<Job>& job);
    // Reads back what saveToFile and the step's Status wrote: 1, or 0 when a record the step needs is
    // missing.
    int restoreFromFile();
    // The starter answered the ping: it is watched until it ends and the step's status is routed again.
    void reattached();
    // The starter did not answer: a terminated step's status is routed, a live step gets a recovery starter.
    void notAnswered();
    // Launches a recovery starter ("-r") for the step (the caller holds the step's write lock).
    void recover_starter();
    // The step could not be rebuilt or reached: it ends (state 15) with the reason, which is reported.
    void failedRecovery();
    // The status file could not be read back: asks the step's starter for its job (SendJob, 88) and waits
    // until that is over (the fetched step entered, or this one failed).
    void fetchJob();
    // The step's job is replaced by the one its starter sent: the file objects go, the files stay.
    void detachFiles();
    // The status file of a step fetched from its starter, written anew in place of the one that could not
    // be read back: 0, or 2 when it cannot be written.
    int rewriteStatusFile();

    // ---- Starter.
    int starterPid() const { return starter_pid_; }
    void starterPid(int pid) { starter_pid_ = pid; }
    // The step holds a CPU unit reserved for it that no starter is bound to yet (CPU affinity modes).
    void cpuReserved(bool held) { cpu_reserved_.store(held); }
    // Gives back a reservation no starter took: true when there was one.
    bool takeCpuReservation() { return cpu_reserved_.exchange(false); }
    void kill_starter(int signal);
    // Whether a starter that has just ended with this wait status (-1: not known) leaves its step's tasks
    // to a recovery starter: it died of a signal (or its end was only seen), the step is not over, no
    // recovery starter has run for it, the daemon neither ordered the step's end from the starter nor is
    // shutting down. A starter that exited by itself ended its step as it chose.
    bool takenOverAtStarterEnd(int status);
    // Kills the step's tasks that run on under their keepers (those of a starter that is gone).
    void kill_keepers();
    // The starter ended with this wait status (its reaper thread).
    void reaper(int status);
    string starterUnixPath();
    // The queue of the daemon's transactions to the starter, made on first use. The queues of all steps
    // run on starterWorkers(), which keeps kStarterQueueWorkers threads; so does the handling of the end
    // of a starter that outlived a daemon before this one.
    MachineQueue* unixStreamQueue();
    static WorkerPool* starterWorkers();
    static constexpr int kStarterQueueWorkers = 8;

    // ---- Status.
    // A status decoded from the starter was applied to the step's Status (statusLock held by the caller).
    void receive_status();
    // Routes the current status (statusLock held by the caller).
    void processStatus();
    // A start status (2) of a tree step waits for the step's network tables: 1 holds it until they are
    // loaded (or sends it when they are); any other value sends a held one (statusLock held by the caller).
    void processReadyStatus(int value);
    int readyStatusPending() const { return ready_status_pending_; }
    void processStatusAlways();
    // After a status that is not final, the primary node repeats the state of the step's latest checkpoint
    // to the job manager (93: started while its end is not recorded, else ended with its end time and
    // return code), so
    // that a job manager that missed an update learns of it; nothing for a step that took none.
    void processStatusFinal();
    // The start (end) of the step's checkpoint into its record and status file (the step lock held).
    void recordCkptStart(long long start_time);
    void recordCkptEnd(long long end_time, int return_code);
    // The starter ended without a final status: the status the step ends with.
    void validateStatus();

    // ---- End.
    // The starter is gone or reported the end: the final status goes out (statusLock held by the caller).
    void step_dies();
    void finish();
    void cleanup_dir(int uid);
    void move_files();
    void delete_files();
    int alreadyTerminated();

    // ---- Usage (the process table's collection; the step lock held).
    void calc_job_usage(int event, const char* event_name, const ProcessTable& table);
    void set_best_usage();
    void save_usage();
    long long limitsFactor(long long value) const;
    // ---- Accounting: the step's usage to its job manager (AcctUpdate, 60) every accounting interval, and
    // the event that ends its usage record (the step lock held).
    void send_acct_totals();
    void last_acct_event();

    // ---- Wall-clock limits (StepLimits.cpp).
    // Arms the step's wall-clock timers on its primary node; called when the step enters the table.
    void setupWallClock();
    step_limits::WallClock& wallClock() const { return *wall_clock_; }
    // Why a step's wall clock (and its checkpoint interval, for the first two) is held: stopped by a
    // preemption, suspended by the daemon, taking a checkpoint. A step may be held for several at once; the
    // clock counts again when the last reason goes.
    enum HoldReason : int { HELD_STOPPED = 1, HELD_SUSPENDED = 2, HELD_CHECKPOINTING = 4 };
    // On the primary node: hold the wall-clock timers for reason / let go of that reason (elsewhere 0). The
    // seconds of the limit left (WallClock::ignore, monitor).
    int ignoreWallClock(int reason);
    int monitorWallClock(int reason);
    // ---- Orders to the step (StepOrders.cpp), whoever gives them: the job manager's kill and vacate, its
    // preempt and resume, the daemon's own suspend and resume of the step.
    // kill_job: mode 1 is an orderly kill (SIGINT to the starter), any other a hard kill (SIGQUIT); with a
    // signal the starter gets a SignalJob (219) with it instead. Takes the step lock.
    void kill_job(int mode, const int* signal);
    // vacate_order: the usage is frozen and the starter gets signal, or a SignalJob with value; a step
    // without a starter is reported vacated at once. Takes the step lock (and statusLock after it).
    void vacate_order(int signal, const int* value);
    // preempt: 0 when the step was stopped (or the preempt is put off until it runs), 1 when the stop failed
    // or the step cannot be preempted. unpreempt: 1 when the resume failed (results 1 and 2) or the step
    // cannot be resumed, else 0. Both with the step lock held by the caller; each tells the starter.
    int preempt();
    int unpreempt();
    // The stop and the resume of the step's processes: results as explainStopResumeRC names them (0 done,
    // 1 adapter windows, 2 process tracking, 3 terminated).
    int stop(int state);
    int resume();
    int suspend_job();
    void stopStepProcesses();
    void update_stop();
    static void explainStopResumeRC(int rc, const string& step_id);
    void stopErrorMail();
    void resumeErrorMail();
    // The daemon's suspend and resume of the step (SIGUSR1 and SIGCONT to its starter); the caller holds
    // the step lock.
    void suspend_order();
    void resume_order();
    // Queues a SignalJob (219) to the starter: signal, text, order code, termination mode.
    void queueSignalJob(int signal, const string& text, int order, int mode);
    // Whether the status allows a preemption or a resume (a live status).
    int isPreemptable() const;
    int windowRelease() const { return window_release_; }
    void windowRelease(int v) { window_release_ = v; }
    int stopped() const { return stopped_; }
    int stopDeferred() const { return stop_deferred_; }
    int pendingPreempt() const { return pending_preempt_; }
    int windowsLoaded() const { return windows_loaded_; }
    int stopResult() const { return rc_stop_; }
    int resumeResult() const { return rc_resume_; }
    // The time of the last job order for the step (the pending-step wait is measured from it).
    long long pendingCheckTime() const { return pending_check_time_; }
    void pendingCheckTime(long long t) { pending_check_time_ = t; }

    // ---- Checkpoints (StepCheckpoint.cpp; the caller holds the step's write lock). Each does nothing on a
    // node that is not the step's primary node.
    StepCkptState& ckpt() { return ckpt_; }
    // 1 when the step's checkpoint setting asks for checkpoints at intervals.
    int checkpointsAtIntervals() const;
    // The next, longer interval into the interval queue / out of it; suspend (for a HoldReason) keeps what
    // was left, resume of the last reason queues it again. An interval that starts while the step is held
    // waits for that resume.
    void startCkptInterval();
    void stopCkptInterval();
    void suspendCkptInterval(int reason);
    void resumeCkptInterval(int reason);
    // The running checkpoint's time limits into the limit queues / out of them.
    void startCkptTimers();
    void stopCkptTimers();
    // The step ends: out of every checkpoint queue.
    void endCkptTimers();
    // The step's checkpoint time limit from its variables.
    void copyCkptLimit();
    // Whether the step checkpoints through the master of its master host (a virtual master address).
    bool ckptWithVirtualMaster() const;
    // The master virtual address of such a step (StepVirtualMaster.cpp): registered as an additional
    // address of its parallel-environment host (a KzError when it is no address or cannot be registered),
    // and dropped at its reject and end. startVirtualMaster registers it for a step that has one and
    // answers false (the error logged) when the start is to be rejected.
    void setupVirtualMaster();
    void removeVirtualMaster();
    bool startVirtualMaster();
    // The host whose master runs such a step's checkpoints, and the step's PolyFold job id for it.
    string ckptMasterHost() const;
    string ckptStepString() const;
    // Checkpoint and vacate: a checkpointable parallel step with a virtual master address asks its job
    // manager for a checkpoint-and-flush order; any other step is vacated at once (SIGUSR2 to its starter).
    void ckpt_and_vacate_order();
    // Platform hooks of checkpoints with preemption: nothing to wait for, the checkpoint may go ahead.
    int wait_for_checkpoint(int) { return 0; }
    int can_checkpoint_with_preemption(int) { return 2; }
    void checkpoint_done_with_preemption() {}

    // ---- Fields the table and the transactions read.
    int localState() const { return local_state_; }
    int flagWord() const { return flags_word_; }
    void flagWord(int v) { flags_word_ = v; }
    void setFlag(int bit) { flags_word_ |= bit; }
    void clearFlag(int bit) { flags_word_ &= ~bit; }
    const string& className() const { return class_name_; }
    int ownerUid() const { return owner_uid_; }
    const string& ownerName() const { return owner_name_; }
    int initiators() const { return initiator_count_; }
    int stateTime() const { return state_time_; }
    int runningReports() const { return running_reports_; }
    long long startTime() const { return start_time_; }
    long long jobCpuHardLimit() const { return job_cpu_hard_; }
    long long jobCpuSoftLimit() const { return job_cpu_soft_; }
    Status* status() const { return status_; }
    StatusFile* statusFile() const { return status_file_.get(); }
    DispatchUsage* usage() const { return usage_.get(); }
    const Rusage& jobRusage() const { return job_rusage_; }
    const Rusage& starterRusage() const { return starter_rusage_; }
    Mutex& statusLock() { return status_lock_; }
    // The step's place in the tree of execution daemons that a tree start order came down: the node it came
    // from, this node's children and its level (0: the root, which the job manager reached).
    void treePosition(const string& parent, int children, int level) {
        parent_node_ = parent;
        child_count_ = children;
        tree_level_ = level;
    }
    void addChild(const string& name) { all_children_.push_back(name); }
    const string& parentNode() const { return parent_node_; }
    int childCount() const { return child_count_; }
    int treeLevel() const { return tree_level_; }
    const std::vector<string>& allChildren() const { return all_children_; }
    // Whether the step's statuses travel up a tree (it has a parent node and is not a lone root).
    bool isTreeStep() const { return parent_node_.length() > 0 && (tree_level_ != 0 || child_count_ > 0); }
    // Whether name is a node of the step's subtree below this node (a destination of its start order).
    bool inSubtree(const string& name) const;
    // Whether name is one of this node's direct children in the step's tree (the first childCount of them).
    bool isDirectChild(const string& name) const;

    // ---- The tree relay (StepTree.cpp). Each node gathers, for one cycle, its own status and those of its
    // direct children and sends them up in one report (158): to the parent execution daemon, or to the job
    // manager at tree level 0 or when forced. Usage goes the same way (160). Everything below is guarded by
    // childrenStatusLock, which is taken after statusLock and after the step lock.
    using StatusSet = AttributedSet<KzMachine, Status>;
    static constexpr int kNoState = 17;
    // Holds childrenStatusLock; once released, carries out what the relay decided under it and could not do
    // there (the removal of a step whose final status went up, which takes the starter table and step locks).
    class KZ_SCOPED_CAPABILITY TreeLock {
    public:
        explicit TreeLock(StartdStep& step) KZ_ACQUIRE(step.children_status_lock_);
        ~TreeLock() KZ_RELEASE();
        TreeLock(const TreeLock&) = delete;
        TreeLock& operator=(const TreeLock&) = delete;

    private:
        StartdStep& step_;
    };
    Mutex& childrenStatusLock() { return children_status_lock_; }
    // The local node's status enters the cycle (TreeLock held).
    void updateHierarchicalStatus(Status& status);
    // A child's report (158) for this step from peer: 1 taken, -1 refused (TreeLock held).
    int receiveChildStatus(const string& peer, StatusSet& received);
    // Sends what the cycle gathered and closes it (TreeLock held); force sends it to the job manager.
    void sendHierarchicalStatus(int force);
    // Counts the listed nodes among the children as failed (TreeLock held).
    void anyChildrenFailed(const std::vector<string>* failed);
    // The same for a tree order's list of failed machines.
    void anyChildrenFailed(const Vector<string>* failed);
    void resetHierarchicalStatus();
    void cleanHierarchicalStatus();
    // A step rebuilt after a restart with a cycle open: the cycle is closed and the step's subtree is asked
    // for its statuses again (a verify order down the tree). 1 when it was asked, 0 when no cycle was open
    // (TreeLock held).
    int reCollectHierStatus();
    int newStatusUpdate(const string& name) const;
    // The local node's usage report enters the accounting cycle (TreeLock held).
    void updateHierarchicalAcct(Status& status);
    // A child's usage report (160) from peer (TreeLock held).
    void receiveChildAcct(const string& peer, StatusSet& received);
    void sendHierarchicalAcct();
    void clearHierarchicalAcct();
    int hierarchicalState() const { return hierarchical_state_; }
    int awaitedState() const { return awaited_state_; }
    void awaitedState(int v) { awaited_state_ = v; }
    int statusRequested() const { return status_requested_; }
    void statusRequested(int v) { status_requested_ = v; }
    int lastHierarchicalUpdate() const { return last_hierarchical_update_; }
    void lastHierarchicalUpdate(int t) { last_hierarchical_update_ = t; }
    int reportedCount() const { return reported_count_; }
    void reportedCount(int v) { reported_count_ = v; }
    const std::vector<string>& failedChildren() const { return failed_children_; }
    StatusSet& childrenStatus() { return children_status_; }
    StatusSet& childrenAcct() { return children_acct_; }
    // The job manager host of the step's job.
    string scheddHost() const;
    // The step's lane of the queues to its job manager: a step's statuses and usage keep their order on it,
    // and the steps of the node spread over kScheddLanes connections, which the job manager serves side by
    // side (each status it takes is synced; side by side they share the syncs).
    static constexpr int kScheddLanes = 8;
    int scheddLane() const;
    // The step's directory (empty when it has none).
    string stepDirectory() const;
    // Where the starter keeps the step's working files and, in them, its tasks' keepers' records
    // (<execute directory>/<step id>): also for a step that names no directory of its own (a checkpointable
    // one), whose starter works there all the same. Empty for a step id that names no file.
    string keepersPlace() const;

    // Hardware threads switched for the step (StartdSmt.cpp): 0 done (the machine records the new SMT
    // state), -1 failed (one attempt is made to put the recorded state back) or no PCore manager.
    int disableSMT();
    // The step's SMT request carried out before its start (a not-shared parallel step on a node that can
    // switch), and the node's boot state put back when the step ends or fails to start.
    void applySmtRequest();
    void restoreSmt();
    // When a recovery starter takes the step (its starter is gone): the node's boot state by the step's
    // request, as at its end.
    void reapplySmtRequest();
    // After a restart of the daemon: the SMT switch the step's status file records, taken back (the
    // step's request, and the node's boot state into the machine); false when the step made none.
    bool restoreSmtSetting();
    // A step whose starter answered after a restart: its request holds again (threads switched by hand
    // meanwhile are switched back).
    void keepSmtRequest();
    // state: 1 (every thread online) or 3 (the first half of each core's threads).
    int enableSMT(int state);
    // ---- The run policy (StartdPolicy.cpp). One step's evaluation in the poll's policy pass, with the
    // expressions of the machine's run policy (the caller holds the step's write lock): a vacating step
    // whose KILL is true, or a suspended one whose VACATE is true, gets its request bit and answers 1 (the
    // pass acts on it without the lock); a running step whose SUSPEND is true is suspended, a suspended one
    // whose CONTINUE is true resumed; a step being killed for more than 240 seconds gets SIGKILL. An
    // expression that cannot be evaluated counts as false (logged once per run policy).
    int evaluate_situation(StartdMachine* machine);
    int evaluate_situation(StartdMachine* machine, long now);
    // The orders the policy gives a step: by default the step's suspend_order, resume_order, kill_job and
    // ckpt_and_vacate_order (a test puts its own in their place).
    struct PolicyOrders {
        std::function<void(StartdStep&)> suspend;
        std::function<void(StartdStep&)> resume;
        std::function<void(StartdStep&)> kill;
        std::function<void(StartdStep&)> vacate;
    };
    static PolicyOrders& policyOrders();
    // The time the step was last seen pending by the policy pass (seconds since the epoch).
    long pendingStateTimer() const { return pending_state_timer_; }
    void pendingStateTimer(long t) { pending_state_timer_ = t; }

    // ---- Network tables of a parallel step (StartdNetworkTables.cpp). The tables this node built
    // (local), those gathered from its subtree on their way to the parent (partial), the complete ones
    // (final), and per child of the step's tree the tables kept until that child first reports.
    KzSwitchTableList localNetworkTables;
    KzSwitchTableList partialNetworkTables;
    KzSwitchTableList finalNetworkTables;
    // The list of child i (from 0) of the step's tree, made on first use; null past the step's children.
    KzSwitchTableList* childNetworkTables(int i);
    // The step's children in the tree (the first childCount() of allChildren()).
    int childEntries() const;
    // 1 when every local table is loaded (also when there is none).
    int areNetworkTablesLoaded() { return localNetworkTables.areAllTablesLoaded(); }
    // Whether host is the step's parent in the tree or one of its direct children: the nodes it exchanges
    // network tables with.
    bool isTreeNeighbour(const string& host) const;
    // Whether the step runs under a tree of execution daemons (a level below the top, or children).
    bool underTree() const { return tree_level_ != 0 || child_count_ > 0; }
    // Builds the local tables from the step's network usages, loads them when this node is the whole tree,
    // saves them and hands the step to its start; or rejects the step (27 no window, 10 a failed load).
    void buildLocalNetworks();
    // Enters this node's own local tables into the exchange.
    void processLocalNetworkTables();
    // A table from a child of the step's tree (or this node's own): gathered, passed on, completed.
    void receivedNetworkTableFromChild(const string& sender, KzSwitchTable* table);
    // A table from the parent: kept for or sent to each child.
    void sendNetworkTableToChildren(KzSwitchTable* table);
    void sendNetworkTable(const string& host, KzSwitchTable* table);
    // Merges table into the final tables and loads a completed one.
    void buildNetworkTables(KzSwitchTable* table);
    // Loads the table's windows on the adapter that serves it: that adapter, or null.
    KzAdapter* loadSwitchTable(KzSwitchTable* table);
    KzAdapter* loadEnSwitchTable(KzSwitchTable* table);
    KzAdapter* loadMLSwitchTable(KzSwitchTable* table);
    // The local tables in the status file (records 31 and 110): 1 written, 0 not.
    int saveLocalNetworkTables();
    // Reads them back and consumes their windows again: 0, 2 when a record cannot be read, or kTablesDamaged
    // when record 110 holds a table cut short (nothing restored or consumed).
    static constexpr int kTablesDamaged = 3;
    int restoreLocalNetworkTables();
    // After the ping of a step rebuilt at start-up: its tables restored; damaged ones vacate the step.
    void restoreNetworkTablesAfterPing();
    // Applies functor to each adapter serving each local table: the adapter it stopped at, or null.
    KzAdapter* traverseSwitchTables(StepSwitchTableFunctor& functor);
    // The type of the switch adapters serving the local tables (-1 when none does).
    int adapterType();

private:
    // Read by the reaper thread (to find a step by its starter) without the control lock.
    std::atomic<int> starter_pid_{0};
    // The daemon killed the step's starter or sent it a signal that ends the step (its tasks go with it).
    std::atomic<bool> starter_killed_{false};
    std::atomic<bool> cpu_reserved_{false};
    // The master virtual address is registered (setupVirtualMaster).
    std::atomic<bool> virtual_master_registered_{false};
    // applySmtRequest ran for the step: its end restores the node's SMT state.
    std::atomic<bool> smt_applied_{false};
    void putBackSmt(bool recovery);
    string starter_socket_path_;
    int local_state_ = STARTD_JOB_NEW;
    int flags_word_ = 0;
    string class_name_;
    int state_time_ = 0;
    long long job_cpu_hard_ = 0;
    long long job_cpu_soft_ = 0;
    long long start_time_ = 0;
    int owner_uid_ = -1;
    string owner_name_;
    int initiator_count_ = 0;
    int running_reports_ = 0;
    int primary_node_ = -1;
    string parent_node_;
    int child_count_ = 0;
    int tree_level_ = 0;
    std::vector<string> all_children_;
    // The tree relay's cycle (under children_status_lock_). Its holders queue reports and take the machine
    // table's and the HIC table's locks, which give up the control lock: a framework Mutex, as statusLock.
    Mutex children_status_lock_;
    StatusSet children_status_;
    std::vector<string> reported_children_;
    std::vector<string> failed_children_;
    int reported_count_ = -1;
    int hierarchical_state_ = kNoState;
    int awaited_state_ = kNoState;
    int status_requested_ = 0;
    int last_hierarchical_update_ = 0;
    // The job reference an open cycle holds.
    Ref<Job> cycle_job_;
    StatusSet children_acct_;
    std::vector<string> acct_reported_children_;
    int acct_reported_count_ = -1;
    // Set under the lock when a final status went up with the step's own node counted: TreeLock removes the
    // step from the starter table once the lock is released.
    bool tree_removal_pending_ = false;
    std::vector<std::unique_ptr<KzSwitchTableList>> child_network_tables_;
    std::mutex child_network_tables_lock_;
    int adapter_type_ = -1;
    long pending_state_timer_ = 0;
    Status* status_ = nullptr;
    std::unique_ptr<StatusFile> status_file_;
    Ref<DispatchUsage> usage_;
    Ref<DispatchUsage> saved_usage_;
    std::unique_ptr<UsageFile> usage_file_;
    Rusage job_rusage_;
    Rusage starter_rusage_;
    // Keeps a step's statuses in order, from their receipt or making to their queueing to the job manager.
    // Its holders block on other locks and on the control lock's gaps (processStatus takes the machine
    // lock), so it is a framework Mutex: a thread that waits for it gives up the control lock first, and
    // the control lock always comes after it.
    Mutex status_lock_;
    // 1 once a start status waits for the network tables (processReadyStatus); never cleared.
    int ready_status_pending_ = 0;
    // The last live status queued to the job manager (under statusLock): a newer live one purges it.
    Ref<OutboundTransAction> queued_live_status_;
    int window_release_ = 0;
    int stopped_ = 0;
    int stop_deferred_ = 0;
    int windows_loaded_ = 1;
    int rc_stop_ = 0;
    int rc_resume_ = 0;
    int pending_preempt_ = 0;
    // 1 while the step's starters are not counted as in use (its status is preempted).
    int preempt_counted_ = 0;
    long long pending_check_time_ = 0;
    Ref<MachineQueue> starter_queue_;
    std::mutex starter_queue_lock_;
    const std::shared_ptr<step_limits::WallClock> wall_clock_ = step_limits::make_wall_clock();
    StepCkptState ckpt_;
};

// A dispatch time as local time text, "UNKNOWN" for 0.
string dispatch_time_text(long long t);

// A step kept by a reference on its job (which keeps the step).
class StepRef {
public:
    StepRef() = default;
    StepRef(StartdStep* step, const char* label)
        : job_(step != nullptr ? step->job() : nullptr, label),
          step_(step != nullptr && step->job() != nullptr ? step : nullptr) {}
    StepRef(StepRef&&) noexcept = default;
    StepRef& operator=(StepRef&&) noexcept = default;
    StartdStep* get() const { return step_; }
    StartdStep* operator->() const { return step_; }
    StartdStep& operator*() const { return *step_; }
    explicit operator bool() const { return step_ != nullptr; }
    void reset() {
        step_ = nullptr;
        job_.reset();
    }

private:
    Ref<Job> job_;
    StartdStep* step_ = nullptr;
};
