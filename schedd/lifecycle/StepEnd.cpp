// The outcomes of the step lifecycle: completion, removal, rejection, vacate, the negotiator's not-run
// notice and the end of a coschedule group.
#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/DrainControl.h"
#include "schedd/FairShareTransactions.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/ScheddTimers.h"
#include "schedd/lifecycle/OwnerNotices.h"
#include "schedd/lifecycle/StepFinish.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepOrderSender.h"
#include "schedd/lifecycle/StepReports.h"
#include "schedd/lifecycle/StepStates.h"

using namespace step_states;

namespace {

// What a coschedule termination thread is given.
struct CoscheduleBlock {
    StepLifecycle* lifecycle;
    ScheddStep* step;
    // A Status state code, not a Step one: coscheduleThread acts on Status::STATE_REMOVED and
    // Status::STATE_REQUEUE and does nothing for other values.
    int code;
};

// The rejection settings: the limit (below 0 none) and the action (CANCEL, SYSHOLD, or HOLD).
int max_rejects() {
    const KzStanza* cluster = KzConfig::this_cluster;
    return cluster != nullptr ? cluster->get_int(KW_MAX_JOB_REJECT) : -1;
}

// Without a cluster stanza this is HOLD. rejectLimit compares against CANCEL and SYSHOLD alone, so
// any other text in the setting also ends as a user hold.
string reject_action() {
    const KzStanza* cluster = KzConfig::this_cluster;
    return cluster != nullptr ? cluster->get_string(KW_ACTION_ON_MAX_REJECT) : string("HOLD");
}

}  // namespace

// Collects the names of the machines the step has now. Callers take the list before the step gives
// up its dispatch data and hand it to removeStatusFiles afterwards, when the step can no longer be
// asked.
Vector<string> StepLifecycle::machineNames(KwStep* kw) {
    Vector<string> names(0, 5);
    Step::MachineStatusList::cursor_t cursor = nullptr;
    for (KzMachine* m = kw->getFirstMachine(cursor); m != nullptr; m = kw->getNextMachine(cursor)) {
        names.insert(m->name());
    }
    return names;
}

void StepLifecycle::removeStatusFiles(const string& step_id, long long dispatch_time, Vector<string>& names) {
    // A scale-across step gets one order per step cluster once the step clusters are part of the daemon.
    if (names.size() > 0) {
        orders_->sendHierJobCmd(step_id, 17, names, nullptr, dispatch_time, nullptr);
    }
}

