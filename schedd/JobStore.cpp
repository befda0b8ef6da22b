/*
 * Keeps the jobs and steps in two trees looked up by id and carries their changes to the counters,
 * the history and the job queue file. The operations named do... on the trees expect the caller to
 * hold globalScheddTreeLock; the public ones take it around them. At start-up readJobQueue inserts
 * the stored jobs and then requeues each step. Later state changes go through requeueStep, which
 * takes the step out of the counts, changes it and counts it again. terminateJob ends a job in the
 * order history, queue file, trees.
 */
#include "schedd/JobStore.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "schedd/DrainControl.h"
#include "schedd/DumpFile.h"
#include "schedd/History.h"
#include "schedd/JobKeys.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/Spool.h"
#include "schedd/StepCounters.h"

JobStore::JobStore(StepCounters& counters, History& history, JobKeys& keys, const DrainControl& drain)
    : counters_(counters),
      history_(history),
      keys_(keys),
      drain_(drain),
      step_tree_(64, 32, 32, &JobStore::ss_compare),
      step_path_(&step_tree_),
      job_tree_(64, 32, 32, &JobStore::sj_compare),
      job_path_(&job_tree_) {}

JobStore::~JobStore() {
    spool_cleanup_list_.destroy();
}

// The tree passes the stored entry first and the search key second, and the key is a string, not
// another entry. Lookups must therefore hand over the address of a string, as the callers here do
// with &id.
int JobStore::sj_compare(const void* element, const void* key) {
    const ScheddJob* j = static_cast<const ScheddJob*>(element);
    return strcmpx(j->id().data(), static_cast<const string*>(key)->data());
}

int JobStore::ss_compare(const void* element, const void* key) {
    const ScheddStep* s = static_cast<const ScheddStep*>(element);
    return strcmpx(s->id().data(), static_cast<const string*>(key)->data());
}

// p takes the lock alone, pr takes a share, and v gives back either kind, so unlockTree serves
// both. The value logged before the wait is read without holding the lock and may be out of date
// by the time the line is written.
void JobStore::lockTreeExclusive(const char* label) {
    dprintfx(D_LOCKING, "%s: Attempting to get globalScheddTreeLock, value = %d\n", label,
             globalScheddTreeLock.value());
    globalScheddTreeLock.p();
    dprintfx(D_LOCKING, "%s: Got globalScheddTreeLock lock, value = %d\n", label,
             globalScheddTreeLock.value());
}

void JobStore::lockTreeShared(const char* label) {
    dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", label,
             globalScheddTreeLock.value());
    globalScheddTreeLock.pr();
    dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", label,
             globalScheddTreeLock.value());
}

void JobStore::unlockTree(const char* label) {
    dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", label,
             globalScheddTreeLock.value());
    globalScheddTreeLock.v();
}

// ---- The virtual operations (the caller holds globalScheddTreeLock).

ScheddStep* JobStore::doFindStep(const string& id, const char*) {
    // The reference is taken while the caller still holds the tree lock. Without it a deletion on
    // another thread could free the step between the lookup and its use. The caller must release
    // it, mostly by Ref::adopt.
    BT_Path::PathVector path;
    ScheddStep* s = static_cast<ScheddStep*>(step_path_.locate_value(path, &id));
    if (s != nullptr) {
        s->get_stepRef("virtual ScheddStep* KwDaemon::doFindStep(const string&, const char*)");
    }
    return s;
}

ScheddStep* JobStore::doFindStep(KwStep* step, const char* label) {
    return step == nullptr ? nullptr : doFindStep(step->id(), label);
}

// Finds or creates the entry, with other reference rules than doFindStep: a step already in the
// tree is returned without a new reference, and the one taken on a new step belongs to the tree.
// releaseRemovedSteps or releaseAll gives it back, so the caller must not. The job has to be in
// its tree first, or the new step is linked to no job.
ScheddStep* JobStore::doGetStep(KwStep* step, const char* label) {
    BT_Path::PathVector path;
    string id = step->id();
    ScheddStep* s = static_cast<ScheddStep*>(step_path_.locate_value(path, &id));
    if (s != nullptr) {
        return s;
    }
    s = new ScheddStep(step);
    // The path filled by the lookup that found nothing is used for the insertion, so the tree must
    // not change between the two calls; this needs the exclusive lock.
    step_path_.insert_element(path, s);
    Job* job = step->job();
    s->job(job != nullptr ? doFindJob(job->id()) : nullptr);
    s->get_stepRef(label);
    return s;
}

