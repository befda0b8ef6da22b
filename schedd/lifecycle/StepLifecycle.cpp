/*
 * Turns a status code for one machine of a step into the step's next move. Recorded statuses enter
 * at jobStatusCommand and forced ones through a thread; both reach updateJobStatus, which looks up
 * the step's state and the code in the transition table and applies the row it finds. Completion,
 * resuming and preemption then look over the machines of the step and change nothing until enough
 * of them agree, so the report that completes the picture makes the move. The thread starters
 * share one pattern: a heap block and a step reference, given up by the thread at its end, or by
 * the starter when no thread could be started.
 */
#include "schedd/lifecycle/StepLifecycle.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/DrainControl.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddRegistrations.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/OwnerNotices.h"
#include "schedd/lifecycle/StepOrderSender.h"
#include "schedd/lifecycle/StepReports.h"
#include "schedd/lifecycle/StepStates.h"
#include "schedd/lifecycle/StepTransitions.h"

using namespace step_states;

namespace {

// What a forced transition thread is given.
struct ForcedBlock {
    StepLifecycle* lifecycle;
    // A bare pointer: the reference startForced takes before the thread starts keeps the step
    // alive until forcedThread releases it.
    ScheddStep* step;
    Ref<Machine> machine;
    int code;
    // A copy, because the caller's string may be gone by the time the thread runs.
    string reason;
    // Tells a given reason from none; without one, a reject gets the text about a communication
    // error that names the machine.
    bool has_reason;
};

// What the thread that applies a recorded status is given.
struct StatusCommandBlock {
    StepLifecycle* lifecycle;
    // Kept alive by the reference startJobStatusCommand takes, as in ForcedBlock.
    ScheddStep* step;
    Ref<Machine> machine;
};

// The step whose outermost announced operation runs on this thread, or null.
thread_local ScheddStep* announcing = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Announcements

StepLifecycle::Announcement::Announcement(StepLifecycle& lifecycle, ScheddStep* step)
    : lifecycle_(lifecycle), step_(step), outer_(announcing) {
    // An announcement nested directly in one for the same step goes passive: with step_ null its
    // destructor does nothing, and the enclosing one reports the net change. An announcement for a
    // different step is active and remembers the enclosing one in outer_.
    if (step_ == nullptr || step_ == outer_ || step_->step() == nullptr) {
        step_ = nullptr;
        return;
    }
    before_ = step_->step()->state();
    announcing = step_;
}

// Compares the state at the end with before_, so intermediate states are not reported: a step that
// goes from Running through Complete Pending to Completed in one update gives one event, for
// Completed, and one that is back in its first state gives none.
StepLifecycle::Announcement::~Announcement() {
    if (step_ == nullptr) {
        return;
    }
    // Restored before the event goes out, so that the enclosing operation on another step is again
    // the one this thread is announcing.
    announcing = outer_;
    KwStep* kw = step_->step();
    if (kw != nullptr && kw->state() != before_ && lifecycle_.registrations_ != nullptr) {
        dprintfx(D_SCHEDULER, "Step %s is now %s: its state change goes to the registered schedulers.\n",
                 kw->id().data(), kw->stateName());
        lifecycle_.registrations_->stepStateChanged(kw);
    }
}

// Sends the event without comparing states, unlike Announcement, and does nothing while no
// registrations are attached.
void StepLifecycle::announceDispatch(ScheddStep* step) {
    if (step != nullptr && step->step() != nullptr && registrations_ != nullptr) {
        registrations_->stepDispatched(step->step());
    }
}

// ---------------------------------------------------------------------------------------------------------
// The state machine

void StepLifecycle::jobStatusCommand(KzMachine* machine, ScheddStep* step) {
    KwStep* kw = step->step();
    Status* st = machine != nullptr && kw != nullptr ? kw->machineStatus(*machine) : nullptr;
    if (st == nullptr) {
        return;
    }
    st->flag(0);
    // Only the first report with a start time sets the dispatch start; later machines find it
    // nonzero and leave it, so the value does not move as more machines report.
    if (kw->dispatchStart() == 0 && st->startTime() > 0) {
        kw->dispatchStart(st->startTime());
    }
    int index = step->machineIndex(machine);
    if (index < 0) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n", kw->id().data(),
                 machine->name().data());
        return;
    }
    // The slot must be set before the update, because the handler may copy machine messages into
    // the step's text.
    step->messageSlot(index, st);
    updateJobStatus(step, st->state(), index);
}

