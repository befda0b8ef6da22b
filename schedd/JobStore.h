// JobStore: the jobs and steps the job manager holds, and their store on disk. The job tree (ScheddJob by
// job id) and the step tree (ScheddStep by step id) are guarded by the tree lock (globalScheddTreeLock);
// a lookup takes it and lets it go before it answers, with a reference on what it found for the caller.
// Every change of a step's state goes through requeueStep, which keeps the step counters and the job keys
// with it and clears the dispatch data of a step back in the queue. What a step's end adds (its history
// record, the count of its job's finished steps, the job's end) is the step lifecycle's StepFinish, which
// the lifecycle calls once it has moved a step into its end state. The job queue file (the queue the spool
// opened) holds every job and step, written through writeJobQueue; terminateJob takes a finished job out of
// it and the trees.
//
// Lock order: ScheddLockOrder.h.
#pragma once

#include <functional>
#include <vector>

#include "kzrapi/base/BTree.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/Semaphore.h"
#include "schedd/ScheddLockOrder.h"
#include "kzrapi/lib/UiList.h"

class DrainControl;
class History;
class Job;
class JobKeys;
class JobQueue;
class KwJob;
class KwStep;
class ScheddJob;
class ScheddStep;
class Spool;
class Step;
class StepCounters;

class JobStore {
public:
    JobStore(StepCounters& counters, History& history, JobKeys& keys, const DrainControl& drain);
    ~JobStore();
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    // The tree compare functions: a record against an id (const string*).
    static int sj_compare(const void* element, const void* key);
    static int ss_compare(const void* element, const void* key);
    // Whether the job is the built-in scheduler's (no scheduler named, or that one).
    static bool builtinScheduler(const Job* job);

    // ---- Lookups in the trees (the caller holds the tree lock): a reference on what is found.
    ScheddStep* doFindStep(const string& id, const char* label) KZ_REQUIRES_SHARED(globalScheddTreeLock);
    ScheddStep* doFindStep(KwStep* step, const char* label) KZ_REQUIRES_SHARED(globalScheddTreeLock);
    // The step's record, made and inserted (with the reference of its job's record) when there is none.
    ScheddStep* doGetStep(KwStep* step, const char* label) KZ_REQUIRES(globalScheddTreeLock);
    ScheddJob* doFindJob(const string& id) KZ_REQUIRES_SHARED(globalScheddTreeLock);
    ScheddJob* doGetJob(KwJob* job) KZ_REQUIRES(globalScheddTreeLock);
    // Takes the job and its own steps out of the trees; the steps' references wait in the removed list
    // until deleteJob has let go of the tree lock.
    void doDeleteJob(Job* job) KZ_REQUIRES(globalScheddTreeLock);

    // ---- The same under the tree lock.
    ScheddStep* findStep(const string& id, const char* label);
    ScheddStep* findStep(KwStep* step, const char* label);
    ScheddStep* getStep(KwStep* step, const char* label);
    ScheddJob* findJob(const string& id);
    ScheddJob* getJob(KwJob* job);
    // The job of that id without a reference (the trees keep it), null when unknown.
    Job* fetchJob(const string& id);
    // The job and its steps into the trees, each step counted in its state (finished: restored from the
    // job queue file). 0 inserted; 1 for a null or duplicate job, or a step id already known.
    int insertJob(KwJob* job, int finished);
    ScheddStep* insertStep(KwStep* step, int finished);
    // The job and its steps out of the trees (and the steps off their machines' step queues).
    void deleteJob(Job* job);
    int jobCount();
    int stepCount();
    // Calls fn for every job of the tree in key order under the shared tree lock.
    void forEachJob(void (*fn)(ScheddJob*, void*), void* data);
    // Every step of the tree, each with a reference the caller releases.
    std::vector<ScheddStep*> collectSteps(const char* label);
    // Empties both trees at the shutdown, releasing the trees' references.
    void releaseAll(const char* label);
    void displayScheddStepTree(const char* label);
    void displayScheddJobTree(const char* label);
    // The steps' dump (debug category D_STEPDUMP) into the file at path.
    void print_Step(const char* path);