ScheddJob* JobStore::doFindJob(const string& id) {
    BT_Path::PathVector path;
    ScheddJob* j = static_cast<ScheddJob*>(job_path_.locate_value(path, &id));
    if (j != nullptr) {
        j->get_jobRef("virtual ScheddJob* KwDaemon::doFindJob(const string&)");
    }
    return j;
}

// As in doGetStep, only a new entry is referenced, on behalf of the tree; doDeleteJob and
// releaseAll release that reference.
ScheddJob* JobStore::doGetJob(KwJob* job) {
    BT_Path::PathVector path;
    string id = job->id();
    ScheddJob* j = static_cast<ScheddJob*>(job_path_.locate_value(path, &id));
    if (j != nullptr) {
        return j;
    }
    j = new ScheddJob(job);
    job_path_.insert_element(path, j);
    j->get_jobRef("virtual ScheddJob* KwDaemon::doGetJob(KwJob*)");
    return j;
}

void JobStore::doDeleteJob(Job* job) {
    static const char* fn = "virtual void KwDaemon::doDeleteJob(Job*)";
    // The search uses the id the job came in with, copied before the lines below can set another.
    // A job without an id gets one from its host and number: host c1 and number 12 give c1.12, and
    // the full id becomes c1.12@c1.
    string key = job->id();
    if (job->id().empty()) {
        string id = job->scheddHost();
        id += ".";
        id += std::to_string(job->number()).c_str();
        job->id(id);
    }
    string full = job->id();
    full += "@";
    full += job->scheddHost();
    job->fullId(full);
    BT_Path::PathVector path;
    ScheddJob* j = static_cast<ScheddJob*>(job_path_.locate_value(path, &key));
    if (j == nullptr) {
        return;
    }
    JobStep::cursor_t cursor = nullptr;
    // The steps only leave the tree here. Their tree references wait in removed_steps_ until
    // deleteJob has given up the tree lock, so that the step locks needed for the release are not
    // taken under it.
    for (Step* s = job->getFirstStep(cursor); s != nullptr; s = job->getNextStep(cursor)) {
        BT_Path::PathVector sp;
        string id = s->id();
        ScheddStep* ss = static_cast<ScheddStep*>(step_path_.locate_value(sp, &id));
        // Only this job's own step: another job's step of the same id (a refused duplicate) stays.
        if (ss != nullptr && ss->step() == s) {
            step_path_.delete_element(sp);
            removed_steps_.push_back(ss);
        }
    }
    path.clear();
    if (job_path_.locate_value(path, &key) != nullptr) {
        job_path_.delete_element(path);
    }
    j->rel_jobRef(fn);
    dprintfx(D_SCHEDULER, "Send KZR_JOB_DELETE_EVENT for job %s.\n", key.data());
    // The callback runs with the tree lock held exclusively, so it must not call an operation that
    // takes that lock. The tree's reference is already released as well, so the job must be held
    // by someone else, as terminateJob does.
    if (job_deleted_) {
        job_deleted_(job);
    }
}

// ---- The public operations.

ScheddStep* JobStore::findStep(const string& id, const char* label) {
    lockTreeShared(label);
    ScheddStep* s = doFindStep(id, label);
    unlockTree(label);
    return s;
}

ScheddStep* JobStore::findStep(KwStep* step, const char* label) {
    lockTreeShared(label);
    ScheddStep* s = doFindStep(step, label);
    unlockTree(label);
    return s;
}

ScheddStep* JobStore::getStep(KwStep* step, const char* label) {
    lockTreeExclusive(label);
    ScheddStep* s = doGetStep(step, label);
    unlockTree(label);
    return s;
}

