// The orders that stop or change a running step, whoever gives them (the job manager's direct and tree
// orders, the daemon's flush, suspend and resume, its shutdown): kill, vacate, preempt and resume of one
// step, the daemon's suspend and resume of one step, and the starter table's operations over them.
//
// A preemption stops the step where it stands: the process-tracking module freezes its processes, and the
// starter is told (Preempt, 95), which stops the tasks' process groups too and reports the preempted
// state; a resume continues them (Unpreempt, 96). Failures of either are explained in the log and mailed
// to the administrators.
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "kzrapi/base/LogTail.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/mail/AdminMail.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "kzrapi/net/MachineQueue.h"
#include "startd/ckpt/CkptTransactions.h"
#include "startd/JobOrderTransactions.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/Startd.h"
#include "startd/StepHost.h"
#include "startd/StartdStep.h"
#include "startd/network/SwitchTableFunctors.h"
#include "startd/StarterTable.h"

namespace {

constexpr const char* kStepLock = "Step";
constexpr const char* kTableLock = "StarterTable";
// The module's state words of a job: stopped, continued, and checkpointing.
constexpr int kTrackStopped = 0x200;
constexpr int kTrackContinued = 0x100;
constexpr int kTrackCheckpointing = 0x40000000;

// A host must have been set before any order in this file runs, because the pointer is used
// without a test.
StepHost& daemon() {
    return *StepHost::host();
}

// The local states of a step that is on its way out. preempt and unpreempt test them besides
// isTerminated, because a killed or vacated step can still have a starter that is winding down.
bool ending_state(int local_state) {
    return local_state == StartdStep::STARTD_JOB_KILLED || local_state == StartdStep::STARTD_JOB_VACATED ||
           local_state == StartdStep::STARTD_JOB_COMPLETED ||
           local_state == StartdStep::STARTD_JOB_TASKS_ENDED;
}

string machine_name() {
    StartdMachine* m = StartdMachine::local();
    // Before the local machine object exists, the configured host name is used in the mail.
    return m != nullptr ? m->name() : KzConfig::local_host_name();
}

// The administrators' mail of a failed stop or resume: the text, the reason, the end of the daemon's log.
void stop_resume_mail(const string& first, const char* reason) {
    std::vector<string> lines;
    lines.push_back(first);
    if (reason != nullptr) {
        lines.push_back(string(reason));
    }
    string log;
    daemon().form_logfilename(log);
    std::vector<std::string> tail;
    std::string why;
    const int count = Startd::errorMailLogLines();
    // If the log cannot be read, the mail still goes out with the text and the reason alone.
    if (read_log_tail(log.data(), count, tail, why)) {
        lines.push_back(kz_format("\n*** The last %d lines of the log follow: ***\n\n", count));
        for (const std::string& line : tail) {
            lines.push_back(string(line.c_str()));
        }
    }
    mail_administrators("Keldane Problem\n", lines);
}

}  // namespace

// ---- Kill and vacate.

void StartdStep::queueSignalJob(int signal, const string& text, int order, int mode) {
    unixStreamQueue()->enQueue(new SignalJobOutboundTransaction(signal, text, order, mode),
                               StartdMachine::local());
}

// With a starter, the usage is saved and frozen, the local state changes and the starter is
// signalled, all under the step lock. Mode 1 and other modes differ only in how the starter is
// told.
void StartdStep::kill_job(int mode, const int* signal) {
    static const char* fn = "void StartdStep::kill_job(int, int*)";
    {
        NamedWriteLock lock(stepLock(), fn, kStepLock);
        dprintfx(D_ALWAYS, mode == 1 ? "Called kill_job(OK)\n" : "Called kill_job(NOT_OK)\n");
        if (starter_pid_ > 0) {
            // A checkpoint that the master of the step's master host runs is aborted there first: its
            // program would otherwise go on after the step's tasks have ended. The second gives the master
            // time to signal it before the starter ends the tasks.
            if (ckptWithVirtualMaster() && checkpointing() == 1 && send_ckpt_abort(*this, false)) {
                ::sleep(1);
            }
            dprintfx(D_ALWAYS, "Deleting active job %s.\n", id().data());
            if (usage_) {
                // Saving comes before USAGE_FROZEN is set, so the last figures before the kill are
                // the ones kept.
                save_usage();
            }
            setFlag(USAGE_FROZEN);
            change_state(STARTD_JOB_KILLED);
            if (signal != nullptr) {
                // A signal given by the caller travels to the starter in a queued order, with 2
                // for mode 1 and 3 otherwise. Without one, the starter process itself gets SIGINT
                // for mode 1 or SIGQUIT otherwise.
                queueSignalJob(*signal, id(), 53, mode == 1 ? 2 : 3);
            } else {
                kill_starter(mode == 1 ? SIGINT : SIGQUIT);
            }
            return;
        }
        dprintfx(D_ALWAYS, "Deleting pending job %s.\n", id().data());
    }
    // Without a starter there is nothing to signal: the step is rejected (its status goes out at once).
    doRejectJob(7, string());
}