void StepLifecycle::setStepMessages(ScheddStep* step, int index) {
    Status* st = index >= 0 ? step->messageSlot(index) : nullptr;
    if (st == nullptr || st->messages().size() == 0) {
        dprintfx(D_STEP, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    for (int i = 0; i < st->messages().size(); ++i) {
        step->step()->messages(st->messages()[i]);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Rejection

bool StepLifecycle::rejectLimit(ScheddStep* step) {
    // The result tells the caller whether the step is finished: true after a cancel, when the
    // caller must stop, and false both below the limit and after a hold, when the caller still
    // goes on to requeue the step to idle.
    KwStep* kw = step->step();
    int limit = max_rejects();
    // With a limit of 3, counts of 0 to 2 pass and 3 triggers the action. A limit of 0 triggers it
    // at the first check.
    if (limit < 0 || step->rejectCount < limit) {
        return false;
    }
    string action = reject_action();
    if (strcmpx(action.data(), "CANCEL") == 0) {
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n",
                 kw->id().data(), step->rejectCount);
        completeNonRestartableJob(step, MAIL_REJECT_LIMIT);
        return true;
    }
    int kind = strcmpx(action.data(), "SYSHOLD") == 0 ? KzHoldParms::HOLD_SYSTEM : KzHoldParms::HOLD_USER;
    reports_.holdStep(step, kind);
    dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n",
             kw->id().data(), step->rejectCount);
    notices_.notifyUser(step, MAIL_REJECT_LIMIT, Step::STATE_REJECTED);
    // Cleared after the log line above has printed it. A step released from the hold can then be
    // rejected up to the limit again before the next action.
    step->rejectCount = 0;
    return false;
}

// May run more than once for a rejection. The first call sends the vacate orders and returns while
// machines still hold the step; a later call, made when sendCommands finds nothing left to wait
// for, applies the reject limit and requeues the step.
void StepLifecycle::rejectStep(ScheddStep* step, int index) {
    static const char* fn = "void KwDaemon::rejectStep(ScheddStep*, int)";
    Announcement announcement(*this, step);
    KwStep* kw = step->step();
    if (index >= 0) {
        Status* st = status_at(step, index);
        if (st != nullptr && st->messages().size() > 0) {
            string reasons;
            for (int i = 0; i < st->messages().size(); ++i) {
                reasons += "\t";
                reasons += st->messages()[i];
            }
            dprintfx(D_ALWAYS, "REJECT_STEP: Step %s reject_count=%d rejected for this reason: %s\n",
                     kw->id().data(), step->rejectCount, reasons.data());
        }
    }
    // The first machine to reject is kept through later calls, which may carry another index, so
    // the negotiator is told of the machine that started the rejection.
    if (step->rejectMachineIndex < 0) {
        step->rejectMachineIndex = index;
    }
    // Vacate orders to every machine that still holds the step; the rejection finishes when their status
    // updates bring the step back here.
    if (orders_->sendCommands(step, kw, 56, nullptr) == 0) {
        return;
    }
    // Only the built-in scheduler's steps are held or canceled here: an external scheduler decides on its
    // own steps.
    if (builtin_scheduler(step) && rejectLimit(step)) {
        return;
    }
    // The names of the step's machines, taken before the move to idle drops its dispatch data; the virtual
    // addresses of a checkpointable parallel step go back to their server.
    Vector<string> names = machineNames(kw);
    kw->releaseVirtualAddresses();
    long long dispatched = kw->dispatchTime();
    string machine;
    if (ScheddMachine* m = step->machine(step->rejectMachineIndex)) {
        machine = m->name();
    }
    store_.requeueStep(step, Step::STATE_IDLE);
    reports_.tellCMRejected(step, machine);
    // A checkpoint requester waiting on the step hears that the step ended first.
    api_.tellCkptAPI(step);
    store_.writeStepToJobQueue(kw, fn);
    removeStatusFiles(kw->id(), dispatched, names);
}

// Goes around requeueStep and enterEndState, so stepEnded does not run here. Both callers check
// first that the step is not in Not Run already.
void StepLifecycle::notRunInPlace(ScheddStep* step) {
    KwStep* kw = step->step();
    dprintfx(D_ALWAYS, "KZ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", kw->id().data(),
             Step::stateName(kw->previousState()), kw->stateName(), Step::stateName(Step::STATE_NOT_RUN));
    // The step leaves its state's counter and enters Not Run's; the end-state bookkeeping (history, the
    // job's count of finished steps) waits for the API process to complete the job.
    store_.dequeueStep(step);
    kw->changeState(Step::STATE_NOT_RUN);
    store_.setStepCounts(kw);
    checkDrainEnd();
}

// Handles a start refused by the job manager itself, so no vacate orders are sent, unlike
// rejectStep. An API job's step is parked in Not Run for its API process; other steps return to
// idle until the reject limit cancels or holds them.
void StepLifecycle::scheddRejectStep(ScheddStep* step) {
    static const char* fn = "void KwDaemon::scheddRejectStep(ScheddStep*)";
    Announcement announcement(*this, step);
    KwStep* kw = step->step();
    kw->releaseVirtualAddresses();
    if (api_job(step)) {
        if (kw->state() != Step::STATE_NOT_RUN) {
            notRunInPlace(step);
        }
        // The API process hears of it and ends the job.
        api_.tellAPI(step);
        reports_.tellCM(step, Step::STATE_REMOVED);
        return;
    }
    // Counted before the check, so with a limit of 3 the third refusal (2 becoming 3) already
    // triggers the action.
    step->rejectCount += 1;
    // Unlike a rejection by a machine, a start refused by the job manager counts toward the limit for the
    // steps of every scheduler.
    if (rejectLimit(step)) {
        return;
    }
    store_.requeueStep(step, Step::STATE_IDLE);
    reports_.tellCM(step, Step::STATE_REJECTED);
    store_.writeStepToJobQueue(kw, fn);
    notices_.notifyUser(step, MAIL_NOT_RUNNABLE, Step::STATE_NOT_RUN);
}

// ---------------------------------------------------------------------------------------------------------
// Vacate

void StepLifecycle::vacateStep(ScheddStep* step, int* result) {
    static const char* fn = "void KwDaemon::vacateStep(ScheddStep*, int*)";
    Announcement announcement(*this, step);
    KwStep* kw = step->step();
    // Every call puts the step in Vacate Pending first. While machines still hold it the method
    // ends at the sendCommands test; the rest runs in a call made when none does, and takes the
    // step on to idle or, if it cannot be restarted, to removal.
    store_.requeueStep(step, Step::STATE_VACATE_PENDING);
    if (orders_->sendCommands(step, kw, 56, result) == 0) {
        return;
    }
    const StepVars* vars = kw->stepVars();
    if (vars == nullptr || !vars->flagIsSet(StepVars::RESTARTABLE)) {
        completeNonRestartableJob(step, MAIL_NONRESTARTABLE_ENDED);
        return;
    }
    // The usage of a step that ran counts for fair share (sent with its completion). The virtual addresses
    // of a checkpointable parallel step go back to their server (its restart takes them again). A
    // checkpoint requester waiting on the step hears that the step ended first.
    if (kw->dispatchTime() > 0) {
        fair_share::addStep(step, 1, "vacateStep");
    }
    kw->releaseVirtualAddresses();
    api_.tellCkptAPI(step);
    // Names and dispatch time are taken before restoreStepToIdle and requeueStep, since the status
    // files to delete belong to the dispatch that ends here.
    Vector<string> names = machineNames(kw);
    long long dispatched = kw->dispatchTime();
    kw->vacateAfterCkpt = false;
    kw->holdAfterCkpt = false;
    kw->restoreStepToIdle(false);
    notices_.notifyUser(step, MAIL_COMPLETION, Step::STATE_VACATED);
    store_.requeueStep(step, Step::STATE_IDLE);
    // Worked out afresh from the present flags, so a mark left by an earlier vacate does not
    // survive once the user hold is gone.
    kw->vacateAndHold = false;
    if ((kw->flags() & Step::USER_HOLD) != 0) {
        kw->vacateAndHold = true;
        dprintfx(D_ALWAYS, "Setting step %s to vacate and hold\n", kw->id().data());
    }
    reports_.tellCM(step, Step::STATE_VACATED);
    store_.writeStepToJobQueue(kw, fn);
    removeStatusFiles(kw->id(), dispatched, names);
}

// ---------------------------------------------------------------------------------------------------------
// Removal

void StepLifecycle::doJobRemoveCommand(ScheddStep* step, int* result) {
    Announcement announcement(*this, step);
    KwStep* kw = step->step();
    dprintfx(D_STEP, "REMOVE_STEP: Step %s starting remove.\n", kw->id().data());
    int s = kw->state();
    if (s == Step::STATE_REMOVE_PENDING || s == Step::STATE_COMPLETED || s == Step::STATE_REMOVED ||
        s == Step::STATE_NOT_RUN) {
        dprintfx(D_STEP, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n",
                 kw->id().data());
        return;
    }
    // A step of an API job that allocates no machines is removed through its API process.
    if (api_job(step) && (kw->flags() & Step::NO_ALLOCATE) != 0) {
        api_.tellISS(step);
    }
    if (s != Step::STATE_RUNNING) {
        step->flags |= ScheddStep::NO_MAIL;
    }
    removeStep(step, result);
}

// Can be entered again for the same step: a first call moves it to Remove Pending and sends the
// orders, and a later call in Remove Pending skips the move, asks sendCommands again and, with
// nothing left to wait for, completes the step as Removed.
void StepLifecycle::removeStep(ScheddStep* step, int* result) {
    Announcement announcement(*this, step);
    KwStep* kw = step->step();
    Status* first = status_at(step, 0);
    // The exit status of the first machine becomes the step's completion code, but just when that
    // machine reports Removed; otherwise the code is left as it was.
    if (first != nullptr && first->state() == Status::STATE_REMOVED) {
        kw->completionCode(first->exitStatus());
    }
    int entry = kw->state();
    switch (entry) {
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_VACATE_PENDING:
            store_.requeueStep(step, Step::STATE_REMOVE_PENDING);
            break;
        case Step::STATE_REMOVE_PENDING:
            break;
        // No orders go out and completeStep is skipped, so its notices and reports are not made
        // for a step already set aside as Not Run.
        case Step::STATE_NOT_RUN:
            enterEndState(step, Step::STATE_REMOVED);
            return;
        case Step::STATE_REMOVED:
            return;
        default: {
            store_.requeueStep(step, Step::STATE_REMOVE_PENDING);
            if ((step->flags & ScheddStep::PURGING_TRANSACTIONS) != 0) {
                return;
            }
            int n = step->activeTransactionCount();
            if (n > 0) {
                dprintfx(D_STEP, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n",
                         kw->id().data(), n);
                // The flag is up just while the purge runs, so a removal entered from inside it
                // through this branch returns at the test above rather than purging again.
                step->flags |= ScheddStep::PURGING_TRANSACTIONS;
                step->purgeTransActions();
                step->flags &= ~ScheddStep::PURGING_TRANSACTIONS;
            } else {
                dprintfx(D_STEP, "REMOVE_STEP: Step %s no transactions to be purged.\n", kw->id().data());
            }
            break;
        }
    }
    if (orders_->sendCommands(step, kw, 53, result) == 0) {
        return;
    }
    completeStep(step, Step::STATE_REMOVED);
}

// ---------------------------------------------------------------------------------------------------------
// Completion

void StepLifecycle::completeStep(ScheddStep* step, int end_state) {
    // Shared end of Removed, Not Run and Completed. Dates, usage and status are settled first,
    // then the notices and reports go out, then the step enters its end state; the status file
    // removal that follows uses copies taken before that move.
    static const char* fn = "void KwDaemon::completeStep(ScheddStep*, Step::state_code)";
    Announcement announcement(*this, step);
    KwStep* kw = step->step();
    // While a checkpoint order's requester waits, the completion waits for the checkpoint's end, unless the
    // order itself ends the step (hold, vacate or terminate after the checkpoint).
    if (kw->ckptApiPort() >= 0) {
        if (!kw->holdAfterCkpt && !kw->vacateAfterCkpt && !kw->terminateAfterCkpt &&
            !kw->signalledDuringCkpt) {
            // The intended end state is saved with the flag, so the later completion can use the
            // outcome decided now, for example Removed.
            kw->completionDeferred = true;
            kw->deferredCompletionState = end_state;
            dprintfx(D_ALWAYS, "%s The completion (%s) waits for the checkpoint's end.\n", kw->id().data(),
                     Step::stateName(static_cast<Step::state_code>(end_state)));
        }
        return;
    }
    completions_.fetch_add(1);
    kw->completionDate(static_cast<long long>(kz_time()));
    kw->recalcUsageTotal();
    store_.storeCompleteStepStatus(kw, end_state);
    // Set by notRun, whose notice came from the negotiator, which therefore needs no report back.
    bool not_runnable = (step->flags & ScheddStep::NOT_RUNNABLE) != 0;
    switch (end_state) {
        case Step::STATE_REMOVED:
            notices_.notifyUser(step, MAIL_COMPLETION, Step::STATE_REMOVED);
            if (!not_runnable) {
                reports_.tellCM(step, Step::STATE_REMOVED);
            }
            break;
        case Step::STATE_NOT_RUN:
            notices_.notifyUser(step, MAIL_NOT_RUNNABLE, Step::STATE_NOT_RUN);
            break;
        case Step::STATE_COMPLETED:
            notices_.notifyUser(step, MAIL_COMPLETION, Step::STATE_COMPLETED);
            if (!not_runnable) {
                dprintfx(D_STEP, "%s: Telling CM that step %s is complete.\n", fn, kw->id().data());
                reports_.tellCMCompleted(step, kw->completionCode());
            }
            break;
        default:
            break;
    }
    // Taken before enterEndState, because that can start the thread which terminates the whole job
    // once its last step is counted.
    int machines = kw->machineCount();
    Vector<string> names = machineNames(kw);
    string id = kw->id();
    long long dispatched = kw->dispatchTime();
    kw->releaseVirtualAddresses();
    enterEndState(step, end_state);
    if (machines != 0) {
        removeStatusFiles(id, dispatched, names);
    }
    if (api_job(step)) {
        api_.tellAPI(step);
    }
    fair_share::addStep(step, 0, "KwDaemon::completeStep");
    if (ckpt_files_ != nullptr) {
        ckpt_files_->recordCkptFileName(*kw);
    }
}

// The order matters: stepEnded looks at the step's state and returns without history or counting
// unless requeueStep has already put it in an end state.
void StepLifecycle::enterEndState(ScheddStep* step, int end_state) {
    store_.requeueStep(step, end_state);
    finish_.stepEnded(step);
}

// Used by rejectLimit and vacateStep, each with its own mail. From a vacate, the step is in Vacate
// Pending: doJobRemoveCommand lets it through and sets NO_MAIL, removeStep moves it to Remove
// Pending and sends order 53, and completeStep ends it as Removed when no machine has to answer.
void StepLifecycle::completeNonRestartableJob(ScheddStep* step, int mail) {
    Announcement announcement(*this, step);
    KwStep* kw = step->step();
    dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", kw->id().data());
    kw->completionDate(static_cast<long long>(kz_time()));
    notices_.notifyUser(step, mail, Step::STATE_REMOVED);
    reports_.tellCM(step, Step::STATE_REMOVED);
    doJobRemoveCommand(step, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Not run

void StepLifecycle::notRun(ScheddStep* step, const string& messages) {
    Announcement announcement(*this, step);
    KwStep* kw = step->step();
    kw->completionCode(1002);
    kw->messages(messages);
    step->flags |= ScheddStep::NOT_RUNNABLE;
    if (api_job(step)) {
        dprintfx(D_ALWAYS, "NOT_RUN: Forwarding NOTRUN to API.\n");
        if (kw->state() != Step::STATE_NOT_RUN) {
            notRunInPlace(step);
        }
        kw->dispatchStart(0);
        api_.tellAPI(step);
        return;
    }
    completeStep(step, Step::STATE_NOT_RUN);
}

// ---------------------------------------------------------------------------------------------------------
// The coschedule group

void StepLifecycle::terminateCoscheduleSteps(ScheddStep* step, int code) {
    // Looks for the other coschedule steps of the job and gives each its own thread, which takes
    // that step's lock; no step lock is taken here. The step passed in is left to the caller.
    static const char* fn = "void KwDaemon::terminateCoscheduleSteps(ScheddStep*, Status::state_code)";
    ScheddJob* sj = step->job();
    if (sj == nullptr || sj->job() == nullptr) {
        return;
    }
    sj->get_jobRef(fn);
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = sj->job()->getFirstStep(cursor); s != nullptr; s = sj->job()->getNextStep(cursor)) {
        const StepVars* vars = s->stepVars();
        if (vars == nullptr || !vars->flagIsSet(StepVars::COSCHEDULE)) {
            continue;
        }
        ScheddStep* other = store_.findStep(s->id(), fn);
        if (other == nullptr) {
            continue;
        }
        if (other == step) {
            other->rel_stepRef(fn);
            continue;
        }
        // The lookup's reference passes to the thread.
        auto* block = new CoscheduleBlock{this, other, code};
        int rc = Thread::start(Thread::default_attrs, &StepLifecycle::coscheduleThread, block, 1,
                               "terminateCoscheduleStepThread");
        // No thread ran, so the reference and the block are still owned here. After a successful
        // start neither may be touched, since the thread deletes the block and releases the step.
        if (rc < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot start thread to terminate step %s.  rc = %d\n", fn,
                     other->id().data(), rc);
            other->rel_stepRef(fn);
            delete block;
        }
    }
    sj->rel_jobRef(fn);
}

void StepLifecycle::coscheduleThread(void* arg) {
    static const char* fn = "static void KwDaemon::terminateCoscheduleStepThread(void*, void*)";
    auto* block = static_cast<CoscheduleBlock*>(arg);
    ScheddStep* step = block->step;
    StepLifecycle* self = block->lifecycle;
    int code = block->code;
    delete block;
    step->Lock(fn, __LINE__);
    if (KwStep* kw = step->step()) {
        // Read under the lock, since the step may have moved after the thread was started. A step
        // in neither group, such as one Completed or in Remove Pending, is left alone.
        int s = kw->state();
        bool quiet = s == Step::STATE_IDLE || s == Step::STATE_REJECT_PENDING ||
                     s == Step::STATE_VACATE_PENDING || s == Step::STATE_HOLD || s == Step::STATE_NOT_QUEUED;
        bool live = s == Step::STATE_PENDING || s == Step::STATE_STARTING || s == Step::STATE_RUNNING ||
                    s == Step::STATE_PREEMPTED || s == Step::STATE_PREEMPT_PENDING ||
                    s == Step::STATE_RESUME_PENDING;
        // Removal reaches waiting and active steps alike. A requeue reaches active ones alone: an
        // Idle step stays as it is, while a Running one is vacated.
        if ((quiet || live) && code == Status::STATE_REMOVED) {
            dprintfx(
                D_ALWAYS,
                "%s: Step %s is being removed because a coschedule step was removed by a Kelda_startd or "
                "Kelda_starter process\n",
                fn, kw->id().data());
            self->removeStep(step, nullptr);
        } else if (live && code == Status::STATE_REQUEUE) {
            dprintfx(D_ALWAYS,
                     "%s: Step %s is being vacated because a coschedule step was rejected or vacated by a "
                     "Kelda_startd or Kelda_starter process\n",
                     fn, kw->id().data());
            self->vacateStep(step, nullptr);
        }
    }
    // Unlocked first, because releasing the last reference may end the step's record.
    step->UnLock(fn, __LINE__);
    step->rel_stepRef(fn);
}