ScheddJob* JobStore::findJob(const string& id) {
    lockTreeExclusive("KwDaemon::findJob");
    ScheddJob* j = doFindJob(id);
    unlockTree("KwDaemon::findJob");
    return j;
}

ScheddJob* JobStore::getJob(KwJob* job) {
    lockTreeExclusive("KwDaemon::getJob");
    ScheddJob* j = doGetJob(job);
    unlockTree("KwDaemon::getJob");
    return j;
}

// Returns a bare pointer: the reference from findJob is released on return, so the job stays valid
// only while the tree or the caller holds it. An unknown id gives null, after a dump of the job
// tree to the log.
Job* JobStore::fetchJob(const string& id) {
    Ref<ScheddJob> j = Ref<ScheddJob>::adopt(findJob(id), "Job* KwDaemon::fetchJob(string&)");
    if (!j) {
        displayScheddJobTree("fetchJob");
        return nullptr;
    }
    return j->job();
}

// Returns 0 when the job and its steps are in the trees, and 1 when it is refused: a null job, a
// job id already present, or a step that cannot be inserted.
int JobStore::insertJob(KwJob* job, int finished) {
    static const char* fn = "int KwDaemon::insertJob(KwJob*, int)";
    if (job == nullptr) {
        return 1;
    }
    lockTreeExclusive(fn);
    // The duplicate test and doGetJob share one hold of the lock, so two arrivals with the same id
    // cannot both pass. The lock is given up before the steps go in, because insertStep takes it
    // itself.
    if (Ref<ScheddJob> found = Ref<ScheddJob>::adopt(doFindJob(job->id()), fn)) {
        dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", job->id().data());
        unlockTree(fn);
        return 1;
    }
    doGetJob(job);
    unlockTree(fn);
    // terminateJob and doScanQueueJob compare with BUILTIN_SCHEDULER alone, so a job left with an
    // empty id would be treated there as one of an external scheduler.
    if (job->schedulerId().empty()) {
        job->schedulerId(Job::BUILTIN_SCHEDULER);
    }
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = job->getFirstStep(cursor); s != nullptr; s = job->getNextStep(cursor)) {
        KwStep* ks = dynamic_cast<KwStep*>(s);
        if (ks == nullptr || insertStep(ks, finished) == nullptr) {
            // A step id that is already in the tree (twice in the job, or another job's): the job is taken
            // out of the trees again, with the steps inserted so far, and refused; the trees stay consistent.
            dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", s->id().data());
            dprintfx(D_ALWAYS, "insertJob: Job %s is refused.\n", job->id().data());
            deleteJob(job);
            return 1;
        }
    }
    return 0;
}

// Returns null for a duplicate, otherwise the new entry. Its reference is the tree's own, so the
// caller must not release it.
ScheddStep* JobStore::insertStep(KwStep* step, int finished) {
    static const char* fn = "ScheddStep* KwDaemon::insertStep(KwStep*, int)";
    if (Ref<ScheddStep> found = Ref<ScheddStep>::adopt(findStep(step, fn), fn)) {
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().data());
        return nullptr;
    }
    ScheddStep* s = getStep(step, fn);
    // Set for jobs read back at start-up. requeueAllSteps clears INSERTED_FINISHED again, while
    // RESTORED stays and is passed on by terminateJob when it writes the history.
    if (finished) {
        s->flags |= ScheddStep::INSERTED_FINISHED | ScheddStep::RESTORED;
    }
    s->Lock(fn, __LINE__);
    enqueueStep(s);
    // A step restored while orders were out to its machines counts them as running again.
    if (step_inserted_) {
        step_inserted_(s);
    }
    s->UnLock(fn, __LINE__);
    dprintfx(D_LOCKING, "insertStep: Step %s reference count incremented to %d.\n", step->id().data(),
             s->display_ref());
    return s;
}