// Follows the same path as kill_job for a step with a starter, but leaves it in the vacated state.
// The given signal is used only when the caller passes no value; a value goes to the starter as a
// queued order instead.
void StartdStep::vacate_order(int signal, const int* value) {
    static const char* fn = "void StartdStep::vacate_order(int, int*)";
    dprintfx(D_ALWAYS, "Called vacate_order() for step %s.\n", id().data());
    {
        NamedWriteLock lock(stepLock(), fn, kStepLock);
        if (starter_pid_ > 0) {
            if (usage_) {
                save_usage();
            }
            setFlag(USAGE_FROZEN);
            change_state(STARTD_JOB_VACATED);
            if (value != nullptr) {
                queueSignalJob(*value, id(), 56, 2);
            } else {
                kill_starter(signal);
            }
            return;
        }
        dprintfx(D_ALWAYS, "VACATE_JOB: no starter process active for step %s.\n", id().data());
        // A status that is already final is kept; otherwise the step is marked to be requeued
        // before its status is processed below.
        if (!isTerminated()) {
            status_->state(Status::STATE_REQUEUE);
        }
    }
    {
        // The step lock was released at the end of the block above, so the status lock is taken
        // here without holding it.
        MutexLock status_guard(status_lock_);
        processStatus();
    }
    if (!daemon().isShuttingDown()) {
        daemon().wakeContextTimer();
    }
}

// ---- Preempt and resume.

int StartdStep::isPreemptable() const {
    return isTerminated() ? 0 : 1;
}

// Explains the codes of both stop and resume: stop returns 0 to 2, and only resume returns 3, for
// a step that ended before it could continue.
void StartdStep::explainStopResumeRC(int rc, const string& step_id) {
    switch (rc) {
        case 0:
            dprintfx(D_ALWAYS, "Operation successful for step %s\n", step_id.data());
            break;
        case 1:
            dprintfx(D_ALWAYS, "Operation failed for step %s due to a failure managing adapter window(s).\n",
                     step_id.data());
            break;
        case 2:
            dprintfx(D_ALWAYS,
                     "Operation failed for step %s due to a failure to change the processes' state.\n",
                     step_id.data());
            break;
        case 3:
            dprintfx(D_ALWAYS, "Step %s is terminated or is about to be.\n", step_id.data());
            break;
        default:
            dprintfx(D_ALWAYS, "Operation failed for step %s - reason unknown.\n", step_id.data());
            break;
    }
}

// Returns 0 when the step was stopped or the request was noted for later, and 1 when it was
// refused or the stop failed. A status file that cannot be written is logged and does not hold up
// the preemption.
int StartdStep::preempt() {
    if (status_file_ != nullptr &&
        status_file_->save(StatusFile::WINDOW_RELEASE, window_release_) != StatusFile::OK) {
        dprintfx(D_ALWAYS, "JOB_PREEMPT: %s can't write status file, errno = %d\n", id().data(), errno);
    }
    if (!isPreemptable() || ending_state(local_state_)) {
        dprintfx(D_ALWAYS,
                 "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
                 id().data());
        return 1;
    }
    if (status_->state() == Status::STATE_PENDING) {
        dprintfx(D_STEP,
                 "JOB_PREEMPT: step %s has not reached READY state, setting a pending preempt request.\n",
                 id().data());
        // Nothing is stopped and the starter is not told yet. If unpreempt comes first, it just
        // clears this mark.
        pending_preempt_ = 1;
        return 0;
    }
    int rc = stop(Status::STATE_PREEMPTED);
    explainStopResumeRC(rc, id());
    dprintfx(D_ALWAYS, "Sending preempt trans to starter\n");
    // The starter is told even when stop failed, so that it can still act on the tasks' process
    // groups.
    unixStreamQueue()->enQueue(new PreemptOutboundTransaction(window_release_), StartdMachine::local());
    return rc != 0 ? 1 : 0;
}

