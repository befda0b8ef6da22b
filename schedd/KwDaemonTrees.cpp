// The job and step trees: lookups with their reference rules, insertion of arriving and restored jobs,
// deletion of finished ones, and the debugging dumps.
#include <unistd.h>

#include <sstream>
#include <string>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"

// Exclusive mode takes the lock with p(), shared mode with pr(). The label serves the trace
// messages alone. A change of a tree needs exclusive mode; a plain lookup or walk can share.
void KwDaemon::lockTree(const char* label, bool exclusive) {
    if (exclusive) {
        dprintfx(D_LOCKING, "%s: Attempting to get globalScheddTreeLock, value = %d\n", label,
                 globalScheddTreeLock.value());
        globalScheddTreeLock.p();
        dprintfx(D_LOCKING, "%s: Got globalScheddTreeLock lock, value = %d\n", label,
                 globalScheddTreeLock.value());
    } else {
        dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", label,
                 globalScheddTreeLock.value());
        globalScheddTreeLock.pr();
        dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", label,
                 globalScheddTreeLock.value());
    }
}

// One v() gives back either kind of hold, so the caller does not say which one it took.
void KwDaemon::unlockTree(const char* label) {
    dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", label,
             globalScheddTreeLock.value());
    globalScheddTreeLock.v();
}

// ---- The virtual operations (the caller holds globalScheddTreeLock).

ScheddStep* KwDaemon::doFindStep(const string& id, const char*) {
    BT_Path::PathVector path;
    ScheddStep* s = static_cast<ScheddStep*>(step_path_.locate_value(path, &id));
    // The reference is taken while the caller still holds the tree lock. Taken later, the step
    // could be removed and released in between. Whoever receives a non-null result has to give the
    // reference back with rel_stepRef.
    if (s != nullptr) {
        s->get_stepRef("virtual ScheddStep* KwDaemon::doFindStep(const string&, const char*)");
    }
    return s;
}

ScheddStep* KwDaemon::doFindStep(KwStep* step, const char* label) {
    return step == nullptr ? nullptr : doFindStep(step->id(), label);
}

// Finds or creates. A step already in the tree comes back without a further reference; a new one
// gets a single reference, which belongs to the tree and is given back in releaseRemovedSteps. The
// caller needs the exclusive lock because of the insertion.
ScheddStep* KwDaemon::doGetStep(KwStep* step, const char* label) {
    BT_Path::PathVector path;
    string id = step->id();
    ScheddStep* s = static_cast<ScheddStep*>(step_path_.locate_value(path, &id));
    if (s != nullptr) {
        return s;
    }
    s = new ScheddStep(step);
    // The failed lookup left the place for the new element in path, so nothing may change the tree
    // between the two calls.
    step_path_.insert_element(path, s);
    Job* job = step->job();
    // The job has to be in the job tree by now, or the step is linked to no job. The reference
    // that doFindJob takes is not given back here.
    s->job(job != nullptr ? doFindJob(job->id()) : nullptr);
    s->get_stepRef(label);
    return s;
}

ScheddJob* KwDaemon::doFindJob(const string& id) {
    BT_Path::PathVector path;
    ScheddJob* j = static_cast<ScheddJob*>(job_path_.locate_value(path, &id));
    // As with steps, a job that is found carries a reference for the caller, which fetchJob,
    // insertJob and deleteJob each give back when they are done.
    if (j != nullptr) {
        j->get_jobRef("virtual ScheddJob* KwDaemon::doFindJob(const string&)");
    }
    return j;
}

// Works like doGetStep: only a newly created entry gets a reference, the tree's own, and
// doDeleteJob gives it back.
ScheddJob* KwDaemon::doGetJob(KwJob* job) {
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

void KwDaemon::doDeleteJob(Job* job) {
    static const char* fn = "virtual void KwDaemon::doDeleteJob(Job*)";
    string key = job->id();
    // A job without an id gets one from its host and number: host "alpha" and number 12 give
    // "alpha.12", and the full id below becomes "alpha.12@alpha".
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
    // For a job that is not in the tree the work ends here: no step is removed and no deletion is
    // reported.
    if (j == nullptr) {
        return;
    }
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = job->getFirstStep(cursor); s != nullptr; s = job->getNextStep(cursor)) {
        BT_Path::PathVector sp;
        string id = s->id();
        ScheddStep* ss = static_cast<ScheddStep*>(step_path_.locate_value(sp, &id));
        // Only this job's own step: another job's step of the same id (a refused duplicate) stays.
        if (ss != nullptr && ss->step() == s) {
            step_path_.delete_element(sp);
            // The step is only set aside here. Its release needs the step lock and the machines'
            // queues, and deleteJob does that after it has let go of the tree lock.
            removed_steps_.push_back(ss);
        }
    }
    path.clear();
    if (job_path_.locate_value(path, &key) != nullptr) {
        job_path_.delete_element(path);
    }
    // Gives back the tree's reference from doGetJob. It may be the last one, so j is not touched
    // after this line; the message uses the copied key.
    j->rel_jobRef(fn);
    dprintfx(D_SCHEDULER, "Send KZR_JOB_DELETE_EVENT for job %s.\n", key.data());
    registrations_.jobDeleted(job);
}