void JobStore::deleteJob(Job* job) {
    // The heartbeat is stopped before the tree lock is taken. The Ref ends with this block, so the
    // lookup's reference does not keep the entry past the deletion.
    if (Ref<ScheddJob> j = Ref<ScheddJob>::adopt(findJob(job->id()), "void KwDaemon::deleteJob(Job*)")) {
        j->stopHeartbeat();
    }
    lockTreeExclusive("KwDaemon::deleteJob");
    doDeleteJob(job);
    // removed_steps_ is shared by all deletions, so it is emptied into a local list while the lock
    // is still held; the next deletion then starts with an empty one.
    std::vector<ScheddStep*> removed;
    removed.swap(removed_steps_);
    unlockTree("KwDaemon::deleteJob");
    releaseRemovedSteps(removed, "virtual void KwDaemon::doDeleteJob(Job*)");
}

void JobStore::releaseRemovedSteps(std::vector<ScheddStep*>& steps, const char* label) {
    for (ScheddStep* ss : steps) {
        // A step that left the tree leaves the step queues of its machines as well (the queues hold
        // references of their own, which would keep the step and its job for ever).
        ss->Lock(label, __LINE__);
        for (int i = 0; i < ss->machineTableSize(); ++i) {
            if (ScheddMachine* m = ss->machine(i)) {
                // Repeated until the machine no longer reports the step, so that no entry is left
                // if the step was queued there more than once.
                while (m->isQueued(ss)) {
                    m->dequeueStep(ss);
                }
            }
        }
        ss->UnLock(label, __LINE__);
        // Released only after UnLock: this may be the last reference, and the lock belongs to the
        // step.
        ss->rel_stepRef(label);
    }
    steps.clear();
}

int JobStore::jobCount() {
    globalScheddTreeLock.pr();
    int n = job_tree_.count();
    globalScheddTreeLock.v();
    return n;
}

int JobStore::stepCount() {
    globalScheddTreeLock.pr();
    int n = step_tree_.count();
    globalScheddTreeLock.v();
    return n;
}

// Returns a snapshot in tree order. Each step carries a reference that the caller must adopt or
// release. With the tree lock given back, the caller can lock the steps one at a time, but steps
// may meanwhile have left the tree.
std::vector<ScheddStep*> JobStore::collectSteps(const char* label) {
    std::vector<ScheddStep*> steps;
    lockTreeShared(label);
    BT_Path::PathVector path;
    for (void* e = step_path_.locate_first(path); e != nullptr; e = step_path_.locate_next(path)) {
        ScheddStep* s = static_cast<ScheddStep*>(e);
        s->get_stepRef(label);
        steps.push_back(s);
    }
    unlockTree(label);
    return steps;
}

// Empties both trees at shutdown. The job queue file is not touched, so the jobs stored there can
// be read back at the next start.
void JobStore::releaseAll(const char* fn) {
    lockTreeExclusive(fn);
    dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", fn, job_tree_.count());
    BT_Path::PathVector path;
    while (!job_tree_.empty()) {
        // The last job of the tree first.
        ScheddJob* last = nullptr;
        // The walk starts afresh in each round, because the deletion of the previous round changed
        // the tree.
        for (void* e = job_path_.locate_first(path); e != nullptr; e = job_path_.locate_next(path)) {
            last = static_cast<ScheddJob*>(e);
        }
        KwJob* job = last->job();
        JobStep::cursor_t cursor = nullptr;
        for (Step* s = job != nullptr ? job->getFirstStep(cursor) : nullptr; s != nullptr;
             s = job->getNextStep(cursor)) {
            BT_Path::PathVector sp;
            string id = s->id();
            if (ScheddStep* ss = static_cast<ScheddStep*>(step_path_.locate_value(sp, &id))) {
                step_path_.delete_element(sp);
                ss->rel_stepRef(fn);
            }
        }
        // The id is copied because the entry is released below, and because the lookup needs a
        // string as its key.
        string id = last->id();
        BT_Path::PathVector jp;
        if (job_path_.locate_value(jp, &id) != nullptr) {
            job_path_.delete_element(jp);
        }
        last->rel_jobRef(fn);
    }
    unlockTree(fn);
}

// The callback runs under a share of the tree lock. It must not insert or delete jobs, nor call
// findJob, which wants the lock exclusively and would wait for the share its own thread holds.
void JobStore::forEachJob(void (*fn)(ScheddJob*, void*), void* data) {
    lockTreeShared("KwDaemon::forEachJob");
    BT_Path::PathVector path;
    for (void* e = job_path_.locate_first(path); e != nullptr; e = job_path_.locate_next(path)) {
        fn(static_cast<ScheddJob*>(e), data);
    }
    unlockTree("KwDaemon::forEachJob");
}

