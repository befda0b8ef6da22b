// Step states and their bookkeeping: the one path through which a step's state changes (requeueStep),
// the step counters, the history and job queue writes of finished steps, the completed-step count of a
// job and the start of its termination, and the clean-up of a step that returns to idle.
#include <cerrno>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/OwnerNotices.h"

namespace {

// The counter of a state, -1 for a state without one.
int counter_of(int state) {
    switch (state) {
        case Step::STATE_IDLE:
            return KwDaemon::C_IDLE;
        case Step::STATE_PENDING:
            return KwDaemon::C_PENDING;
        case Step::STATE_STARTING:
            return KwDaemon::C_STARTING;
        case Step::STATE_RUNNING:
            return KwDaemon::C_RUNNING;
        case Step::STATE_REMOVE_PENDING:
            return KwDaemon::C_REMOVE_PENDING;
        case Step::STATE_COMPLETED:
            return KwDaemon::C_COMPLETED;
        case Step::STATE_REMOVED:
            return KwDaemon::C_REMOVED;
        case Step::STATE_NOT_RUN:
            return KwDaemon::C_NOT_RUN;
        case Step::STATE_UNEXPANDED:
            return KwDaemon::C_UNEXPANDED;
        case Step::STATE_PREEMPTED:
            return KwDaemon::C_PREEMPTED;
        case Step::STATE_PREEMPT_PENDING:
            return KwDaemon::C_PREEMPT_PENDING;
        case Step::STATE_RESUME_PENDING:
            return KwDaemon::C_RESUME_PENDING;
        default:
            return -1;
    }
}

bool counts_held(int state) {
    switch (state) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 6:
        case 15:
            return true;
        default:
            return false;
    }
}

bool end_state(int state) {
    return state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED || state == Step::STATE_NOT_RUN;
}

bool builtin_scheduler(const Job* job) {
    return job == nullptr || job->schedulerId().empty() || job->schedulerId() == Job::BUILTIN_SCHEDULER;
}

}  // namespace

bool fsmCheck(int step_state, int current_status, int received_status) {
    return !(step_state == Step::STATE_PREEMPT_PENDING && current_status == 18 &&
             (received_status == 4 || received_status == 3));
}

void KwDaemon::countStep(Step* step, int delta, const char* label) {
    int state = step->state();
    int c = counter_of(state);
    int hold = step->stepVars() != nullptr ? step->stepVars()->holdKind() : 0;
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", label, count_lock.value());
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", label, count_lock.value());
    if (c >= 0) {
        counters_[c] += delta;
    }
    if (counts_held(state) && (hold == 1 || hold == 2)) {
        counters_[C_HELD] += delta;
    }
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, count_lock.value());
    count_lock.v();
}

void KwDaemon::setStepCounts(Step* step) {
    countStep(step, 1, "KwDaemon::setStepCounts");
}

void KwDaemon::dequeueStep(ScheddStep* step) {
    if (step->step() != nullptr) {
        countStep(step->step(), -1, "KwDaemon::dequeueStep");
    }
}

void KwDaemon::traceStateChange(Step* step, int new_state) {
    dprintfx(D_ALWAYS, "KZ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->id().data(),
             Step::stateName(step->previousState()), step->stateName(),
             Step::stateName(static_cast<Step::state_code>(new_state)));
    step->changeState(static_cast<Step::state_code>(new_state));
}

void KwDaemon::requeueStep(ScheddStep* step, int new_state) {
    KwStep* s = step->step();
    dequeueStep(step);
    if (new_state != s->state()) {
        traceStateChange(s, new_state);
    }
    enqueueStep(step);
    if (s->isScaleAcross()) {
        s->markClusterStates(static_cast<Step::state_code>(new_state));
    }
}

void KwDaemon::requeueStepFlags(ScheddStep* step, int flags, long long a, long long b, long long c) {
    dequeueStep(step);
    step->step()->setFlags(flags, a, b, c);
    enqueueStep(step);
}

