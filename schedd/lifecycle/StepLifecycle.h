// StepLifecycle: the step state machine of the job manager and the outcomes it leads to. Every machine
// status of a step, whether an execution daemon reported it (JobStatus 63, HierarchicalStatus 158), the
// negotiator's machine failure notice recorded it, a tree order that could not be delivered stands for it,
// the job manager recorded it for an order that failed for good (the purge operations), or a forced
// transition applied it (the forced idle, remove and reject threads), ends in updateJobStatus, which runs
// the handler of the step's current state: it records the machine's status, moves the step on and starts
// what the move needs: the start road (starting, running, preempted and resumed), completion, rejection,
// removal and vacate of the step. The end of a step (completeStep) tells the owner (OwnerNotices), the
// negotiator (StepReports) and the step's execution daemons, and moves the step into its end state
// (enterEndState), whose bookkeeping is a step of its own (StepFinish: the history record, the count of
// the job's finished steps, the job's end). Its orders to the execution daemons go through
// StepOrderSender, which the dispatch component implements: the lifecycle does not include dispatch.
//
// Every operation runs with the caller holding the step's write lock (ScheddStep::Lock) and a reference on
// the step, except the force operations, the coschedule termination and the restore of recorded statuses,
// which start a thread that takes both itself. The component has no lock of its own; its counters are
// atomic.
//
// Sources: StepLifecycle.cpp (the state machine, the start road, the forced transitions), StepEnd.cpp (the
// outcomes: completion, removal, rejection, vacate, not run, the coschedule group); the transitions of the
// state machine are the table of StepTransitions.h.
//
// The registered schedulers (the resource manager's mirror among them) hear of every step this component
// moves: one state-change event when the outermost operation on a step ends in another state than the one
// it found (Announcement), and the step-update event of a dispatch (announceDispatch).
//
// The API process of an API job hears of its steps' starts, ends, rejects and not-run verdicts through the
// component's ApiNotices (api()).
//
// Not here yet (they come with their own parts of the daemon): the fair-share usage of finished steps, the
// virtual addresses of checkpointable parallel steps, and the step clusters of
// scale-across steps.
#pragma once

#include <atomic>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/Vector.h"
#include "schedd/lifecycle/ApiNotices.h"
#include "schedd/lifecycle/StepTransitions.h"

class CkptCleanupTimer;
class DrainControl;
class JobStore;
class KwStep;
class KzMachine;
class OwnerNotices;
class ScheddStep;
class StepFinish;
class StepReports;
class ScheddRegistrations;
class Spool;
class StepOrderSender;

class StepLifecycle {
public:
    // The kinds of mail to the owner of a step (OwnerNotices::MailId).
    enum MailId {
        MAIL_NONRESTARTABLE_ENDED = 0,
        MAIL_COMPLETION = 1,
        MAIL_NOT_RUNNABLE = 2,
        MAIL_REJECT_LIMIT = 3,
        MAIL_TRACKER_ONLY = 4,
    };

    StepLifecycle(JobStore& store, DrainControl& drain, StepReports& reports, OwnerNotices& notices,
                  StepFinish& finish)
        : store_(store), drain_(drain), reports_(reports), notices_(notices), finish_(finish) {}
    StepLifecycle(const StepLifecycle&) = delete;
    StepLifecycle& operator=(const StepLifecycle&) = delete;
    // The orders to the execution daemons (the dispatch component implements them) and the spool; set once
    // both exist.
    void attach(StepOrderSender& orders, Spool& spool) {
        orders_ = &orders;
        spool_ = &spool;
    }
    // The schedulers registered with the job manager, told of each step's state changes and dispatches;
    // none until attached (the component's tests run without).
    void attach(ScheddRegistrations& registrations) { registrations_ = &registrations; }
    // The checkpoint clean-up, which records the checkpoint file of every checkpointable step that ends;
    // none until attached.
    void attach(CkptCleanupTimer& ckpt_files) { ckpt_files_ = &ckpt_files; }

    // The components the lifecycle's transactions work through.
    JobStore& store() { return store_; }
    StepReports& reports() { return reports_; }
    StepFinish& finish() { return finish_; }
    StepOrderSender& orders() { return *orders_; }
    Spool& spool() { return *spool_; }
    // The registered schedulers; null until attached.
    ScheddRegistrations* registrations() { return registrations_; }
    // The notices to the API processes of API jobs.
    ApiNotices& api() { return api_; }