void JobStore::displayScheddStepTree(const char* label) {
    lockTreeShared(label);
    if (!step_tree_.empty()) {
        dprintfx(D_TREEDUMP, "%s: Display ScheddStepTree: \n", label);
        BT_Path::PathVector path;
        for (void* e = step_path_.locate_first(path); e != nullptr; e = step_path_.locate_next(path)) {
            ScheddStep* s = static_cast<ScheddStep*>(e);
            dprintfx(D_TREEDUMP, "Step id: %s, State: %s \n", s->id().data(),
                     s->step() != nullptr ? s->step()->stateName() : "Unknown");
        }
    }
    unlockTree(label);
}

void JobStore::displayScheddJobTree(const char* label) {
    lockTreeShared(label);
    if (!job_tree_.empty()) {
        dprintfx(D_TREEDUMP, "%s: Display ScheddJobTree: \n", label);
        BT_Path::PathVector path;
        for (void* e = job_path_.locate_first(path); e != nullptr; e = job_path_.locate_next(path)) {
            dprintfx(D_TREEDUMP, "Job id: %s \n", static_cast<ScheddJob*>(e)->id().data());
        }
    }
    unlockTree(label);
}

void JobStore::print_Step(const char* path) {
    if (!dprintf_flag_is_set(D_STEPDUMP)) {
        return;
    }
    lockTreeShared("KwDaemon::print_Step");
    // The text is gathered under one hold of the lock, so it shows the tree at one moment. An
    // empty tree writes nothing at all.
    if (!step_tree_.empty()) {
        std::ostringstream out;
        BT_Path::PathVector p;
        for (void* e = step_path_.locate_first(p); e != nullptr; e = step_path_.locate_next(p)) {
            if (KwStep* s = static_cast<ScheddStep*>(e)->step()) {
                s->printMe(out);
            }
        }
        std::string text = out.str();
        write_dump_file(path, text.data(), text.size());
    }
    unlockTree("KwDaemon::print_Step");
}

namespace {

bool end_state(int state) {
    return state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED || state == Step::STATE_NOT_RUN;
}

}  // namespace

bool JobStore::builtinScheduler(const Job* job) {
    return job == nullptr || job->schedulerId().empty() || job->schedulerId() == Job::BUILTIN_SCHEDULER;
}

void JobStore::setStepCounts(Step* step) {
    counters_.countStep(step, 1, "KwDaemon::setStepCounts");
}

// countStep gets only the step and a sign and works from the step as it stands. The count must
// therefore be taken off before the state or flags change and put back by enqueueStep afterwards;
// in the other order the wrong count would be lowered.
void JobStore::dequeueStep(ScheddStep* step) {
    if (step->step() != nullptr) {
        counters_.countStep(step->step(), -1, "KwDaemon::dequeueStep");
    }
}

// Changes the state as well as logging it. The line has to come first: a step that went from A to
// B and now goes to C is logged as A(old)->B(cur)->C(new), which needs the previous and current
// state from before changeState.
void JobStore::traceStateChange(Step* step, int new_state) {
    dprintfx(D_ALWAYS, "KZ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->id().data(),
             Step::stateName(step->previousState()), step->stateName(),
             Step::stateName(static_cast<Step::state_code>(new_state)));
    step->changeState(static_cast<Step::state_code>(new_state));
}

