// ScheddJob: the job manager's bookkeeping record of one job in its job tree. It holds a reference on the
// job's KwJob, the number of steps and of finished steps, the completing flag of an API job being
// completed, and the reference count of the record itself (the tree, lookups, threads and transactions
// each hold one; the last release deletes it).
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/thread/Semaphore.h"
#include "schedd/KwJob.h"

class IntervalTimer;

class ScheddJob {
public:
    explicit ScheddJob(KwJob* job);
    virtual ~ScheddJob();
    ScheddJob(const ScheddJob&) = delete;
    ScheddJob& operator=(const ScheddJob&) = delete;

    // Reference count under the reference-count lock; the last rel_ref deletes the record. A release
    // below 0 is an internal error that stops the daemon.
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref() const;

    // get_ref/rel_ref with the job's reference traces.
    int get_jobRef(const char* label);
    int rel_jobRef(const char* label);

    // The job lock (the KwJob's), with its traces.
    void Lock(const char* label) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void ShareLock(const char* label) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void UnLock(const char* label) KZ_NO_THREAD_SAFETY_ANALYSIS;

    // Counts one finished step; answers the steps still to finish (0 when the last one has).
    int incrementCompletedCount();
    int completedStepCount();
    // Starts a finished job over: no step counted finished, a new submission time.
    void restoreJobToIdle();

    KwJob* job() const { return job_; }
    const string& id() const;
    int stepCount() const { return step_count_; }
    int completing = 0;
    // The heartbeat timer of an API job (null for others).
    IntervalTimer* heartbeatTimer() const { return heartbeat_timer_; }
    // Stops the heartbeat timer and waits until its action has finished.
    void stopHeartbeat();

private:
    KwJob* job_;
    int step_count_;
    int completed_step_count_ = 0;
    IntervalTimer* heartbeat_timer_ = nullptr;
    mutable Semaphore ref_lock_;
    int ref_count_ = 0;
    Semaphore completed_lock_;
};

// Every holder of a record counts through the record's traced references.
template <>
struct RefCounting<ScheddJob> {
    static void take(ScheddJob* object, const char* label) { object->get_jobRef(label); }
    static void give(ScheddJob* object, const char* label) { object->rel_jobRef(label); }
};