// Stops the step in order: tracking state, adapter windows, then the processes. A failure does not
// cut the sequence short; it is mailed and kept in rc_stop_. The argument is not used.
int StartdStep::stop(int) {
    static const char* fn = "int StartdStep::stop(int)";
    dprintfx(D_ALWAYS, "stop: Starter %d step Id %s \n", starter_pid_.load(), id().data());
    // The code is a member because stopErrorMail reads it to choose the reason, so it must be set
    // before each mail.
    rc_stop_ = 0;
    // A second stop must not disable the windows again or send another mail, so it reports success
    // at once.
    if (stopped_) {
        dprintfx(D_STEP, "%s: Step %s is already stopped.\n", fn, id().data());
        return 0;
    }
    bool deferred = false;
    if (local_state_ == STARTD_JOB_KILLED || local_state_ == STARTD_JOB_VACATED) {
        dprintfx(D_STEP, "%s: Step %s is being terminated, process tracking state will not be changed.\n", fn,
                 id().data());
        deferred = true;
    } else {
        daemon().process_tracking_set_state(starter_pid_, kTrackStopped);
    }
    // A preemption that releases the windows disables those of the step's network tables here; a failure
    // of the disable or of the check that follows it is a failed stop.
    if (window_release_ == 1 && localNetworkTables.size() > 0) {
        dprintfx(D_ALWAYS, "stop: Suspend Starter %d %s -- start disabling windows\n", starter_pid_.load(),
                 id().data());
        DisableSWT disable(string(fn) + ": Disable Switch Table");
        CheckForDisableSWT check(string(fn) + ": Check For Disable Switch Table");
        // A non-null result from a traversal means failure. When the disable fails, the check is
        // not run, and one mail covers both.
        if (traverseSwitchTables(disable) != nullptr || traverseSwitchTables(check) != nullptr) {
            rc_stop_ = 1;
            stopErrorMail();
        }
        // Cleared even after a failed disable, so that resume runs the enable pass over the
        // network tables.
        windows_loaded_ = 0;
    } else {
        // The windows were left as they were, so resume must not enable them.
        windows_loaded_ = 1;
    }
    if (deferred) {
        dprintfx(
            D_STEP,
            "%s: Step %s is being either checkpointed or terminated.  The windows are free for the next time "
            "slice, but this step will not be suspended until the checkpoint or termination is complete.\n",
            fn, id().data());
        // Tells resume that the processes were never stopped here; stopStepProcesses clears it
        // once it has stopped them.
        stop_deferred_ = 1;
    } else if (suspend_job() != 0) {
        // This replaces an earlier 1. If both the windows and the processes fail, two mails go
        // out, one for each reason, and the caller gets 2.
        rc_stop_ = 2;
        stopErrorMail();
    }
    // A stopped step gets no checkpoint order, and its wall clock does not count until it resumes.
    suspendCkptInterval(HELD_STOPPED);
    ignoreWallClock(HELD_STOPPED);
    // Set after a failure too, because part of the stop may have taken effect and resume does
    // nothing for a step that is not marked stopped.
    stopped_ = 1;
    dprintfx(D_ALWAYS, "stop: Suspended Starter %d with id %s\n", starter_pid_.load(), id().data());
    return rc_stop_;
}

// Tries first with the last argument 0 and, if that fails, once more with 1; only two failures
// give -1. On success the step is marked stopped, whoever called.
int StartdStep::suspend_job() {
    StepHost& d = daemon();
    if (d.process_tracking_suspend_job(starter_pid_, 0) != 0 &&
        d.process_tracking_suspend_job(starter_pid_, 1) != 0) {
        return -1;
    }
    stopped_ = 1;
    return 0;
}

// Does the process part that stop put off, for a step whose stop was deferred. The windows are not
// touched again, and after a failure stop_deferred_ stays as it was.
void StartdStep::stopStepProcesses() {
    static const char* fn = "void StartdStep::stopStepProcesses()";
    if (daemon().process_tracking_set_state(starter_pid_, kTrackStopped) != 0 || suspend_job() != 0) {
        dprintfx(D_ALWAYS, "%s: Failed for step %s.\n", fn, id().data());
        return;
    }
    ignoreWallClock(HELD_STOPPED);
    stop_deferred_ = 0;
}