// When the state stays the same, no change is logged or made, but the step still goes through
// enqueueStep with its clean-up and callback. requeueAllSteps relies on this.
void JobStore::requeueStep(ScheddStep* step, int new_state) {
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

void JobStore::requeueStepFlags(ScheddStep* step, int flags, long long a, long long b, long long c) {
    dequeueStep(step);
    step->step()->setFlags(flags, a, b, c);
    enqueueStep(step);
}

// Counts the step in its present state, clears what does not fit that state and tells the
// callback. Callers here hold the step's lock or, like requeueStep, leave that to their own
// caller. An entry without a step is passed over.
void JobStore::enqueueStep(ScheddStep* ss) {
    KwStep* step = ss->step();
    if (step == nullptr) {
        return;
    }
    int s = step->state();
    setStepCounts(step);
    Job* job = step->job();
    // A step in Idle or Unexpanded is waiting to be placed, so the traces of an earlier dispatch
    // go: start time, dispatch data, scale-across mark and timer, and further down the job key and
    // the open transactions.
    if (s == Step::STATE_IDLE || s == Step::STATE_UNEXPANDED) {
        step->dispatchStart(0);
        step->removeDispatchData();
        step->flags(step->flags() & ~Step::SCALE_ACROSS_DISPATCH);
        step->cancelSATimer();
        if (ss->rejectMachineIndex < 0) {
            ss->rejectMachineIndex = -1;
        }
        if ((step->flags() & (Step::HOLD_MASK | Step::USER_HOLD)) != 0 || drain_.drainedOrDraining()) {
            // A held step is placed on no cluster, nor is any while the daemon drains: the central managers
            // of its clusters hear that it is removed there, then it leaves them.
            if (step_withdrawn_ && step->stepClusters() != nullptr && step->stepClusters()->count() > 0) {
                step_withdrawn_(ss);
            }
            step->removeAllStepClusters();
        }
        // The same test as in doScanQueueJob, where keys are marked used. returnJobKey sets the
        // step's key to -1, so passing here again frees nothing twice.
        if (step->jobType() == Step::PARALLEL_JOB && !builtinScheduler(job)) {
            keys_.returnJobKey(step, step->jobKey());
        }
        int n = ss->activeTransactionCount();
        if (n > 0) {
            dprintfx(D_STEP, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                     step->id().data(), n);
            // The flag stands only while the purge runs, so that code reached from it can tell
            // these transactions from ones that ended by themselves.
            ss->flags |= ScheddStep::PURGING_TRANSACTIONS;
            ss->purgeTransActions();
            ss->flags &= ~ScheddStep::PURGING_TRANSACTIONS;
        }
    } else if (!end_state(s)) {
        // A step that left its end state (a recurring job started over) may be counted again in its job when
        // it ends next (StepFinish).
        ss->completionCounted = false;
    }
    if (s == Step::STATE_REJECT_PENDING) {
        ss->rejectCount += 1;
    }
    // The callback gets the state read on entry, the one the step was counted under.
    if (step_enqueued_) {
        step_enqueued_(ss, s);
    }
}

// Returns what the operation returns, or -1 when no job queue is attached, which callers then
// treat like a failed write.
int JobStore::writeJobQueue(const char* fn, const string& id, const std::function<int(JobQueue&)>& op) {
    if (job_queue_ == nullptr) {
        return -1;
    }
    // Read once, so that a flag switched on during the write cannot log a growth against sizes
    // that were never taken.
    bool trace = dprintf_flag_is_set(D_JOBQUEUE);
    long long data_before = trace ? job_queue_->dataSize() : 0;
    long long file_before = trace ? job_queue_->fileSize() : 0;
    if (trace) {
        dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", id.data());
    }
    int rc = op(*job_queue_);
    if (trace) {
        long long data_after = job_queue_->dataSize();
        long long file_after = job_queue_->fileSize();
        dprintfx(D_JOBQUEUE,
                 "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
                 "+%lld(%lld)\n",
                 fn, id.data(), data_after - data_before, data_after, file_after - file_before, file_after);
    }
    return rc;
}

int JobStore::writeStepToJobQueue(Step* step, const char* fn, bool synced) {
    return writeJobQueue(fn, step->id(), [step, synced](JobQueue& q) {
        return synced ? q.update(*step) : q.updateSoon(*step);
    });
}

// Writes the step to the job queue file as if it were already in the state code, then puts the
// state in memory back. The counts need no change, because the step ends in the state it was
// counted under. Whoever reads the step in between sees the borrowed state. A failed write is only
// logged, and the state is put back all the same.
void JobStore::storeCompleteStepStatus(Step* step, int code, bool synced) {
    static const char* fn = "void KwDaemon::storeCompleteStepStatus(Step*, Step::state_code)";
    int original = step->state();
    bool changed = code != original;
    if (changed) {
        traceStateChange(step, code);
    }
    if (writeStepToJobQueue(step, fn, synced) < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
                 step->id().data(), e, std::strerror(e));
    }
    if (changed) {
        traceStateChange(step, original);
    }
}