void KwDaemon::enqueueStep(ScheddStep* ss) {
    KwStep* step = ss->step();
    if (step == nullptr) {
        return;
    }
    int s = step->state();
    setStepCounts(step);
    Job* job = step->job();
    ScheddJob* sj = ss->job();
    if (end_state(s)) {
        if (accountingOn() && step->historyRecorded() == 0) {
            appendJobHistory(step);
            storeCompleteStepStatus(step, s);
        }
        if (step->jobType() == Step::PARALLEL_JOB && !builtin_scheduler(job)) {
            job_keys_.returnJobKey(step, step->jobKey());
        }
        // A step is counted in its job once: a step restored as finished is not, nor one whose end was
        // counted already (a requeue into the end state it is in).
        bool counted_before = (ss->flags & ScheddStep::INSERTED_FINISHED) != 0 || ss->completionCounted;
        bool api_job = job != nullptr && job->apiFlag() == 1;
        if (sj != nullptr && !counted_before && (!api_job || sj->completing)) {
            ss->completionCounted = true;
            if (sj->incrementCompletedCount() == 0) {
                startStepsTerminatedThread(sj);
            }
        }
    }
    if (s == Step::STATE_IDLE || s == Step::STATE_UNEXPANDED) {
        step->dispatchStart(0);
        step->removeDispatchData();
        step->flags(step->flags() & ~Step::SCALE_ACROSS_DISPATCH);
        step->cancelSATimer();
        if (ss->rejectMachineIndex < 0) {
            ss->rejectMachineIndex = -1;
        }
        int d = drainState();
        if ((step->flags() & (Step::HOLD_MASK | Step::USER_HOLD)) != 0 || d == DRAINED || d == DRAINING) {
            // The central managers of the step's clusters hear that it is removed there once the reports
            // to other clusters are part of the daemon.
            step->removeAllStepClusters();
        }
        if (step->jobType() == Step::PARALLEL_JOB && !builtin_scheduler(job)) {
            job_keys_.returnJobKey(step, step->jobKey());
        }
        int n = ss->activeTransactionCount();
        if (n > 0) {
            dprintfx(D_STEP, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                     step->id().data(), n);
            ss->flags |= ScheddStep::PURGING_TRANSACTIONS;
            ss->purgeTransActions();
            ss->flags &= ~ScheddStep::PURGING_TRANSACTIONS;
        }
    } else if (!end_state(s)) {
        // A step that left its end state (a recurring job started over) may be counted again.
        ss->completionCounted = false;
    }
    if (s == Step::STATE_REJECT_PENDING) {
        ss->rejectCount += 1;
    }
    if (notices_) {
        notices_->writeGlobusLogFile(ss, s);
    }
}

int KwDaemon::writeJobQueue(const char* fn, const string& id, const std::function<int(JobQueue&)>& op) {
    if (jobQueue == nullptr) {
        return -1;
    }
    bool trace = dprintf_flag_is_set(D_JOBQUEUE);
    long long data_before = trace ? jobQueue->dataSize() : 0;
    long long file_before = trace ? jobQueue->fileSize() : 0;
    if (trace) {
        dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", id.data());
    }
    int rc = op(*jobQueue);
    if (trace) {
        long long data_after = jobQueue->dataSize();
        long long file_after = jobQueue->fileSize();
        dprintfx(D_JOBQUEUE,
                 "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
                 "+%lld(%lld)\n",
                 fn, id.data(), data_after - data_before, data_after, file_after - file_before, file_after);
    }
    return rc;
}

int KwDaemon::writeStepToJobQueue(Step* step, const char* fn) {
    return writeJobQueue(fn, step->id(), [step](JobQueue& q) { return q.update(*step); });
}

void KwDaemon::storeCompleteStepStatus(Step* step, int code) {
    static const char* fn = "void KwDaemon::storeCompleteStepStatus(Step*, Step::state_code)";
    int original = step->state();
    bool changed = code != original;
    if (changed) {
        traceStateChange(step, code);
    }
    if (writeStepToJobQueue(step, fn) < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
                 step->id().data(), e, std::strerror(e));
    }
    if (changed) {
        traceStateChange(step, original);
    }
}

void KwDaemon::stepsTerminatedThread(void* arg) {
    ScheddJob* job = static_cast<ScheddJob*>(arg);
    if (theKwDaemon != nullptr) {
        theKwDaemon->stepsHaveTerminated(job);
        theKwDaemon->steps_terminated_runs_.fetch_add(1);
    }
    job->rel_jobRef("void KwDaemon::stepsTerminatedThread(void*)");
}

void KwDaemon::stepsHaveTerminated(ScheddJob* job) {
    static const char* fn = "virtual void KwDaemon::stepsHaveTerminated(ScheddJob*)";
    dprintfx(D_STEP, "%s: every step of job %s has ended.\n", fn, job->id().data());
    KwJob* kw = job->job();
    if (kw == nullptr) {
        return;
    }
    job->Lock(fn);
    // The cluster output files of a job from another cluster are copied back, and a job bound to a
    // recurring reservation with a further occurrence runs again, once the multicluster services and
    // reservations are part of the daemon; every finished job here is done. Its spool files go (a job of an
    // external scheduler keeps them), it is recorded in the history, and a job of the built-in scheduler
    // leaves the job queue file and the trees; an external scheduler's job stays until its scheduler deletes
    // it.
    if (builtin_scheduler(kw)) {
        clearSpoolDirectory(kw, 1);
    }
    terminateJob(kw, 1, 1);
    job->UnLock(fn);
}

int KwDaemon::startStepsTerminatedThread(ScheddJob* job) {
    static const char* fn = "int KwDaemon::startStepsTerminatedThread(ScheddJob*)";
    if (job == nullptr) {
        return -1;
    }
    job->get_jobRef(fn);
    int rc = Thread::start(Thread::default_attrs, &KwDaemon::stepsTerminatedThread, job, 1,
                           "stepsTerminatedThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n", fn,
                 job->id().data(), rc);
        job->rel_jobRef(fn);
    } else {
        dprintfx(D_STEP, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n",
                 fn, rc, job->id().data());
    }
    return rc;
}