// Changes the mark alone and touches no process or window. After it, stop returns at once and
// resume does its full work.
void StartdStep::update_stop() {
    NamedWriteLock lock(stepLock(), "void StartdStep::update_stop()", kStepLock);
    stopped_ = 1;
}

// The counterpart of preempt, with the same refusal for a step that is ending.
int StartdStep::unpreempt() {
    if (!isPreemptable() || ending_state(local_state_)) {
        dprintfx(D_ALWAYS,
                 "Step %s is either terminated or in the process of termination. Skipping unpreemption\n",
                 id().data());
        return 1;
    }
    // The preemption was only noted and never carried out, so there is nothing to resume and the
    // starter has no order to undo.
    if (pending_preempt_) {
        pending_preempt_ = 0;
        return 0;
    }
    int rc = resume();
    explainStopResumeRC(rc, id());
    dprintfx(D_ALWAYS, "Sending unpreempt trans to starter\n");
    unixStreamQueue()->enQueue(new UnpreemptOutboundTransaction(), StartdMachine::local());
    // Code 3, a step that ended after the test above, is not counted as a failure here; only the
    // window and process failures return 1.
    return rc == 1 || rc == 2 ? 1 : 0;
}

// Undoes stop: tracking state, then windows, then processes, so that the tasks do not run before
// their windows are enabled. Unlike stop, it returns at the first failure, with stopped_ still
// set, so a later call can try again.
int StartdStep::resume() {
    rc_resume_ = 0;
    if (!stopped_) {
        return rc_resume_;
    }
    if (isTerminated()) {
        rc_resume_ = 3;
        return rc_resume_;
    }
    bool leave_processes = false;
    // The processes of a deferred stop were never suspended, so both tracking calls that continue
    // them are skipped and only the windows are restored.
    if (stop_deferred_) {
        dprintfx(D_STEP, "resume: Job is checkpointing; load windows but don't resume processes\n");
        leave_processes = true;
    } else if (daemon().process_tracking_set_state(starter_pid_, kTrackContinued) != 0) {
        rc_resume_ = 2;
        resumeErrorMail();
        return rc_resume_;
    }
    // Zero here means that stop went through the disable pass.
    if (windows_loaded_ == 0 && localNetworkTables.size() > 0) {
        dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- Enabling Adapter Resources\n",
                 starter_pid_.load(), id().data());
        EnableSWT enable("int StartdStep::resume(): Enable Switch Table");
        if (traverseSwitchTables(enable) != nullptr) {
            rc_resume_ = 1;
            resumeErrorMail();
            return rc_resume_;
        }
    }
    if (!leave_processes && daemon().process_tracking_resume_job(starter_pid_, 0) != 0) {
        rc_resume_ = 2;
        resumeErrorMail();
        return rc_resume_;
    }
    // The continued state may just have been set above, so a checkpoint still under way is marked
    // in process tracking again.
    if (checkpointing() == 1) {
        daemon().process_tracking_set_state(starter_pid_, kTrackCheckpointing);
    }
    // The hold reason must match the one stop used; suspend_order and resume_order work with a
    // separate one, HELD_SUSPENDED.
    resumeCkptInterval(HELD_STOPPED);
    monitorWallClock(HELD_STOPPED);
    stopped_ = 0;
    dprintfx(D_ALWAYS, "resume: Resumed Starter %d %s\n", starter_pid_.load(), id().data());
    return rc_resume_;
}

// Takes its reason from rc_stop_, so the caller sets that first. With any code other than 1 or 2
// the mail carries no reason.
void StartdStep::stopErrorMail() {
    string text = kz_format(
        "Step %s encountered an error during suspension on machine %s. Depending on the severity of this "
        "error "
        "the step may fail to restart during resume.\n",
        id().data(), machine_name().data());
    dprintfx(D_STEP, "%s", text.data());
    dprintfx(D_STEP, "Reporting job suspension error to administrators.\n");
    const char* reason =
        rc_stop_ == 2
            ? "The process tracking kernel extension was unable to stop\nthe job step's processes.\n"
        : rc_stop_ == 1 ? "The job step's adapter windows could not be disabled.\n"
                        : nullptr;
    stop_resume_mail(text, reason);
}