int JobStore::terminateJob(Job* job, int record_history, int external_only) {
    static const char* fn = "int KwDaemon::terminateJob(Job*, int, Boolean)";
    dprintfx(D_STEP, "TERMINATE_JOB: Job %s is terminating.\n", job->id().data());
    // A step whose record the closed history refused (the shutdown) keeps its job in the job queue: the
    // next start records it and ends the job again.
    bool unrecorded = false;
    // Only the value 1 asks for records, and only while accounting is on.
    if (record_history == 1 && history_.accountingOn()) {
        JobStep::cursor_t c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            // A step found in the tree is locked across the test of historyRecorded and the
            // append. One that is not there is still recorded, without a lock and as not restored.
            Ref<ScheddStep> ss = Ref<ScheddStep>::adopt(findStep(s->id(), fn), fn);
            if (ss) {
                ss->Lock(fn, __LINE__);
            }
            if (s->historyRecorded() == 0) {
                bool restored = ss && (ss->flags & ScheddStep::RESTORED) != 0;
                if (history_.appendJobHistory(s, restored) == History::APPEND_CLOSED) {
                    unrecorded = true;
                }
            }
            if (ss) {
                ss->UnLock(fn, __LINE__);
            }
        }
    }
    // With external_only set, a job of an external scheduler stops here with 0: its history is
    // written, but it stays in the trees and in the queue file.
    if (external_only && job->schedulerId() != Job::BUILTIN_SCHEDULER) {
        return 0;
    }
    // The job stays alive through this call however its tree references go.
    Ref<Job> held(job, fn);
    if (unrecorded) {
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s stays in the job queue until its history is written.\n",
                 job->id().data());
    }
    // The file is changed before the trees. The job leaves the trees whatever happens here; rc
    // tells how the file took it, and is 0 when there is no queue or when the record is kept on
    // purpose.
    int rc = job_queue_ != nullptr && !unrecorded
                 ? writeJobQueue(fn, job->id(), [job](JobQueue& q) { return q.terminate(*job); })
                 : 0;
    deleteJob(job);
    return rc;
}

int JobStore::createCluster() {
    // The job queue hands out each number once under its own lock (and syncs it before answering), so the
    // tree lock is not held across that disk write: lookups and arrivals go on meanwhile.
    int number = writeJobQueue("int KwDaemon::createCluster()", string("Gen cluster ID"),
                               [](JobQueue& q) { return q.getCluster(); });
    if (number == -1) {
        dprintfx(D_ALWAYS, "Error: jobQueue return -1 as the next Job ID.\n");
    }
    return number;
}

void JobStore::clearJobQueueKey(int key) {
    // Keys of 0 and below are passed over, so callers need not test for them.
    if (key > 0 && job_queue_ != nullptr) {
        job_queue_->clearJobQueueKey(key);
    }
}

// ---- The restore at start-up.

void JobStore::jobFromSpool(Job* job) {
    if (job != nullptr) {
        UiLink<Job>* cursor = nullptr;
        spool_cleanup_list_.insert_last(job, cursor);
    }
}

void JobStore::unfinishedArrivalFromSpool(Job* job) {
    if (job == nullptr) {
        return;
    }
    dprintfx(D_ALWAYS,
             "JOB_ARRIVED: Job %s did not finish arriving (its second acknowledgement was never sent); it is "
             "removed with its spool files.\n",
             job->id().data());
    // A failed removal is logged and no more; the job is dropped from memory either way.
    if (job_queue_ != nullptr && job_queue_->terminate(*job) < 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot remove job %s from the job queue: %s.\n", job->id().data(),
                 std::strerror(errno));
    }
    // Not in the spool clean-up list: the spool repair removes its files as nobody's.
    kz_discard_received(job);
}