int StepLifecycle::updateJobStatus(ScheddStep* step, int code, int index) {
    KwStep* kw = step->step();
    if (kw == nullptr) {
        return 1;
    }
    updates_.fetch_add(1);
    // Declared before the handler runs so that it sees the old state; its destructor fires on
    // return, after the handler, the coschedule group and the drain check have all run.
    Announcement announcement(*this, step);
    if (dprintf_flag_is_set(D_STEP)) {
        ScheddMachine* m = step->machine(index);
        Status* st = status_at(step, index);
        string code_text = st != nullptr ? string(Status::stateName(code)) : to_string(code);
        dprintfx(
            D_STEP,
            "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new state (%s).\n",
            kw->id().data(), kw->stateName(), m != nullptr ? m->name().data() : "unknown", code_text.data());
    }
    // Taken before the handler, which may move the step. Both the table lookup and the coschedule
    // test below need the state in which the code arrived.
    int old = kw->state();
    // The handler of the step's state: its rows of the transition table (none for the end states, nor for
    // Rejected, Vacated, Canceled, Terminated, Submission Error, Hold, Deferred and Not Queued).
    handleState(step, old, code, index);
    // The other steps of a coschedule group end with this one.
    bool live_before = old == Step::STATE_IDLE || old == Step::STATE_PENDING || old == Step::STATE_STARTING ||
                       old == Step::STATE_RUNNING || old == Step::STATE_PREEMPTED ||
                       old == Step::STATE_PREEMPT_PENDING || old == Step::STATE_RESUME_PENDING;
    const StepVars* vars = kw->stepVars();
    // Only a step that was still live starts the end of its group. A further rejection that finds
    // the step already in Reject Pending fails this test, so the group is not ended again for each
    // machine that reports.
    if (live_before && vars != nullptr && vars->flagIsSet(StepVars::COSCHEDULE)) {
        // Rejected and requeued both send the other steps back to the queue; only a removal
        // removes them.
        if (code == Status::STATE_REJECTED || code == Status::STATE_REQUEUE) {
            terminateCoscheduleSteps(step, Status::STATE_REQUEUE);
        } else if (code == Status::STATE_REMOVED) {
            terminateCoscheduleSteps(step, Status::STATE_REMOVED);
        }
    }
    // Checked after every update, even one that changed nothing, since any step leaving the active
    // states may be the last one a drain waits for.
    checkDrainEnd();
    return 1;
}

void StepLifecycle::checkDrainEnd() {
    drain_.checkDrainEnd();
}

// Applies the parts of a row in a fixed order: messages, machine status, step state, operation.
// The status must be recorded before the operation, because handleCompletion, markStepRunning and
// the others decide by reading the recorded statuses of the machines.
void StepLifecycle::handleState(ScheddStep* step, int step_state, int code, int index) {
    using namespace step_transitions;
    const Job* job = step->step()->job();
    // A step without a job is looked up with -1, a value apart from the 0 that switchToPreempted
    // tests for in jobs that are not API jobs.
    int api_flag = job != nullptr ? job->apiFlag() : -1;
    const Transition* t = find(step_state, code, api_flag);
    // Such a row only redirects: the end-of-step row for the same code replaces it whole, so the
    // messages, record and state of the first row are not applied.
    if (t != nullptr && t->then == Then::END_OF_STEP) {
        t = findEndOfStep(code, api_flag);
    }
    if (t == nullptr) {
        return;
    }
    switch (t->first) {
        case First::MESSAGES:
            setStepMessages(step, index);
            break;
        case First::END_TEXT:
            step->step()->messages("Keldane");
            break;
        case First::NO_TEXT:
            break;
    }
    // Three cases: REPORTED stores the code as it came in, KEEP leaves the machine's status alone,
    // and any other value is itself the status to store, whatever the machine reported.
    if (t->record == REPORTED) {
        record(step, index, code);
    } else if (t->record != KEEP) {
        record(step, index, t->record);
    }
    if (t->step_state_to != KEEP) {
        store_.requeueStep(step, t->step_state_to);
    }
    switch (t->then) {
        case Then::REMOVE:
            removeStep(step, nullptr);
            break;
        case Then::VACATE:
            vacateStep(step, nullptr);
            break;
        case Then::REJECT:
            rejectStep(step, index);
            break;
        case Then::COMPLETION:
            handleCompletion(step);
            break;
        case Then::MARK_RUNNING:
            markStepRunning(step);
            break;
        case Then::TRY_TO_ENQUEUE:
            orders_->tryToEnqueue(step);
            break;
        case Then::SWITCH_TO_STARTING:
            switchToStarting(step, code, index);
            break;
        case Then::RESUME:
            resumeStep(step);
            break;
        case Then::SWITCH_TO_PREEMPTED:
            switchToPreempted(step);
            break;
        case Then::END_OF_STEP:
        case Then::NOTHING:
            break;
    }
}

