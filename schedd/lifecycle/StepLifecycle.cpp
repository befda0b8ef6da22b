#include "schedd/lifecycle/StepLifecycle.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/dispatch/StartdPreemptOutboundTransaction.h"
#include "schedd/lifecycle/StepReports.h"

namespace {

bool api_job(ScheddStep* step) {
    const Job* job = step->step() != nullptr ? step->step()->job() : nullptr;
    return job != nullptr && job->apiFlag() == 1;
}

bool builtin_scheduler(ScheddStep* step) {
    const Job* job = step->step() != nullptr ? step->step()->job() : nullptr;
    return job == nullptr || job->schedulerId().empty() || job->schedulerId() == Job::BUILTIN_SCHEDULER;
}

// The Status of the machine at index of the step's table (null when the entry or its Status is missing).
Status* status_at(ScheddStep* step, int index) {
    ScheddMachine* m = step->machine(index);
    return m != nullptr && step->step() != nullptr ? step->step()->machineStatus(*m) : nullptr;
}

int state_at(ScheddStep* step, int index) {
    Status* st = status_at(step, index);
    return st != nullptr ? st->state() : -1;
}

// The number of entries of the machine table.
int machines_of(ScheddStep* step) {
    int n = step->step() != nullptr ? step->step()->machineCount() : 0;
    return n < step->machineTableSize() ? n : step->machineTableSize();
}

// True when every machine of the table has one of the states.
template <class Pred>
bool every_machine(ScheddStep* step, Pred pred) {
    int n = machines_of(step);
    for (int i = 0; i < n; ++i) {
        if (!pred(state_at(step, i))) {
            return false;
        }
    }
    return true;
}

void record(ScheddStep* step, int index, int code) {
    step->requeueStep(index, static_cast<Status::state_code>(code));
}

// What a forced transition thread is given.
struct ForcedBlock {
    StepLifecycle* lifecycle;
    ScheddStep* step;
    Ref<Machine> machine;
    int code;
    string reason;
    bool has_reason;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The state machine

void StepLifecycle::jobStatusCommand(KzMachine* machine, ScheddStep* step) {
    KwStep* kw = step->step();
    Status* st = machine != nullptr && kw != nullptr ? kw->machineStatus(*machine) : nullptr;
    int index = step->machineIndex(machine);
    if (st == nullptr || index < 0) {
        return;
    }
    st->flag(0);
    step->messageSlot(index, st);
    if (kw->dispatchStart() == 0) {
        kw->dispatchStart(st->startTime());
    }
    updateJobStatus(step, st->state(), index);
}

int StepLifecycle::updateJobStatus(ScheddStep* step, int code, int index) {
    KwStep* kw = step->step();
    if (kw == nullptr) {
        return 1;
    }
    ++updates_;
    if (dprintf_flag_is_set(D_STEP)) {
        ScheddMachine* m = step->machine(index);
        Status* st = status_at(step, index);
        string code_text = st != nullptr ? string(Status::stateName(code)) : to_string(code);
        dprintfx(
            D_STEP,
            "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new state (%s).\n",
            kw->id().data(), kw->stateName(), m != nullptr ? m->name().data() : "unknown", code_text.data());
    }
    int old = kw->state();
    switch (old) {
        case Step::STATE_IDLE:
        case Step::STATE_UNEXPANDED:
            handleIdle(step, code);
            break;
        case Step::STATE_PENDING:
            handlePending(step, code, index);
            break;
        case Step::STATE_STARTING:
            handleStarting(step, code, index);
            break;
        case Step::STATE_RUNNING:
            handleRunning(step, code, index);
            break;
        case Step::STATE_COMPLETE_PENDING:
            handleCompletePending(step, code, index);
            break;
        case Step::STATE_REJECT_PENDING:
            handleRejectPending(step, code, index);
            break;
        case Step::STATE_REMOVE_PENDING:
            handleRemovePending(step, code, index);
            break;
        case Step::STATE_VACATE_PENDING:
            handleVacatePending(step, code, index);
            break;
        case Step::STATE_PREEMPTED:
            handlePreempted(step, code, index);
            break;
        case Step::STATE_PREEMPT_PENDING:
            handlePreemptPending(step, code, index);
            break;
        case Step::STATE_RESUME_PENDING:
            handleResumePending(step, code, index);
            break;
        default:
            break;
    }
    // The other steps of a coschedule group end with this one once coscheduling is part of the daemon.
    // A drain under way ends when no step is running, pending, starting or being removed.
    if (daemon_.drainState() == KwDaemon::DRAINING && !daemon_.hasActiveSteps()) {
        daemon_.drainState(KwDaemon::DRAINED);
        daemon_.contextTimer().wakeup();
    }
    // The step-state-change event goes to the registered schedulers once scheduler registrations are part
    // of the daemon.
    return 1;
}

bool StepLifecycle::handleEndOfStep(ScheddStep* step, int code, int index) {
    bool api = api_job(step);
    switch (code) {
        case 11:
            record(step, index, 11);
            handleCompletion(step);
            return true;
        case 12:
            if (api) {
                setStepMessages(step, index);
                record(step, index, 13);
                removeStep(step, nullptr);
            } else {
                record(step, index, 0);
                daemon_.requeueStep(step, Step::STATE_REJECT_PENDING);
                rejectStep(step, index);
            }
            return true;
        case 13:
            if (api) {
                setStepMessages(step, index);
            }
            record(step, index, 13);
            removeStep(step, nullptr);
            return true;
        case 14:
            if (api) {
                setStepMessages(step, index);
                removeStep(step, nullptr);
            } else {
                vacateStep(step, nullptr);
            }
            return true;
        case 15:
            if (api) {
                setStepMessages(step, index);
                record(step, index, 13);
                removeStep(step, nullptr);
            } else {
                record(step, index, 0);
                vacateStep(step, nullptr);
            }
            return true;
        case 16:
            record(step, index, 13);
            removeStep(step, nullptr);
            return true;
        default:
            return false;
    }
}

void StepLifecycle::handleIdle(ScheddStep* step, int code) {
    if (code == 13 || ((code == 12 || code == 15) && api_job(step))) {
        removeStep(step, nullptr);
    }
}

void StepLifecycle::handlePending(ScheddStep* step, int code, int index) {
    switch (code) {
        case 2:
            record(step, index, 2);
            if (api_job(step)) {
                markStepRunning(step);
            } else {
                dispatch_->tryToEnqueue(step);
            }
            break;
        case 3:
        case 4:
            switchToStarting(step, code, index);
            break;
        default:
            handleEndOfStep(step, code, index);
            break;
    }
}

void StepLifecycle::switchToStarting(ScheddStep* step, int code, int index) {
    int n = machines_of(step);
    for (int i = 0; i < n; ++i) {
        if (state_at(step, i) == Status::STATE_PENDING) {
            record(step, i, 2);
        }
    }
    handleStarting(step, code, index);
}

void StepLifecycle::handleStarting(ScheddStep* step, int code, int index) {
    if (code == 3 || code == 4) {
        record(step, index, 4);
        markStepRunning(step);
        return;
    }
    handleEndOfStep(step, code, index);
}

void StepLifecycle::handleRunning(ScheddStep* step, int code, int index) {
    if (code == 16) {
        step->step()->messages("Keldane");
        record(step, index, 13);
        removeStep(step, nullptr);
        return;
    }
    if (code >= 11 && code <= 15) {
        handleEndOfStep(step, code, index);
    }
}

void StepLifecycle::handleCompletePending(ScheddStep* step, int code, int index) {
    if ((code >= 1 && code <= 4) || code == 18) {
        handleCompletion(step);
        return;
    }
    handleEndOfStep(step, code, index);
}

void StepLifecycle::handleRejectPending(ScheddStep* step, int code, int index) {
    bool api = api_job(step);
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 18:
            rejectStep(step, index);
            break;
        case 11:
            record(step, index, 0);
            rejectStep(step, index);
            break;
        case 12:
        case 15:
            if (api) {
                setStepMessages(step, index);
                record(step, index, 13);
                removeStep(step, nullptr);
            } else {
                record(step, index, 0);
                rejectStep(step, index);
            }
            break;
        case 13:
        case 16:
            record(step, index, 13);
            removeStep(step, nullptr);
            break;
        case 14:
            if (api) {
                setStepMessages(step, index);
                removeStep(step, nullptr);
            } else {
                rejectStep(step, index);
            }
            break;
        default:
            break;
    }
}

void StepLifecycle::handleRemovePending(ScheddStep* step, int code, int index) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 14:
        case 18:
            removeStep(step, nullptr);
            break;
        case 11:
        case 12:
        case 13:
        case 15:
        case 16:
            record(step, index, 13);
            removeStep(step, nullptr);
            break;
        default:
            break;
    }
}