void JobStore::readJobQueue(Spool& spool) {
    static const char* fn = "void KwDaemon::readJobQueue()";
    dprintfx(D_STEP, "Reading job queue\n");
    spool_cleanup_list_.destroy();
    if (job_queue_ != nullptr) {
        std::vector<Job*> unfinished;
        std::vector<Job*> stored = job_queue_->scan(&unfinished);
        for (Job* job : stored) {
            jobFromSpool(job);
        }
        for (Job* job : unfinished) {
            unfinishedArrivalFromSpool(job);
        }
    }
    // The spool repair is given the full list of stored jobs, so it must run before the loop below
    // empties that list. An error in it does not stop the restore.
    if (spool.removeJobFilesFromSpool(spool_cleanup_list_) != 0) {
        dprintfx(D_SCHEDULER, "%s: Error during recovery processing of jcf and executable files.\n", fn);
    }
    while (Job* job = spool_cleanup_list_.delete_first()) {
        doScanQueueJob(job);
    }
    if (job_queue_ != nullptr) {
        dprintfx(D_JOBQUEUE, "%s: Job Queue scanned -- Data size = %lld, File size = %lld\n", fn,
                 job_queue_->dataSize(), job_queue_->fileSize());
    }
    dprintfx(D_STEP, "Done reading job queue\n");
    // Runs only when all stored jobs are in the trees.
    requeueAllSteps();
    dprintfx(D_STEP, "Done requeuing all steps\n");
}

void JobStore::doScanQueueJob(Job* job) {
    static const char* fn = "void KwDaemon::doScanQueueJob(Job*)";
    KwJob* kw = dynamic_cast<KwJob*>(job);
    if (kw == nullptr) {
        return;
    }
    // The trees hold the job from here on; the scan's job has no reference of its own.
    Ref<KwJob> held(kw, fn);
    // The 1 marks the steps as restored. A job refused as a duplicate is let go when held ends;
    // its record in the queue file is not changed here.
    if (insertJob(kw, 1) != 0) {
        return;
    }
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = kw->getFirstStep(cursor); s != nullptr; s = kw->getNextStep(cursor)) {
        if (s->dispatchTime() != 0) {
            time_t t = static_cast<time_t>(s->dispatchTime());
            char text[64];
            std::strftime(text, sizeof text, "%c", std::localtime(&t));
            dprintfx(D_STEP, "doScanQueue: Step %s was dispatched at %s.\n", s->id().data(), text);
        }
        if (Ref<ScheddStep> ss = Ref<ScheddStep>::adopt(findStep(s->id(), fn), fn)) {
            ss->Lock(fn, __LINE__);
            dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", s->id().data(), s->stateName());
            // The step lifecycle brings it up to date with its machines.
            if (step_restored_) {
                step_restored_(ss.get());
            }
            ss->UnLock(fn, __LINE__);
        }
        // A step restored as Idle has already lost its key in enqueueStep, called from insertStep;
        // its key is then -1, which useJobKey ignores. The other steps mark theirs, so that
        // createJobKey does not hand it out again.
        if (s->jobType() == Step::PARALLEL_JOB && kw->schedulerId() != Job::BUILTIN_SCHEDULER) {
            keys_.useJobKey(s->jobKey());
        }
    }
}

// Sends each step through requeueStep in the state it has. insertStep counted it once, and here
// the count goes down and up by one, so the totals stay the same while the enqueue callback now
// runs with all jobs present.
void JobStore::requeueAllSteps() {
    static const char* fn = "void KwDaemon::requeueAllSteps()";
    for (ScheddStep* step : collectSteps(fn)) {
        Ref<ScheddStep> s = Ref<ScheddStep>::adopt(step, fn);
        s->Lock(fn, __LINE__);
        // Cleared before the requeue, so that the callback can tell this pass from the first one
        // in insertStep.
        s->flags &= ~ScheddStep::INSERTED_FINISHED;
        if (s->step() != nullptr) {
            requeueStep(s.get(), s->step()->state());
        }
        s->UnLock(fn, __LINE__);
    }
}