    // ---- Step states (the caller holds the step's write lock).
    void requeueStep(ScheddStep* step, int new_state);
    void requeueStepFlags(ScheddStep* step, int flags, long long a, long long b, long long c);
    void dequeueStep(ScheddStep* step);
    void setStepCounts(Step* step);
    void enqueueStep(ScheddStep* step);
    // The new state into the step with the trace line of a state change (counters untouched).
    static void traceStateChange(Step* step, int new_state);
    // The step written to the job queue file as it would be in state (its state put back afterwards);
    // synced false leaves its sync to the queue's next one (JobQueue::updateSoon).
    void storeCompleteStepStatus(Step* step, int state, bool synced = true);
    // What runs as a job leaves the trees (under the tree lock): the job-delete event to the registered
    // schedulers. Set once, before any job comes in.
    void onJobDeleted(std::function<void(Job*)> hook) { job_deleted_ = std::move(hook); }
    // What the step lifecycle adds to the store's own bookkeeping (set once, before any job comes in; each
    // runs with the step's write lock held): a step entered the step tree (insertStep), a step entered its
    // state (enqueueStep, with the state), a stored step was read back at start-up (doScanQueueJob).
    void onStepInserted(std::function<void(ScheddStep*)> hook) { step_inserted_ = std::move(hook); }
    void onStepEnqueued(std::function<void(ScheddStep*, int)> hook) { step_enqueued_ = std::move(hook); }
    void onStepRestored(std::function<void(ScheddStep*)> hook) { step_restored_ = std::move(hook); }
    // A held idle step, or an idle one while the daemon drains, is about to leave its step clusters: the
    // hook tells their central managers it is removed there.
    void onStepWithdrawn(std::function<void(ScheddStep*)> hook) { step_withdrawn_ = std::move(hook); }
    // Takes a finished (or failed) job out of the job queue file and the trees; record_history appends its
    // unrecorded steps to the history first; external_only leaves a job of an external scheduler alone.
    // The job queue's result.
    int terminateJob(Job* job, int record_history, int external_only);

    // ---- The job queue file.
    void jobQueue(JobQueue* queue) { job_queue_ = queue; }
    JobQueue* jobQueue() const { return job_queue_; }
    // One write of the job queue file with its size traces ("(id)Writing to job Q" before, the data and file
    // size changes after, under D_JOBQUEUE): op's result, or -1 without a job queue.
    int writeJobQueue(const char* fn, const string& id, const std::function<int(JobQueue&)>& op);
    // The step in the job queue file (the rewrite of a step): 0, or -1. synced false is for a change that
    // nothing answered for waits on: it is synced with the changes that follow within a few milliseconds
    // (JobQueue::updateSoon).
    int writeStepToJobQueue(Step* step, const char* fn, bool synced = true);
    // The next job number, -1 when none.
    int createCluster();
    void clearJobQueueKey(int key);

    // ---- The restore at start-up: every stored job back into the trees, the spool repaired against them,
    // every step requeued in its state (the steps that had ended then end through StepFinish::restoredSteps).
    void readJobQueue(Spool& spool);
    // A stored job read back (kept for the spool repair, then inserted).
    void jobFromSpool(Job* job);
    // A stored job whose arrival never finished: logged and taken out of the job queue file; its spool
    // files go with the spool repair.
    void unfinishedArrivalFromSpool(Job* job);
    // A stored job into the trees, its steps' job keys taken again.
    void doScanQueueJob(Job* job);
    void requeueAllSteps();
    // The jobs read back at start-up, until they are inserted: their spool files are kept.
    const UiList<Job>& spoolCleanupList() const { return spool_cleanup_list_; }

    Semaphore& treeLock() KZ_RETURN_CAPABILITY(globalScheddTreeLock) { return globalScheddTreeLock; }

private:
    // The tree lock, taken and released with its debug lines.
    void lockTreeExclusive(const char* label) KZ_ACQUIRE(globalScheddTreeLock);
    void lockTreeShared(const char* label) KZ_ACQUIRE_SHARED(globalScheddTreeLock);
    void unlockTree(const char* label) KZ_RELEASE_GENERIC(globalScheddTreeLock);
    // Takes steps that left the step tree off their machines' step queues and releases the tree's reference
    // on each; called without the tree lock.
    void releaseRemovedSteps(std::vector<ScheddStep*>& steps, const char* label);

    StepCounters& counters_;
    History& history_;
    JobKeys& keys_;
    const DrainControl& drain_;
    Semaphore globalScheddTreeLock{LockClass::named("globalScheddTreeLock")};
    BTree step_tree_ KZ_GUARDED_BY(globalScheddTreeLock);
    BT_Path step_path_ KZ_GUARDED_BY(globalScheddTreeLock);
    Semaphore step_path_lock_;
    BTree job_tree_ KZ_GUARDED_BY(globalScheddTreeLock);
    BT_Path job_path_ KZ_GUARDED_BY(globalScheddTreeLock);
    Semaphore job_path_lock_;
    // Steps doDeleteJob took out of the step tree, still holding the tree's reference (guarded by the tree
    // lock; deleteJob releases them after the lock).
    std::vector<ScheddStep*> removed_steps_ KZ_GUARDED_BY(globalScheddTreeLock);
    JobQueue* job_queue_ = nullptr;
    UiList<Job> spool_cleanup_list_;
    std::function<void(Job*)> job_deleted_;
    std::function<void(ScheddStep*)> step_inserted_;
    std::function<void(ScheddStep*, int)> step_enqueued_;
    std::function<void(ScheddStep*)> step_restored_;
    std::function<void(ScheddStep*)> step_withdrawn_;
};