    // The number of networks the execution daemons report for this cluster, handed to each step as it
    // runs; -1 until one reports it (a report then answers 99 to ask for it) and again after a
    // reconfiguration.
    int numberOfNetworks() const { return number_of_networks_.load(); }
    void numberOfNetworks(int n) { number_of_networks_.store(n); }

    // ---- The state machine.
    // The status recorded for a machine (its Status in the step's machine status list) applied to the step:
    // the mark of an unapplied report cleared, the machine's message slot set, the step's per-dispatch start
    // taken from the first report, then updateJobStatus with the machine's state.
    void jobStatusCommand(KzMachine* machine, ScheddStep* step);
    // Applies the status code of the machine at index of the step's machine table. Always 1.
    int updateJobStatus(ScheddStep* step, int code, int index);
    // A failed order turned into a status of one machine: 12 rejected, 15 back to the queue, 13 removed,
    // 11 completed. The result of updateJobStatus.
    int purgeReject(ScheddStep* step, int index) { return updateJobStatus(step, 12, index); }
    int purgeIdle(ScheddStep* step, int index) { return updateJobStatus(step, 15, index); }
    int purgeRemove(ScheddStep* step, int index) { return updateJobStatus(step, 13, index); }
    int purgeComplete(ScheddStep* step, int index) { return updateJobStatus(step, 11, index); }
    // A drain under way has ended once no step is running, pending, starting or being removed: the job
    // manager is drained and its context timer woken.
    void checkDrainEnd();

    // ---- Forced transitions, each on a thread of its own (the thread takes the step's lock and a
    // reference): the machine's status becomes 15 (idle), 13 (removed) or 12 (rejected, with the reason in
    // its messages).
    void forceIdle(ScheddStep* step, int index);
    void forceRemove(ScheddStep* step, int index);
    void forceRemoveByMachine(ScheddStep* step, KzMachine* machine);
    void forceReject(ScheddStep* step, KzMachine* machine, const string& reason);
    // A status recorded before the job manager stopped (its unapplied mark set) applied again, on a thread
    // of its own (started for each such machine when the job queue is read at start-up). The step comes with
    // a reference that the thread releases.
    void startJobStatusCommand(ScheddStep* step, KzMachine* machine);

    // ---- The start road.
    // The step runs: counted as a start, state Running, the negotiator and the owner's tracker told, the
    // job queue rewritten.
    void markStepRunning(ScheddStep* step);
    // A preempted step runs or starts again once its machines say so.
    void resumeStep(ScheddStep* step);
    // The step is preempted once every machine is.
    void switchToPreempted(ScheddStep* step);
    // A step restored in Reject, Remove or Vacate Pending: its machines at 6 or 7 count as running (4).
    void syncNewStep(ScheddStep* step);
    // A drain on the main cluster of scale-across work withdraws every scale-across step that has not
    // started (idle, held, vacated, ...) from its step clusters, whose central managers hear that it is
    // removed there; started and ended steps keep theirs. The steps are taken from the tree first, then
    // locked one by one (a step's lock is never taken under the tree lock).
    void withdrawScaleAcrossSteps();