// ---- The public operations.

ScheddStep* KwDaemon::findStep(const string& id, const char* label) {
    // Sharing is enough, since a lookup leaves the tree as it is.
    lockTree(label, false);
    ScheddStep* s = doFindStep(id, label);
    unlockTree(label);
    return s;
}

ScheddStep* KwDaemon::findStep(KwStep* step, const char* label) {
    lockTree(label, false);
    ScheddStep* s = doFindStep(step, label);
    unlockTree(label);
    return s;
}

ScheddStep* KwDaemon::getStep(KwStep* step, const char* label) {
    // Exclusive from the start, because doGetStep may insert.
    lockTree(label, true);
    ScheddStep* s = doGetStep(step, label);
    unlockTree(label);
    return s;
}

ScheddJob* KwDaemon::findJob(const string& id) {
    lockTree("KwDaemon::findJob", true);
    ScheddJob* j = doFindJob(id);
    unlockTree("KwDaemon::findJob");
    return j;
}

ScheddJob* KwDaemon::getJob(KwJob* job) {
    lockTree("KwDaemon::getJob", true);
    ScheddJob* j = doGetJob(job);
    unlockTree("KwDaemon::getJob");
    return j;
}

// Returns the bare job after giving the reference back, so the result is not protected by one: the
// caller must know that the job stays alive in some other way.
Job* KwDaemon::fetchJob(const string& id) {
    ScheddJob* j = findJob(id);
    if (j == nullptr) {
        // The dump takes the tree lock itself, which works because findJob has released it by now.
        displayScheddJobTree("fetchJob");
        return nullptr;
    }
    KwJob* job = j->job();
    j->rel_jobRef("Job* KwDaemon::fetchJob(string&)");
    return job;
}

// Returns 0 when the job and its steps are in the trees, and 1 for a null job, a duplicate id or a
// step that cannot be inserted.
int KwDaemon::insertJob(KwJob* job, int finished) {
    static const char* fn = "int KwDaemon::insertJob(KwJob*, int)";
    if (job == nullptr) {
        return 1;
    }
    // One exclusive hold covers both the search for a duplicate and the insertion. With two
    // separate holds, two threads bringing the same id could both find nothing.
    lockTree(fn, true);
    if (ScheddJob* found = doFindJob(job->id())) {
        dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", job->id().data());
        found->rel_jobRef(fn);
        unlockTree(fn);
        return 1;
    }
    // The job goes in before its steps, because doGetStep looks it up to link each step to it. The
    // lock is released before the loop, as insertStep takes it itself.
    doGetJob(job);
    unlockTree(fn);
    if (job->schedulerId().empty()) {
        job->schedulerId(Job::BUILTIN_SCHEDULER);
    }
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = job->getFirstStep(cursor); s != nullptr; s = job->getNextStep(cursor)) {
        KwStep* ks = dynamic_cast<KwStep*>(s);
        // A step that is not a KwStep is refused in the same way as a duplicate.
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

// Returns null for a duplicate. A step that went in is returned without a reference for the
// caller; the one it has belongs to the tree.
ScheddStep* KwDaemon::insertStep(KwStep* step, int finished) {
    static const char* fn = "ScheddStep* KwDaemon::insertStep(KwStep*, int)";
    if (ScheddStep* found = findStep(step, fn)) {
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().data());
        found->rel_stepRef(fn);
        return nullptr;
    }
    ScheddStep* s = getStep(step, fn);
    // The flag must be set before enqueueStep, which reads it: without it a restored finished step
    // would be counted as a new completion and could start the termination of its job.
    if (finished) {
        s->flags |= ScheddStep::INSERTED_FINISHED;
    }
    s->Lock(fn, __LINE__);
    // Adds the step to the state counters and does the work of its current state, under the step
    // lock.
    enqueueStep(s);
    // The state handlers bring a restored step's machines up to date here once they are part of the
    // daemon.
    s->UnLock(fn, __LINE__);
    dprintfx(D_LOCKING, "insertStep: Step %s reference count incremented to %d.\n", step->id().data(),
             s->display_ref());
    return s;
}