// One machine's report moves the others too. With three machines pending and a code for index 1,
// all three are first recorded as starting, then the starting row for that code is applied to
// index 1 alone.
void StepLifecycle::switchToStarting(ScheddStep* step, int code, int index) {
    int n = machines_of(step);
    for (int i = 0; i < n; ++i) {
        if (state_at(step, i) == Status::STATE_PENDING) {
            record(step, i, Status::STATE_STARTING);
        }
    }
    // The state is passed in, not read from the step, so the starting rows apply although this
    // method has not moved the step to Starting itself.
    handleState(step, Step::STATE_STARTING, code, index);
}

// Runs again for each completion report until every machine is accounted for. Machine 0 is the
// master: its exit status becomes the completion code of the step.
void StepLifecycle::handleCompletion(ScheddStep* step) {
    KwStep* kw = step->step();
    Status* first = status_at(step, 0);
    bool master_done = first != nullptr && first->state() == Status::STATE_COMPLETED;
    if (master_done) {
        kw->completionCode(first->exitStatus());
    }
    int n = machines_of(step);
    // The test for Complete Pending keeps the complete order to one round: the first pass with the
    // master done sends it and moves the step, and the reports that follow skip this block.
    if (kw->jobType() == Step::PARALLEL_JOB && master_done && kw->state() != Step::STATE_COMPLETE_PENDING) {
        dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n",
                 kw->id().data(), n - 1);
        orders_->sendCommands(step, kw, 89, nullptr);
        store_.requeueStep(step, Step::STATE_COMPLETE_PENDING);
    }
    bool finished = true;
    for (int i = 0; i < n; ++i) {
        int s = state_at(step, i);
        // A machine that is idle or removed has nothing left to report and counts as completed.
        // With statuses completed, idle and running, machine 1 is recorded as completed and
        // machine 2 keeps the step open. The loop does not stop at the first unfinished machine,
        // so later ones are still recorded.
        if (s == Status::STATE_IDLE || s == Status::STATE_REMOVED) {
            record(step, i, Status::STATE_COMPLETED);
        } else if (s != Status::STATE_COMPLETED) {
            finished = false;
        }
    }
    if (!finished) {
        return;
    }
    // A checkpoint order that ends in a vacate (checkpoint and flush, checkpoint and hold) takes the step
    // off its machines instead of completing it.
    if (kw->vacateAfterCkpt || kw->holdAfterCkpt) {
        vacateStep(step, nullptr);
    } else {
        completeStep(step, Step::STATE_COMPLETED);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The start road

void StepLifecycle::markStepRunning(ScheddStep* step) {
    static const char* fn = "void KwDaemon::markStepRunning(ScheddStep*)";
    KwStep* kw = step->step();
    // A repeated report for a running step must stop here, or the dispatch count would rise and
    // the owner and negotiator would be told again.
    if (kw->state() == Step::STATE_RUNNING) {
        return;
    }
    // An API job needs every machine at exactly Starting, while any other step needs only machine
    // 0 Running. Until then the method returns and a later report tries again.
    bool ready = api_job(step) ? every_machine(step, [](int s) { return s == Status::STATE_STARTING; })
                               : state_at(step, 0) == Status::STATE_RUNNING;
    if (!ready) {
        return;
    }
    // Saved before requeueStep replaces it; the report to the negotiator needs the state the step
    // came from.
    int previous = kw->state();
    kw->dispatchCount(kw->dispatchCount() + 1);
    store_.requeueStep(step, Step::STATE_RUNNING);
    kw->numberOfNetworks(numberOfNetworks());
    dprintfx(D_NETWORKS, "ZOL: %s: set number_of_networks = %d for step %s\n", fn, kw->numberOfNetworks(),
             kw->id().data());
    if (api_job(step)) {
        api_.tellAPI(step);
    }
    reports_.tellCMRunning(step, previous);
    notices_.notifyUser(step, MAIL_TRACKER_ONLY, Step::STATE_RUNNING);
    // The execution daemon had its answer before this change; the step's end, or the queue's flusher a few
    // milliseconds on, syncs it.
    store_.writeStepToJobQueue(kw, fn, false);
}

void StepLifecycle::resumeStep(ScheddStep* step) {
    static const char* fn = "void KwDaemon::resumeStep(ScheddStep*)";
    KwStep* kw = step->step();
    // All machines at Pending or Starting mean the step goes back to the start road. This test
    // comes first, so a step with every machine at Starting takes this way although it would also
    // pass the running test.
    bool early =
        every_machine(step, [](int s) { return s == Status::STATE_PENDING || s == Status::STATE_STARTING; });
    bool running = !early && every_machine(step, [](int s) {
        return s == Status::STATE_STARTING || s == Status::STATE_RUNNING;
    });
    // A mixture such as one machine pending and one running fits neither test, so the step waits
    // for another report.
    if (!early && !running) {
        return;
    }
    // Only a resume out of a preemption adds to the preempted time: a step resumed while it ran keeps
    // the stamp of an earlier preemption, whose time was counted when that one ended.
    const int from = kw->previousState();
    const bool was_preempted = from == Step::STATE_PREEMPTED || from == Step::STATE_PREEMPT_PENDING;
    long long now = static_cast<long long>(kz_time());
    // With a stamp of 1000, the clock at 1060 and 30 already counted, the preempted time becomes
    // 90. A clock that stands at or before the stamp adds nothing, so the total cannot shrink.
    if (was_preempted && kw->preemptTimeStamp() > 0 && now > kw->preemptTimeStamp()) {
        kw->preemptedTime(kw->preemptedTime() + (now - kw->preemptTimeStamp()));
    }
    if (early) {
        // The move to Pending comes before markStepRunning, which does nothing for a step already
        // Running and reports Pending as the previous state if it goes ahead.
        store_.requeueStep(step, Step::STATE_PENDING);
        reports_.tellCM(step, Step::STATE_PENDING);
        if (api_job(step)) {
            markStepRunning(step);
        } else {
            orders_->tryToEnqueue(step);
        }
    } else {
        store_.requeueStep(step, Step::STATE_RUNNING);
        reports_.tellCMRunning(step, Step::STATE_RESUME_PENDING);
    }
    // Reached from both branches, so the new state and the added preempted time are written
    // together.
    store_.writeStepToJobQueue(kw, fn);
}

void StepLifecycle::switchToPreempted(ScheddStep* step) {
    static const char* fn = "void KwDaemon::switchToPreempted(ScheddStep*)";
    KwStep* kw = step->step();
    int n = machines_of(step);
    int preempted = 0;
    for (int i = 0; i < n; ++i) {
        preempted += state_at(step, i) == Status::STATE_PREEMPTED ? 1 : 0;
    }
    if (preempted == n) {
        store_.requeueStep(step, Step::STATE_PREEMPTED);
        reports_.tellCM(step, Step::STATE_PREEMPTED);
        store_.writeStepToJobQueue(kw, fn);
        return;
    }
    const Job* job = kw->job();
    // Once all but one machine are preempted, machine 0 gets its own preempt order: with four
    // machines, when the third has reported. The test n > 1 matters, since for a single machine
    // that is not yet preempted, 0 == n - 1 would hold and send the order.
    if (kw->jobType() == Step::PARALLEL_JOB && job != nullptr && job->apiFlag() == 0 && n > 1 &&
        preempted == n - 1) {
        orders_->sendStartdPreempt(step->machine(0), step, 0);
    }
}

void StepLifecycle::syncNewStep(ScheddStep* step) {
    KwStep* kw = step->step();
    // A step without its KwStep gets -1, which matches none of the three states, so it is left
    // alone.
    int s = kw != nullptr ? kw->state() : -1;
    if (s != Step::STATE_REJECT_PENDING && s != Step::STATE_REMOVE_PENDING &&
        s != Step::STATE_VACATE_PENDING) {
        return;
    }
    int n = machines_of(step);
    for (int i = 0; i < n; ++i) {
        int m = state_at(step, i);
        if (m == 6 || m == 7) {
            // Only the machine's recorded status changes; the step itself stays in its pending
            // state.
            record(step, i, Status::STATE_RUNNING);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Forced transitions

void StepLifecycle::forcedThread(void* arg) {
    const char* fn = nullptr;
    auto* block = static_cast<ForcedBlock*>(arg);
    fn = block->code == 15   ? "forceIdleThread"
         : block->code == 13 ? "forceRemoveThread"
                             : "forceRejectThread";
    ScheddStep* step = block->step;
    auto* machine = dynamic_cast<KzMachine*>(block->machine.get());
    // Everything about the step is looked up after the lock is held, because it may have changed
    // between the start of the thread and now.
    step->Lock(fn, __LINE__);
    // If the step has no entry for the machine any more, the index is -1 and the force is dropped;
    // the lock, the reference and the block are still released below.
    int index = machine != nullptr && step->step() != nullptr ? step->machineIndex(machine) : -1;
    if (index >= 0) {
        string text;
        if (block->code == 12) {
            text = block->has_reason
                       ? string("The Schedd daemon forced this step into reject state. ") + block->reason
                       : string(
                             "The Schedd daemon forced this step into reject state due to an "
                             "internal communication error, attempting to communicate with Startd "
                             "on ") +
                             machine->name() + ".";
        } else {
            text = string(
                       "The Schedd daemon forced this job into reject state due to an internal communication "
                       "error, attempting to communicate with startd on ") +
                   machine->name() + ".\n";
        }
        // The message has to be in place before updateJobStatus, whose row may copy it into the
        // step's text.
        if (Status* st = status_at(step, index)) {
            st->setMessage(text, 2);
            step->messageSlot(index, st);
        }
        // Without a Status the handler still acts on the step; only the machine's own status cannot be
        // recorded.
        block->lifecycle->updateJobStatus(step, block->code, index);
    }
    step->UnLock(fn, __LINE__);
    // Released only after the unlock, since this may be the last reference and the lock is part of
    // the step.
    step->rel_stepRef(fn);
    delete block;
}

void StepLifecycle::startForced(ScheddStep* step, KzMachine* machine, int code, const string* reason,
                                const char* what) {
    const char* thread = code == 15   ? "forceIdleThread"
                         : code == 13 ? "forceRemoveThread"
                                      : "forceRejectThread";
    const char* verb = code == 15 ? "vacate" : code == 13 ? "remove" : "reject";
    auto* block = new ForcedBlock{this,
                                  step,
                                  Ref<Machine>(machine, what),
                                  code,
                                  reason != nullptr ? *reason : string(),
                                  reason != nullptr};
    // Taken before the start, because the new thread may run to its end and release it before
    // Thread::start returns here.
    step->get_stepRef(what);
    int rc = Thread::start(Thread::default_attrs, &StepLifecycle::forcedThread, block, 1, thread);
    // No thread exists to clean up, so the reference and the block are given back here. After a
    // successful start both belong to the thread and the block must not be touched again.
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to %s step %s.  rc = %d\n", what, verb, step->id().data(),
                 rc);
        step->rel_stepRef(what);
        delete block;
        return;
    }
    dprintfx(D_STEP, "%s: Thread TI-%d successfully started to %s step.\n", what, rc, verb);
}

void StepLifecycle::forceIdle(ScheddStep* step, int index) {
    startForced(step, step->machine(index), 15, nullptr, "forceIdle");
}

void StepLifecycle::forceRemove(ScheddStep* step, int index) {
    forceRemoveByMachine(step, step->machine(index));
}

// A machine the step has no Status for is logged and skipped, and one already completed or removed
// needs no thread, as it no longer holds the step.
void StepLifecycle::forceRemoveByMachine(ScheddStep* step, KzMachine* machine) {
    static const char* fn = "void KwDaemon::forceRemoveByMachine(ScheddStep*, KzMachine*)";
    Status* st =
        machine != nullptr && step->step() != nullptr ? step->step()->machineStatus(*machine) : nullptr;
    if (st == nullptr) {
        dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n", fn,
                 machine != nullptr ? machine->name().data() : "unknown", step->id().data());
        return;
    }
    if (st->state() == Status::STATE_COMPLETED || st->state() == Status::STATE_REMOVED) {
        return;
    }
    startForced(step, machine, 13, nullptr, "forceRemove");
}

void StepLifecycle::forceReject(ScheddStep* step, KzMachine* machine, const string& reason) {
    // An empty reason is passed as null, which makes the thread use its default text instead of a
    // sentence that ends without a cause.
    startForced(step, machine, 12, reason.empty() ? nullptr : &reason, "forceReject");
}

void StepLifecycle::statusCommandThread(void* arg) {
    static const char* fn = "startJobStatusCommand";
    auto* block = static_cast<StatusCommandBlock*>(arg);
    ScheddStep* step = block->step;
    step->Lock(fn, __LINE__);
    // A machine that is not a KzMachine gives null from the cast, and jobStatusCommand then
    // returns without a change.
    block->lifecycle->jobStatusCommand(dynamic_cast<KzMachine*>(block->machine.get()), step);
    step->UnLock(fn, __LINE__);
    step->rel_stepRef(fn);
    delete block;
}

void StepLifecycle::startJobStatusCommand(ScheddStep* step, KzMachine* machine) {
    static const char* fn = "startJobStatusCommand";
    auto* block = new StatusCommandBlock{this, step, Ref<Machine>(machine, fn)};
    // The reference for the thread, taken before the start for the same reason as in startForced.
    step->get_stepRef(fn);
    int rc = Thread::start(Thread::default_attrs, &StepLifecycle::statusCommandThread, block, 1, fn);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
                 step->id().data(), rc);
        step->rel_stepRef(fn);
        delete block;
        return;
    }
    dprintfx(D_STEP, "doScanQueueJob: Thread TI-%d successfully started to perform jobStatusCommand.\n", rc);
}