void StepLifecycle::handleVacatePending(ScheddStep* step, int code, int index) {
    bool api = api_job(step);
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 18:
            vacateStep(step, nullptr);
            break;
        case 11:
        case 12:
        case 15:
            if (api) {
                setStepMessages(step, index);
                record(step, index, 13);
                removeStep(step, nullptr);
            } else {
                record(step, index, 0);
                vacateStep(step, nullptr);
            }
            break;
        case 13:
        case 16:
            record(step, index, 13);
            removeStep(step, nullptr);
            break;
        case 14:
            if (api) {
                setStepMessages(step, index);
                removeStep(step, nullptr);
            } else {
                vacateStep(step, nullptr);
            }
            break;
        default:
            break;
    }
}

void StepLifecycle::handlePreempted(ScheddStep* step, int code, int index) {
    switch (code) {
        case 1:
        case 2:
            record(step, index, code);
            daemon_.requeueStep(step, Step::STATE_RESUME_PENDING);
            break;
        case 3:
        case 4:
            record(step, index, 4);
            daemon_.requeueStep(step, Step::STATE_RESUME_PENDING);
            resumeStep(step);
            break;
        default:
            handleEndOfStep(step, code, index);
            break;
    }
}

void StepLifecycle::handlePreemptPending(ScheddStep* step, int code, int index) {
    const Job* job = step->step()->job();
    switch (code) {
        case 2:
            if (job != nullptr && job->apiFlag() == 0) {
                record(step, index, 2);
                dispatch_->tryToEnqueue(step);
            }
            break;
        case 18:
            record(step, index, 18);
            switchToPreempted(step);
            break;
        default:
            handleEndOfStep(step, code, index);
            break;
    }
}