    // ---- Outcomes (StepEnd.cpp).
    // A rejection reported for the machine at index (index may be -1): vacate orders to the machines still
    // holding the step; once none does, the step is idle again (or held or canceled after too many
    // rejections) and the negotiator told.
    void rejectStep(ScheddStep* step, int index);
    // The job manager's own refusal of a start order (no machine holds the step): idle again, the reject
    // counted, the negotiator told.
    void scheddRejectStep(ScheddStep* step);
    // Vacate: Vacate Pending while machines hold the step, then idle again (or removed when it may not be
    // restarted).
    void vacateStep(ScheddStep* step, int* result);
    // Removal: Remove Pending while machines hold the step, then Removed.
    void removeStep(ScheddStep* step, int* result);
    // A removal asked for by a command (refused while one is under way).
    void doJobRemoveCommand(ScheddStep* step, int* result);
    // The end of a step in Completed (8), Removed (10) or Not Run (13).
    void completeStep(ScheddStep* step, int end_state);
    // The step into its end state (Completed, Removed or Not Run), then the end of the step (StepFinish):
    // its history record, its count in its job, the job's end when it was the last.
    void enterEndState(ScheddStep* step, int end_state);
    // Completes an API job (its API process's CompleteJob, or its heartbeat when the process is gone): the
    // job marked completing and its heartbeat stopped; Removed steps counted, Not Run, Remove Pending and
    // Completed steps removed, every other step Complete Pending with a complete order (89) to each of its
    // machines. With check_time the submission time must be the job's. 0, or -1 (logged).
    int completeJobCommand(const string& id, long long submitted, bool check_time = true);
    // A step that may not run again is ended as Removed.
    void completeNonRestartableJob(ScheddStep* step, int mail);
    // The negotiator's not-run notice: the step cannot run at all, with the negotiator's explanation.
    void notRun(ScheddStep* step, const string& messages);
    // Copies the messages of the machine's Status into the step's message text.
    void setStepMessages(ScheddStep* step, int index);
    // Ends the other steps of the step's coschedule group (13 removes them, 15 vacates them), each on a
    // thread of its own.
    void terminateCoscheduleSteps(ScheddStep* step, int code);

    // ---- Announcements to the registered schedulers.
    // A step just marked pending for its machines: the step-update event (with the machine table).
    void announceDispatch(ScheddStep* step);

    // Counters for the tests and benchmarks.
    long long updates() const { return updates_.load(); }
    long long completions() const { return completions_.load(); }

private:
    ApiNotices api_{*this};
    CkptCleanupTimer* ckpt_files_ = nullptr;

    // Held over an operation that may move a step: when the outermost one for that step on this thread
    // ends in another state than it began with, the step's state-change event goes to the registered
    // schedulers. Inner operations on the same step (a handler that removes or completes it) add none.
    class Announcement {
    public:
        Announcement(StepLifecycle& lifecycle, ScheddStep* step);
        ~Announcement();
        Announcement(const Announcement&) = delete;
        Announcement& operator=(const Announcement&) = delete;

    private:
        StepLifecycle& lifecycle_;
        ScheddStep* step_;
        ScheddStep* outer_;
        int before_ = -1;
    };

    // The handler of a step state (the idle, pending, starting, running, complete-pending, reject-pending,
    // remove-pending, vacate-pending, preempted, preempt-pending and resume-pending handlers): the row of the
    // state's transitions (StepTransitions.h) for the code reported by the machine at index, applied in its
    // order: the machine's messages, its recorded status, the step's new state and the operation that
    // follows. A code the state does not expect, and every code in a state without transitions, changes
    // nothing.
    void handleState(ScheddStep* step, int step_state, int code, int index);
    // The machines still pending count as starting; then the starting state's handler with the same code.
    void switchToStarting(ScheddStep* step, int code, int index);
    void handleCompletion(ScheddStep* step);
    // The tree order 17 (remove the step's status files) to the machines of the step, named before the
    // move to idle dropped them.
    void removeStatusFiles(const string& step_id, long long dispatch_time, Vector<string>& names);
    // The names of the machines of the step's machine status list, in order.
    static Vector<string> machineNames(KwStep* kw);
    // An API job's step into Not Run in place, without the end-state bookkeeping but with the counters kept
    // right (so a draining job manager still becomes drained).
    void notRunInPlace(ScheddStep* step);
    // The rejection limit: true when the step was canceled (nothing more to do); a hold sends the hold
    // request, mails the owner and restarts the count.
    bool rejectLimit(ScheddStep* step);
    // Starts one forced transition thread.
    void startForced(ScheddStep* step, KzMachine* machine, int code, const string* reason, const char* what);
    static void forcedThread(void* block);
    static void statusCommandThread(void* block);
    static void coscheduleThread(void* block);

    JobStore& store_;
    DrainControl& drain_;
    StepReports& reports_;
    OwnerNotices& notices_;
    StepFinish& finish_;
    StepOrderSender* orders_ = nullptr;
    Spool* spool_ = nullptr;
    ScheddRegistrations* registrations_ = nullptr;
    std::atomic<int> number_of_networks_{-1};
    std::atomic<long long> updates_{0};
    std::atomic<long long> completions_{0};
};