// Reads rc_resume_ in the same way as stopErrorMail reads rc_stop_.
void StartdStep::resumeErrorMail() {
    string text = kz_format("Step %s encountered an error during resume on machine %s.\n", id().data(),
                            machine_name().data());
    dprintfx(D_STEP, "%s", text.data());
    dprintfx(D_STEP, "Reporting job resumption failure to administrators.\n");
    const char* reason = rc_resume_ == 2
                             ? "The process tracking kernel extension was unable to continue\nthe job step's "
                               "processes.\n"
                         : rc_resume_ == 1 ? "The job step's adapter windows could not be enabled.\n"
                                           : nullptr;
    stop_resume_mail(text, reason);
}

// Suspends through the starter with SIGUSR1, not through process tracking, and leaves stopped_ and
// the windows alone. It takes no lock itself; StarterTable::suspend holds the step lock around the
// call.
void StartdStep::suspend_order() {
    dprintfx(D_ALWAYS, "Called suspend_order()\n");
    if (starter_pid_ < 1) {
        dprintfx(D_ALWAYS, "Called suspend_order, but no starter process active\n");
        return;
    }
    kill_starter(SIGUSR1);
    change_state(STARTD_JOB_SUSPENDED);
    suspendCkptInterval(HELD_SUSPENDED);
    ignoreWallClock(HELD_SUSPENDED);
}

// Reverses suspend_order with SIGCONT and the same hold reason. It does not look at stopped_, so
// it does not undo a preemption.
void StartdStep::resume_order() {
    dprintfx(D_ALWAYS, "Called resume_order()\n");
    if (starter_pid_ < 1) {
        dprintfx(D_ALWAYS, "Called resume_order, but no starter process active\n");
        return;
    }
    kill_starter(SIGCONT);
    change_state(STARTD_JOB_RUNNING);
    resumeCkptInterval(HELD_SUSPENDED);
    monitorWallClock(HELD_SUSPENDED);
}

// ---- The table's operations.

void StarterTable::terminate_job(int mode, const string& step_id, const int* signal) {
    static const char* fn = "void StarterTable::terminate_job(int, string&, int*)";
    dprintfx(D_STEP, "terminate_job: termination ordered for step %s.\n", step_id.data());
    // Usage is measured before the kill, while the step's processes can still be counted, so that
    // kill_job saves fresh figures.
    calc_job_usage(0, "");
    StepRef step = getEntryRef(step_id, fn);
    if (!step) {
        dprintfx(D_ALWAYS,
                 "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
                 step_id.data());
        return;
    }
    step->kill_job(mode, signal);
}

// Measures usage first, as terminate_job does. SIGTSTP is what the starter gets when no value is
// given.
void StarterTable::vacate_order(StartdStep* step, const int* value) {
    calc_job_usage(0, "");
    step->vacate_order(SIGTSTP, value);
}

void StarterTable::vacateAll() {
    static const char* fn = "void StarterTable::vacateAll()";
    if (stepCount() == 0) {
        return;
    }
    dprintfx(D_STEP, "Vacating all jobs\n");
    calc_job_usage(0, "");
    // The loop runs over copied references, so the table may change while the steps are being
    // vacated.
    for (StepRef& s : copyEntries(fn)) {
        s->vacate_order(SIGTSTP, nullptr);
    }
}

// Sends the status of steps that have a starter and are still in the starting state. A step passed
// over here keeps that state, so a later call looks at it again.
void StarterTable::verifySteps() {
    static const char* fn = "void StarterTable::verifySteps()";
    for (StepRef& s : copyEntries(fn)) {
        if (s->starterPid() < 1) {
            continue;
        }
        // Held over both the test and the sending, so the state cannot change between them under
        // another holder of this lock.
        MutexLock status_guard(s->statusLock());
        if (s->status() != nullptr && s->status()->state() == Status::STATE_STARTING) {
            // A tree step's start status goes out only once its network tables are loaded here.
            if (s->underTree() && s->areNetworkTablesLoaded() == 0) {
                dprintfx(D_STEP, "VERIFY_ACTIVE: The ready status of step %s waits for its network tables.\n",
                         s->id().data());
                continue;
            }
            s->processStatusAlways();
        }
    }
}