void KwDaemon::deleteJob(Job* job) {
    // The heartbeat is stopped first, before the job leaves the tree. findJob takes the tree lock
    // itself, so this has to come before lockTree.
    if (ScheddJob* j = findJob(job->id())) {
        j->stopHeartbeat();
        j->rel_jobRef("void KwDaemon::deleteJob(Job*)");
    }
    lockTree("KwDaemon::deleteJob", true);
    doDeleteJob(job);
    std::vector<ScheddStep*> removed;
    // The list is shared by the daemon, so it is emptied into a local one while the lock is still
    // held; another deletion can then not mix its steps with these.
    removed.swap(removed_steps_);
    unlockTree("KwDaemon::deleteJob");
    releaseRemovedSteps(removed, "virtual void KwDaemon::doDeleteJob(Job*)");
}

void KwDaemon::releaseRemovedSteps(std::vector<ScheddStep*>& steps, const char* label) {
    for (ScheddStep* ss : steps) {
        // A step that left the tree leaves the step queues of its machines as well (the queues hold
        // references of their own, which would keep the step and its job for ever).
        ss->Lock(label, __LINE__);
        for (int i = 0; i < ss->machineTableSize(); ++i) {
            if (ScheddMachine* m = ss->machine(i)) {
                // Repeated until the machine no longer reports the step, since one that is queued
                // twice would otherwise keep an entry and its reference.
                while (m->isQueued(ss)) {
                    m->dequeueStep(ss);
                }
            }
        }
        // Unlocked before the release: the reference may be the last one, and the lock would go
        // with the step.
        ss->UnLock(label, __LINE__);
        ss->rel_stepRef(label);
    }
    steps.clear();
}

int KwDaemon::jobCount() {
    globalScheddTreeLock.pr();
    int n = job_tree_.count();
    globalScheddTreeLock.v();
    return n;
}

int KwDaemon::stepCount() {
    globalScheddTreeLock.pr();
    int n = step_tree_.count();
    globalScheddTreeLock.v();
    return n;
}

// The callback runs under the shared tree lock. It must not call anything that takes the lock
// exclusively, such as findJob, getJob or deleteJob, which would wait for this very walk. The job
// it gets has no extra reference, so a callback that keeps it must take one.
void KwDaemon::forEachJob(void (*fn)(ScheddJob*, void*), void* data) {
    lockTree("KwDaemon::forEachJob", false);
    BT_Path::PathVector path;
    for (void* e = job_path_.locate_first(path); e != nullptr; e = job_path_.locate_next(path)) {
        fn(static_cast<ScheddJob*>(e), data);
    }
    unlockTree("KwDaemon::forEachJob");
}

// Takes the tree lock itself, so it must not be called by a thread that holds it exclusively.
void KwDaemon::displayScheddStepTree(const char* label) {
    lockTree(label, false);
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

void KwDaemon::displayScheddJobTree(const char* label) {
    lockTree(label, false);
    if (!job_tree_.empty()) {
        dprintfx(D_TREEDUMP, "%s: Display ScheddJobTree: \n", label);
        BT_Path::PathVector path;
        for (void* e = job_path_.locate_first(path); e != nullptr; e = job_path_.locate_next(path)) {
            dprintfx(D_TREEDUMP, "Job id: %s \n", static_cast<ScheddJob*>(e)->id().data());
        }
    }
    unlockTree(label);
}

void KwDaemon::print_Step(const char* path) {
    if (!dprintf_flag_is_set(D_STEPDUMP)) {
        return;
    }
    lockTree("KwDaemon::print_Step", false);
    if (!step_tree_.empty()) {
        // The text of the whole tree is built in memory first and then written in one go.
        std::ostringstream out;
        BT_Path::PathVector p;
        for (void* e = step_path_.locate_first(p); e != nullptr; e = step_path_.locate_next(p)) {
            if (KwStep* s = static_cast<ScheddStep*>(e)->step()) {
                s->printMe(out);
            }
        }
        int fd = open_dump_file(path);
        if (fd >= 0) {
            std::string text = out.str();
            const char* at = text.data();
            size_t left = text.size();
            // write may take only a part: of 10000 bytes it may accept 4096, and the next pass
            // goes on at offset 4096 with 5904 left. An error or a result of 0 ends the dump where
            // it stands.
            while (left > 0) {
                ssize_t n = ::write(fd, at, left);
                if (n <= 0) {
                    break;
                }
                at += n;
                left -= static_cast<size_t>(n);
            }
            ::close(fd);
        }
    }
    unlockTree("KwDaemon::print_Step");
}
