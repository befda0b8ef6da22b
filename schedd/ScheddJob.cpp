/*
 * Wraps a KwJob with its own reference count, a count of finished steps and, for some API jobs, a
 * heartbeat timer. Holders enter through get_jobRef and leave through rel_jobRef, which add traces
 * to get_ref and rel_ref; the release that reaches 0 deletes the record, and the destructor then
 * gives back the KwJob. Lock, ShareLock and UnLock work on the semaphore inside the KwJob, while
 * the two counters have separate locks of their own.
 */
#include "schedd/ScheddJob.h"

#include <cstdlib>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/IntervalTimer.h"
#include "schedd/HeartbeatTimer.h"

// The step count is read once here and not refreshed later. The record starts with no references,
// so whoever creates it must take the first one.
ScheddJob::ScheddJob(KwJob* job) : job_(job), step_count_(job != nullptr ? job->stepCount() : 0) {
    if (job_ != nullptr) {
        job_->get_ref("ScheddJob::ScheddJob(KwJob*)");
    }
    // An API job's process is watched by its heartbeat, restored jobs' too, once the daemon completes API
    // jobs (the components' unit tests run without).
    if (job_ != nullptr && job_->apiFlag() == 1 && HeartbeatTimer::installed()) {
        auto* timer = new HeartbeatTimer(this);
        heartbeat_timer_ = timer;
        timer->start();
    }
}

ScheddJob::~ScheddJob() {
    // Stopping waits for a running timer action, so the timer is idle before it is deleted and the
    // job released.
    stopHeartbeat();
    delete heartbeat_timer_;
    if (job_ != nullptr) {
        job_->rel_ref("ScheddJob::~ScheddJob()");
    }
}

const string& ScheddJob::id() const {
    // Static because the method returns a reference, which must outlive the call.
    static const string none;
    return job_ != nullptr ? job_->id() : none;
}

int ScheddJob::get_ref(const char*) {
    ref_lock_.p();
    int n = ++ref_count_;
    ref_lock_.v();
    return n;
}

int ScheddJob::rel_ref(const char*) {
    ref_lock_.p();
    int n = --ref_count_;
    ref_lock_.v();
    // Going below 0 means an unmatched release; the process aborts here rather than delete the
    // record a second time.
    if (n < 0) {
        dprintfx(D_ALWAYS, "ScheddJob %s: reference count released below 0 (%d). Aborting.\n", id().data(),
                 n);
        std::abort();
    }
    if (n == 0) {
        // Done after the lock is released, since the lock is a member and dies with the record.
        // Only the local n may be used afterwards.
        delete this;
    }
    return n;
}

int ScheddJob::display_ref() const {
    ref_lock_.p();
    int n = ref_count_;
    ref_lock_.v();
    return n;
}

int ScheddJob::get_jobRef(const char* label) {
    int n = get_ref(label);
    if (job_ != nullptr && !job_->scheddHost().empty()) {
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", label, id().data(), n);
    }
    return n;
}

int ScheddJob::rel_jobRef(const char* label) {
    // The id is copied first: the last release deletes the record.
    string job_id = id();
    int n = rel_ref(label);
    if (n > 0) {
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", label, job_id.data(), n);
    } else {
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", label, job_id.data(),
                 n);
    }
    return n;
}

void ScheddJob::Lock(const char* label) {
    if (job_ == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Job exclusive at line %d\n", label, __LINE__);
        return;
    }
    Semaphore& s = job_->jobLock();
    dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for write, value = %d\n", label, id().data(),
             s.value());
    // Blocks until the lock is free; the value is traced before and after to show contention.
    s.p();
    dprintfx(D_LOCKING, "%s: Got Job write lock, value = %d\n", label, s.value());
}

void ScheddJob::ShareLock(const char* label) {
    if (job_ == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Job shared at line %d\n", label, __LINE__);
        return;
    }
    Semaphore& s = job_->jobLock();
    dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for read, value = %d\n", label, id().data(),
             s.value());
    s.pr();
    dprintfx(D_LOCKING, "%s: Got Job read lock, value = %d\n", label, s.value());
}

void ScheddJob::UnLock(const char* label) {
    if (job_ == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Job at line %d\n", label, __LINE__);
        return;
    }
    Semaphore& s = job_->jobLock();
    dprintfx(D_LOCKING, "%s: Releasing lock on Job %s , value = %d\n", label, id().data(), s.value());
    // One release serves both the write and the read lock.
    s.v();
}

int ScheddJob::incrementCompletedCount() {
    completed_lock_.p();
    // With 3 steps, successive calls return 2, 1 and 0. Computing the result under the lock lets
    // just one caller see 0.
    int left = step_count_ - ++completed_step_count_;
    completed_lock_.v();
    return left;
}

int ScheddJob::completedStepCount() {
    completed_lock_.p();
    int n = completed_step_count_;
    completed_lock_.v();
    return n;
}

void ScheddJob::restoreJobToIdle() {
    completed_lock_.p();
    // Without this reset a rerun of a finished 3-step job would count on from 3 and return -1
    // instead of 2.
    completed_step_count_ = 0;
    completed_lock_.v();
    if (job_ != nullptr) {
        job_->completionTime(0);
        job_->submitTime(kz_now());
    }
}

void ScheddJob::stopHeartbeat() {
    if (heartbeat_timer_ != nullptr) {
        heartbeat_timer_->stop();
    }
}