void StepLifecycle::withdrawScaleAcrossSteps() {
    static const char* fn = "void KwDaemon::drainCommand(bool)";
    KzCluster* cluster = KzConfig::processCluster();
    if (cluster == nullptr || cluster->isScaleAcrossMain() == 0) {
        return;
    }
    for (ScheddStep* s : store_.collectSteps(fn)) {
        // The Ref lives for one pass of the loop, so the step stays valid until after its UnLock
        // and is let go before the next one is locked.
        Ref<ScheddStep> step = Ref<ScheddStep>::adopt(s, fn);
        step->Lock(fn, __LINE__);
        KwStep* kw = step->step();
        if (kw != nullptr && kw->isScaleAcross()) {
            switch (kw->state()) {
                case Step::STATE_PENDING:
                case Step::STATE_STARTING:
                case Step::STATE_RUNNING:
                case Step::STATE_COMPLETE_PENDING:
                case Step::STATE_REJECT_PENDING:
                case Step::STATE_REMOVE_PENDING:
                case Step::STATE_VACATE_PENDING:
                case Step::STATE_COMPLETED:
                case Step::STATE_REMOVED:
                case Step::STATE_CANCELED:
                case Step::STATE_NOT_QUEUED:
                    break;
                // The cases above are the exceptions, and every state not named there is
                // withdrawn. A state added to Step without a case here would be withdrawn too.
                default:
                    dprintfx(D_STEP, "Remove scale-across step %s from all local clusters.\n",
                             step->id().data());
                    // The central managers are told first, while the step still has the clusters
                    // that name them; the next call clears that list.
                    reports_.tellClusterCMs(step.get(), Step::STATE_REMOVED);
                    kw->removeAllStepClusters();
                    break;
            }
        }
        step->UnLock(fn, __LINE__);
    }
}
