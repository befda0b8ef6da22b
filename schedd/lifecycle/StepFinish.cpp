#include "schedd/lifecycle/StepFinish.h"

#include <chrono>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/History.h"
#include "schedd/JobKeys.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/Spool.h"
#include "schedd/reservations/RecurringJobs.h"

bool StepFinish::endState(int state) {
    return state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED || state == Step::STATE_NOT_RUN;
}

void StepFinish::stepEnded(ScheddStep* ss) {
    KwStep* step = ss->step();
    if (step == nullptr || !endState(step->state())) {
        return;
    }
    // The record is written before the queue holds the step as recorded: a job manager that dies between
    // the two finds the step unrecorded at its next start, and looks it up in the history then. Nothing
    // waits on the mark, so it shares the sync of the job's end (or the queue's flusher's).
    if (history_.accountingOn() && step->historyRecorded() == 0) {
        history_.appendJobHistory(step, (ss->flags & ScheddStep::RESTORED) != 0);
        store_.storeCompleteStepStatus(step, step->state(), false);
    }
    if (step->jobType() == Step::PARALLEL_JOB && !JobStore::builtinScheduler(step->job())) {
        keys_.returnJobKey(step, step->jobKey());
    }
    // A step inserted as finished at the restart counts once the restart has requeued it (restoredSteps).
    if ((ss->flags & ScheddStep::INSERTED_FINISHED) != 0) {
        return;
    }
    // An API job's steps count once its API process completes the job.
    const Job* job = step->job();
    ScheddJob* sj = ss->job();
    if (job != nullptr && job->apiFlag() == 1 && (sj == nullptr || !sj->completing)) {
        return;
    }
    countInJob(ss);
}

void StepFinish::countInJob(ScheddStep* ss) {
    ScheddJob* sj = ss->job();
    // A step is counted in its job once: not again when it is requeued into the end state it is in.
    if (sj == nullptr || ss->completionCounted) {
        return;
    }
    ss->completionCounted = true;
    if (sj->incrementCompletedCount() == 0) {
        startStepsTerminatedThread(sj);
    }
}

void StepFinish::restoredSteps() {
    static const char* fn = "void StepFinish::restoredSteps()";
    for (ScheddStep* s : store_.collectSteps(fn)) {
        Ref<ScheddStep> step = Ref<ScheddStep>::adopt(s, fn);
        step->Lock(fn, __LINE__);
        stepEnded(step.get());
        step->UnLock(fn, __LINE__);
    }
}

void StepFinish::stepsTerminatedThread(void* self, void* arg) {
    // The thread holds the job's record by the reference its starter handed it.
    Ref<ScheddJob> job =
        Ref<ScheddJob>::adopt(static_cast<ScheddJob*>(arg), "void KwDaemon::stepsTerminatedThread(void*)");
    auto* finish = static_cast<StepFinish*>(self);
    finish->stepsHaveTerminated(job.get());
    {
        std::lock_guard<std::mutex> g(finish->terminations_lock_);
        finish->terminations_running_ -= 1;
        finish->terminations_done_.notify_all();
    }
    // The thread's last touch of the component: whoever sees the count may let the component go.
    finish->steps_terminated_runs_.fetch_add(1);
}

int StepFinish::jobTerminationsRunning() {
    std::lock_guard<std::mutex> g(terminations_lock_);
    return terminations_running_;
}

int StepFinish::waitForJobTerminations(int limit_ms) {
    // The threads waited for may need the control lock to finish.
    Thread::ControlGap gap;
    std::unique_lock<std::mutex> g(terminations_lock_);
    terminations_done_.wait_for(g, std::chrono::milliseconds(limit_ms),
                                [this] { return terminations_running_ == 0; });
    return terminations_running_;
}

int StepFinish::startStepsTerminatedThread(ScheddJob* job) {
    static const char* fn = "int KwDaemon::startStepsTerminatedThread(ScheddJob*)";
    if (job == nullptr) {
        return -1;
    }
    Ref<ScheddJob> held(job, fn);
    // Counted before the thread starts, so that a shutdown that comes meanwhile waits for it.
    {
        std::lock_guard<std::mutex> g(terminations_lock_);
        terminations_running_ += 1;
    }
    int rc = Thread::start(Thread::default_attrs, &StepFinish::stepsTerminatedThread, this, job, 1,
                           "stepsTerminatedThread");
    if (rc < 0) {
        {
            std::lock_guard<std::mutex> g(terminations_lock_);
            terminations_running_ -= 1;
            terminations_done_.notify_all();
        }
        dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n", fn,
                 job->id().data(), rc);
    } else {
        // The thread has the reference now.
        (void)held.release();
        dprintfx(D_STEP, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n",
                 fn, rc, job->id().data());
    }
    return rc;
}

void StepFinish::stepsHaveTerminated(ScheddJob* job) {
    static const char* fn = "virtual void KwDaemon::stepsHaveTerminated(ScheddJob*)";
    dprintfx(D_STEP, "%s: every step of job %s has ended.\n", fn, job->id().data());
    KwJob* kw = job->job();
    if (kw == nullptr) {
        return;
    }
    job->Lock(fn);
    // A job from another cluster with cluster output files ends once they went back to its cluster.
    if (output_return_ && output_return_(job)) {
        job->UnLock(fn);
        return;
    }
    // A job bound to a recurring reservation with a further occurrence stays, idle,
    // with its executables and job command file; every other finished job is done: its spool files go (a
    // job of an external scheduler keeps them), it is recorded in the history, and a job of the built-in
    // scheduler leaves the job queue file and the trees; an external scheduler's job stays until its
    // scheduler deletes it.
    const int end = reservations_ != nullptr ? reservation_end_flag(kw, *reservations_) : 1;
    if (JobStore::builtinScheduler(kw)) {
        spool_.clearSpoolDirectory(kw, end);
    }
    if (end == 0) {
        restore_recurring_job(job, store_, *links_);
    } else {
        store_.terminateJob(kw, 1, 1);
    }
    job->UnLock(fn);
}