namespace {

// Adds delta times the step's tasks on this node to the in-use counts its preemption changes.
void preempt_count(StartdStep* step, int delta, const char* fn) {
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) {
        return;
    }
    // One write lock covers the total and the class count, so a reader under the lock does not see
    // one changed without the other. It is released by hand below, so a return added in between
    // would leave the machine locked.
    m->lockWrite(fn);
    if (KzRunpolicy* policy = m->getCurrentRunpolicy()) {
        const int n = step->initiators();
        // With 4 initiators and 10 starters in use, a preemption leaves 6 and the resume brings
        // back 10; the count of the step's class moves by the same 4.
        policy->startersInUse(policy->startersInUse() + delta * n);
        dprintfx(D_STEP,
                 delta < 0 ? "%s: The max_starters  are (%d) and the starters in use are (%d).\n"
                           : "%s: The max_starters are (%d) and the starters in use are (%d).\n",
                 fn, policy->maxStarters(), policy->startersInUse());
        m->setChangebit(KZ_RUNPOLICY_STARTERS_IN_USE);
        if (step->className().length() > 0) {
            // A class that the policy does not list is passed over, and only the total changes.
            if (KzRunclass* c = policy->get_runclass(step->className())) {
                c->startersInUse(c->startersInUse() + delta * n);
            }
        }
    }
    m->unlock(fn);
}

}  // namespace

// Each call needs one matching unpreemptEntry with the same number of initiators, or the in-use
// counts drift.
void StarterTable::preemptEntry(StartdStep* step) {
    preempt_count(step, -1, "void StarterTable::preemptEntry(StartdStep*)");
}

void StarterTable::unpreemptEntry(StartdStep* step) {
    preempt_count(step, 1, "void StarterTable::unpreemptEntry(StartdStep*)");
}

// ---- The daemon's flush and suspend (the drain and the resume are in StarterTable.cpp).

void StarterTable::flush() {
    static const char* fn = "void StarterTable::flush()";
    dprintfx(D_ALWAYS, "Got FLUSH command.\n");
    // Usage is collected before any step is told to end.
    calc_job_usage(0, "");
    std::vector<StepRef> steps;
    {
        NamedWriteLock lock(table_lock_, fn, kTableLock);
        // The flag is set under the same lock that guards the copying of the entries, so a step
        // added under that lock is either in the copy or comes in with FLUSHED already set.
        state_.fetch_or(FLUSHED);
        for (const StepRef& e : entries_) {
            steps.emplace_back(e.get(), fn);
        }
    }
    // The hook may be unset. The report is asked for after the flag is set and before the steps
    // are handled, outside the table lock.
    if (hooks_.forceMachineReport) {
        hooks_.forceMachineReport();
    }
    // A checkpointable step is checkpointed, then vacated (its starter's checkpoint and flush); any other
    // is vacated at once.
    for (StepRef& s : steps) {
        // Without a starter there is nobody to take the checkpoint, so even a checkpointable step
        // goes straight to vacate_order.
        if (s->stepVars() != nullptr && s->stepVars()->checkpoint() != StepVars::CKPT_NOT_ENABLED &&
            s->starterPid() > 0) {
            s->ckpt_and_vacate_order();
        } else {
            s->vacate_order(SIGTSTP, nullptr);
        }
    }
    // Posted after each copied step has been given its order.
    postPrestarterEvent(POST_KILL);
}

void StarterTable::suspend() {
    static const char* fn = "void StarterTable::suspend()";
    dprintfx(D_ALWAYS, "Got SUSPEND command.\n");
    std::vector<StepRef> steps;
    {
        NamedWriteLock lock(table_lock_, fn, kTableLock);
        // As in flush, the flag and the copy are made under one hold of the table lock, and the
        // steps are handled after it is released.
        state_.fetch_or(SUSPENDED);
        for (const StepRef& e : entries_) {
            steps.emplace_back(e.get(), fn);
        }
    }
    if (hooks_.forceMachineReport) {
        hooks_.forceMachineReport();
    }
    for (StepRef& s : steps) {
        // The starter test and the suspension share one hold of the step lock, so the starter seen
        // here is the one that gets the signal. Steps without a starter are left alone.
        NamedWriteLock lock(s->stepLock(), fn, kStepLock);
        if (s->starterPid() > 0) {
            s->suspend_order();
        }
    }
}