void StepLifecycle::handleResumePending(ScheddStep* step, int code, int index) {
    switch (code) {
        case 1:
        case 2:
            record(step, index, code);
            resumeStep(step);
            break;
        case 3:
        case 4:
            record(step, index, 4);
            resumeStep(step);
            break;
        default:
            handleEndOfStep(step, code, index);
            break;
    }
}

void StepLifecycle::handleCompletion(ScheddStep* step) {
    KwStep* kw = step->step();
    Status* first = status_at(step, 0);
    bool master_done = first != nullptr && first->state() == Status::STATE_COMPLETED;
    if (master_done) {
        kw->completionCode(first->exitStatus());
    }
    int n = machines_of(step);
    if (kw->jobType() == Step::PARALLEL_JOB && master_done && kw->state() != Step::STATE_COMPLETE_PENDING) {
        dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n",
                 kw->id().data(), n - 1);
        dispatch_->sendCommands(step, kw, 89, nullptr);
        daemon_.requeueStep(step, Step::STATE_COMPLETE_PENDING);
    }
    bool finished = true;
    for (int i = 0; i < n; ++i) {
        int s = state_at(step, i);
        if (s == 0 || s == 13) {
            record(step, i, 11);
        } else if (s != 11) {
            finished = false;
        }
    }
    if (!finished) {
        return;
    }
    // A completion deferred by a checkpoint order comes with checkpoint coordination.
    completeStep(step, Step::STATE_COMPLETED);
}

// ---------------------------------------------------------------------------------------------------------
// The start road

void StepLifecycle::markStepRunning(ScheddStep* step) {
    static const char* fn = "void KwDaemon::markStepRunning(ScheddStep*)";
    KwStep* kw = step->step();
    if (kw->state() == Step::STATE_RUNNING) {
        return;
    }
    bool ready = api_job(step) ? every_machine(step, [](int s) { return s == Status::STATE_STARTING; })
                               : state_at(step, 0) == Status::STATE_RUNNING;
    if (!ready) {
        return;
    }
    int previous = kw->state();
    kw->dispatchCount(kw->dispatchCount() + 1);
    daemon_.requeueStep(step, Step::STATE_RUNNING);
    kw->numberOfNetworks(daemon_.numberOfNetworks());
    dprintfx(D_NETWORKS, "ZOL: %s: set number_of_networks = %d for step %s\n", fn, kw->numberOfNetworks(),
             kw->id().data());
    // The API process of an API job and the owner hear of the start once those notices are part of the
    // daemon.
    reports_.tellCMRunning(step, previous);
    daemon_.writeStepToJobQueue(kw, fn);
}

void StepLifecycle::resumeStep(ScheddStep* step) {
    static const char* fn = "void KwDaemon::resumeStep(ScheddStep*)";
    KwStep* kw = step->step();
    bool early = every_machine(step, [](int s) { return s == 1 || s == 2; });
    bool running = !early && every_machine(step, [](int s) { return s == 2 || s == 4; });
    if (!early && !running) {
        return;
    }
    long long now = static_cast<long long>(kz_time());
    if (kw->preemptTimeStamp() > 0 && now > kw->preemptTimeStamp()) {
        kw->preemptedTime(kw->preemptedTime() + (now - kw->preemptTimeStamp()));
    }
    if (early) {
        daemon_.requeueStep(step, Step::STATE_PENDING);
        reports_.tellCM(step, Step::STATE_PENDING);
        if (api_job(step)) {
            markStepRunning(step);
        } else {
            dispatch_->tryToEnqueue(step);
        }
    } else {
        daemon_.requeueStep(step, Step::STATE_RUNNING);
        reports_.tellCMRunning(step, Step::STATE_RESUME_PENDING);
    }
    daemon_.writeStepToJobQueue(kw, fn);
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
        daemon_.requeueStep(step, Step::STATE_PREEMPTED);
        reports_.tellCM(step, Step::STATE_PREEMPTED);
        daemon_.writeStepToJobQueue(kw, fn);
        return;
    }
    const Job* job = kw->job();
    if (kw->jobType() == Step::PARALLEL_JOB && job != nullptr && job->apiFlag() == 0 && n > 1 &&
        preempted == n - 1) {
        Dispatch::queueToStartd(step->machine(0), new StartdPreemptOutboundTransaction(step, 0, *dispatch_));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Outcomes

void StepLifecycle::setStepMessages(ScheddStep* step, int index) {
    Status* st = index >= 0 ? step->messageSlot(index) : nullptr;
    if (st == nullptr || st->messages().size() == 0) {
        dprintfx(D_ALWAYS, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    for (int i = 0; i < st->messages().size(); ++i) {
        step->step()->messages(st->messages()[i]);
    }
}

void StepLifecycle::removeStatusFiles(ScheddStep* step) {
    KwStep* kw = step->step();
    Vector<string> names(0, 5);
    Step::MachineStatusList::cursor_t cursor = nullptr;
    for (KzMachine* m = kw->getFirstMachine(cursor); m != nullptr; m = kw->getNextMachine(cursor)) {
        names.insert(m->name());
    }
    if (names.size() > 0) {
        dispatch_->sendHierJobCmd(kw->id(), 17, names, nullptr, kw->dispatchTime(), nullptr);
    }
}

void StepLifecycle::rejectStep(ScheddStep* step, int index) {
    static const char* fn = "void KwDaemon::rejectStep(ScheddStep*, int)";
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
    if (step->rejectMachineIndex < 0) {
        step->rejectMachineIndex = index;
    }
    // Vacate orders to every machine that still holds the step; the rejection finishes when their status
    // updates bring the step back here.
    if (dispatch_->sendCommands(step, kw, 56, nullptr) == 0) {
        return;
    }
    const KzStanza* cluster = KzConfig::this_cluster;
    int limit = cluster != nullptr ? cluster->get_int(KW_MAX_JOB_REJECT) : -1;
    if (builtin_scheduler(step) && limit >= 0 && step->rejectCount >= limit) {
        string action = cluster->get_string(KW_ACTION_ON_MAX_REJECT);
        if (strcmpx(action.data(), "CANCEL") == 0) {
            dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n",
                     kw->id().data(), step->rejectCount);
            completeNonRestartableJob(step, MAIL_REJECT_LIMIT);
            return;
        }
        // The hold of a step at the negotiator (HOLD, SYSHOLD) comes with the hold commands: until then the
        // limit holds nothing.
    }
    // The names of the step's machines, taken before the move to idle drops its dispatch data.
    Vector<string> names(0, 5);
    Step::MachineStatusList::cursor_t cursor = nullptr;
    for (KzMachine* m = kw->getFirstMachine(cursor); m != nullptr; m = kw->getNextMachine(cursor)) {
        names.insert(m->name());
    }
    long long dispatched = kw->dispatchTime();
    string machine;
    if (ScheddMachine* m = step->machine(step->rejectMachineIndex)) {
        machine = m->name();
    }
    daemon_.requeueStep(step, Step::STATE_IDLE);
    reports_.tellCMRejected(step, machine);
    daemon_.writeStepToJobQueue(kw, fn);
    if (names.size() > 0) {
        dispatch_->sendHierJobCmd(kw->id(), 17, names, nullptr, dispatched, nullptr);
    }
}

void StepLifecycle::scheddRejectStep(ScheddStep* step) {
    static const char* fn = "void KwDaemon::scheddRejectStep(ScheddStep*)";
    KwStep* kw = step->step();
    if (api_job(step)) {
        if (kw->state() != Step::STATE_NOT_RUN) {
            dprintfx(D_ALWAYS, "KZ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", kw->id().data(),
                     Step::stateName(kw->previousState()), kw->stateName(),
                     Step::stateName(Step::STATE_NOT_RUN));
            kw->changeState(Step::STATE_NOT_RUN);
        }
        reports_.tellCM(step, Step::STATE_REMOVED);
        return;
    }
    step->rejectCount += 1;
    const KzStanza* cluster = KzConfig::this_cluster;
    int limit = cluster != nullptr ? cluster->get_int(KW_MAX_JOB_REJECT) : -1;
    if (limit >= 0 && step->rejectCount >= limit) {
        string action = cluster->get_string(KW_ACTION_ON_MAX_REJECT);
        if (strcmpx(action.data(), "CANCEL") == 0) {
            dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n",
                     kw->id().data(), step->rejectCount);
            completeNonRestartableJob(step, MAIL_REJECT_LIMIT);
            return;
        }
        // HOLD and SYSHOLD come with the hold commands (see rejectStep).
    }
    daemon_.requeueStep(step, Step::STATE_IDLE);
    reports_.tellCM(step, Step::STATE_REJECTED);
    daemon_.writeStepToJobQueue(kw, fn);
}

void StepLifecycle::vacateStep(ScheddStep* step, int* result) {
    static const char* fn = "void KwDaemon::vacateStep(ScheddStep*, int*)";
    KwStep* kw = step->step();
    daemon_.requeueStep(step, Step::STATE_VACATE_PENDING);
    if (dispatch_->sendCommands(step, kw, 56, result) == 0) {
        return;
    }
    const StepVars* vars = kw->stepVars();
    if (vars == nullptr || !vars->flagIsSet(StepVars::RESTARTABLE)) {
        completeNonRestartableJob(step, MAIL_NONRESTARTABLE_ENDED);
        return;
    }
    removeStatusFiles(step);
    kw->vacateAndHold = false;
    daemon_.requeueStep(step, Step::STATE_IDLE);
    if ((kw->flags() & Step::USER_HOLD) != 0) {
        kw->vacateAndHold = true;
        dprintfx(D_ALWAYS, "Setting step %s to vacate and hold\n", kw->id().data());
    }
    reports_.tellCM(step, Step::STATE_VACATED);
    daemon_.writeStepToJobQueue(kw, fn);
}

void StepLifecycle::doJobRemoveCommand(ScheddStep* step, int* result) {
    KwStep* kw = step->step();
    dprintfx(D_STEP, "REMOVE_STEP: Step %s starting remove.\n", kw->id().data());
    int s = kw->state();
    if (s == Step::STATE_REMOVE_PENDING || s == Step::STATE_COMPLETED || s == Step::STATE_REMOVED ||
        s == Step::STATE_NOT_RUN) {
        dprintfx(D_STEP, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n",
                 kw->id().data());
        return;
    }
    if (s != Step::STATE_RUNNING) {
        step->flags |= ScheddStep::NO_MAIL;
    }
    removeStep(step, result);
}

void StepLifecycle::removeStep(ScheddStep* step, int* result) {
    KwStep* kw = step->step();
    Status* first = status_at(step, 0);
    if (first != nullptr && first->state() == Status::STATE_REMOVED) {
        kw->completionCode(first->exitStatus());
    }
    int entry = kw->state();
    switch (entry) {
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_VACATE_PENDING:
            daemon_.requeueStep(step, Step::STATE_REMOVE_PENDING);
            break;
        case Step::STATE_REMOVE_PENDING:
            break;
        case Step::STATE_NOT_RUN:
            daemon_.requeueStep(step, Step::STATE_REMOVED);
            return;
        case Step::STATE_REMOVED:
            return;
        default: {
            daemon_.requeueStep(step, Step::STATE_REMOVE_PENDING);
            if ((step->flags & ScheddStep::PURGING_TRANSACTIONS) != 0) {
                return;
            }
            int n = step->activeTransactionCount();
            if (n > 0) {
                dprintfx(D_STEP, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n",
                         kw->id().data(), n);
                step->flags |= ScheddStep::PURGING_TRANSACTIONS;
                step->purgeTransActions();
                step->flags &= ~ScheddStep::PURGING_TRANSACTIONS;
            } else {
                dprintfx(D_STEP, "REMOVE_STEP: Step %s no transactions to be purged.\n", kw->id().data());
            }
            break;
        }
    }
    if (dispatch_->sendCommands(step, kw, 53, result) == 0) {
        return;
    }
    completeStep(step, Step::STATE_REMOVED);
}

void StepLifecycle::completeStep(ScheddStep* step, int end_state) {
    static const char* fn = "void KwDaemon::completeStep(ScheddStep*, Step::state_code)";
    KwStep* kw = step->step();
    // A completion waiting for a checkpoint's end comes with checkpoint coordination.
    daemon_.storeCompleteStepStatus(kw, end_state);
    bool not_runnable = (step->flags & ScheddStep::NOT_RUNNABLE) != 0;
    if (end_state == Step::STATE_REMOVED && !not_runnable) {
        reports_.tellCM(step, Step::STATE_REMOVED);
    } else if (end_state == Step::STATE_COMPLETED && !not_runnable) {
        dprintfx(D_STEP, "%s: Telling CM that step %s is complete.\n", fn, kw->id().data());
        reports_.tellCMCompleted(step, kw->completionCode());
    }
    // The owner's mail and tracker run for the end come with the owner notices.
    int machines = kw->machineCount();
    Vector<string> names(0, 5);
    Step::MachineStatusList::cursor_t cursor = nullptr;
    for (KzMachine* m = kw->getFirstMachine(cursor); m != nullptr; m = kw->getNextMachine(cursor)) {
        names.insert(m->name());
    }
    string id = kw->id();
    long long dispatched = kw->dispatchTime();
    daemon_.requeueStep(step, end_state);
    if (machines != 0 && names.size() > 0) {
        dispatch_->sendHierJobCmd(id, 17, names, nullptr, dispatched, nullptr);
    }
}

void StepLifecycle::completeNonRestartableJob(ScheddStep* step, int) {
    KwStep* kw = step->step();
    dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", kw->id().data());
    reports_.tellCM(step, Step::STATE_REMOVED);
    doJobRemoveCommand(step, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Forced transitions

void StepLifecycle::forcedThread(void* arg) {
    static const char* fn = "forcedTransitionThread";
    auto* block = static_cast<ForcedBlock*>(arg);
    ScheddStep* step = block->step;
    auto* machine = dynamic_cast<KzMachine*>(block->machine.get());
    step->Lock(fn, __LINE__);
    int index = machine != nullptr ? step->machineIndex(machine) : -1;
    Status* st = index >= 0 ? status_at(step, index) : nullptr;
    if (st != nullptr) {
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
        st->setMessage(text, 2);
        step->messageSlot(index, st);
        block->lifecycle->updateJobStatus(step, block->code, index);
    }
    step->UnLock(fn, __LINE__);
    step->rel_stepRef(fn);
    delete block;
}

void StepLifecycle::startForced(ScheddStep* step, KzMachine* machine, int code, const string* reason,
                                const char* what) {
    static const char* fn = "forcedTransitionThread";
    auto* block = new ForcedBlock{this,
                                  step,
                                  Ref<Machine>(machine, fn),
                                  code,
                                  reason != nullptr ? *reason : string(),
                                  reason != nullptr};
    step->get_stepRef(fn);
    int rc = Thread::start(Thread::default_attrs, &StepLifecycle::forcedThread, block, 1, what);
    if (rc < 0) {
        const char* verb = code == 15 ? "vacate" : code == 13 ? "remove" : "reject";
        dprintfx(D_ALWAYS, "%s: Cannot start thread to %s step %s.  rc = %d\n", what, verb, step->id().data(),
                 rc);
        step->rel_stepRef(fn);
        delete block;
        return;
    }
    if (code == 15) {
        dprintfx(D_STEP, "forceIdle: Thread TI-%d successfully started to vacate step.\n", rc);
    }
}

void StepLifecycle::forceIdle(ScheddStep* step, int index) {
    startForced(step, step->machine(index), 15, nullptr, "forceIdle");
}

void StepLifecycle::forceRemove(ScheddStep* step, int index) {
    int s = state_at(step, index);
    if (s == Status::STATE_COMPLETED || s == Status::STATE_REMOVED) {
        return;
    }
    startForced(step, step->machine(index), 13, nullptr, "forceRemove");
}

void StepLifecycle::forceRemoveByMachine(ScheddStep* step, KzMachine* machine) {
    Status* st =
        machine != nullptr && step->step() != nullptr ? step->step()->machineStatus(*machine) : nullptr;
    if (st == nullptr || st->state() == Status::STATE_COMPLETED || st->state() == Status::STATE_REMOVED) {
        return;
    }
    startForced(step, machine, 13, nullptr, "forceRemove");
}

void StepLifecycle::forceReject(ScheddStep* step, KzMachine* machine, const string& reason) {
    startForced(step, machine, 12, reason.empty() ? nullptr : &reason, "forceReject");
}
