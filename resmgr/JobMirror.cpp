/*
 * Mirrors jobs and their steps in two trees, one keyed by job id and one by step id, and applies
 * additions, updates, deletions and state events to them. The plain tree calls are made without
 * holding the tree's lock, while the do_ calls on the step tree run under a lock taken here, so
 * that several steps can change together. Lookups give counted references, which keep a job or
 * step usable after it has left its tree. Where a job, a step and the step tree are locked
 * together, they are taken in that order.
 */
#include "resmgr/JobMirror.h"

#include <cstring>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/RmEvent.h"

namespace {

constexpr const char* kLabel = "JobMirror";
constexpr const char* kSteppath = "steppath.lock";

// A step whose processes run or are about to (it keeps its job in the mirror).
bool running_like(const Step& s) {
    return s.isRunningLike();
}

// A job's and a step's write lock, taken and released by separate calls.
void lock_job(Job& job, const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS {
    dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for write, value = %d\n", fn, job.id().data(),
             job.jobLock().value());
    job.jobLock().p();
    dprintfx(D_LOCKING, "%s: Got Job write lock, value = %d\n", fn, job.jobLock().value());
}

void unlock_job(Job& job, const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS {
    dprintfx(D_LOCKING, "%s: Releasing lock on Job %s , value = %d\n", fn, job.id().data(),
             job.jobLock().value());
    job.jobLock().v();
}

void lock_step(Step& step, const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS {
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, __LINE__,
             step.id().data(), step.stepLock().value());
    step.stepLock().p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", fn, step.stepLock().value());
}

void unlock_step(Step& step, const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS {
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, __LINE__, step.id().data(),
             step.stepLock().value());
    step.stepLock().v();
}

// The job's steps in its list order.
std::vector<Step*> steps_of(Job& job) {
    // The pointers carry no reference of their own, so the caller has to keep the job alive while
    // it uses them.
    std::vector<Step*> out;
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = job.getFirstStep(cursor); s != nullptr; s = job.getNextStep(cursor)) {
        out.push_back(s);
    }
    return out;
}

}  // namespace

string without_host_part(const string& id) {
    // For example, "m1.5.0@hostA" has its '@' at offset 6 and gives "m1.5.0"; an id without one
    // comes back unchanged.
    const char* at = std::strchr(id.data(), '@');
    return at == nullptr ? id : string(id.data(), static_cast<int>(at - id.data()));
}

JobMirror::JobMirror()
    : steps_(&JobMirror::step_id_compare, "steppath"), jobs_(&JobMirror::job_id_compare, "jobpath") {}

// The stored job comes first and a pointer to the id string second, so a lookup needs no Job
// object; the result is reduced to -1, 0 or 1.
int JobMirror::job_id_compare(const void* job, const void* key) {
    int c = strcmpx(static_cast<const Job*>(job)->id().data(), static_cast<const string*>(key)->data());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int JobMirror::step_id_compare(const void* step, const void* key) {
    int c = strcmpx(static_cast<const Step*>(step)->id().data(), static_cast<const string*>(key)->data());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Ref<Job> JobMirror::jobOf(Step* step) {
    return Ref<Job>(step != nullptr ? step->job() : nullptr, kLabel);
}

int JobMirror::addJob(Job* job) {
    static const char* fn = "int ResMgrDaemon::addJob(Job*)";
    if (job == nullptr) {
        return -1;
    }
    if (jobs_.enqueue(job, &job->id(), fn) == 0) {
        dprintfx(D_ALWAYS, "%s: Job %s already exists in jobpath\n", fn, job->id().data());
        return -1;
    }
    dprintfx(D_SCHEDULER, "%s: Job %s added to jobpath\n", fn, job->id().data());
    // One lock spans the loop, so readers of the step tree do not see the job's steps half added.
    NamedWriteLock lock(steps_.lock(), fn, kSteppath);
    for (Step* s : steps_of(*job)) {
        if (steps_.do_enqueue(s, &s->id())) {
            dprintfx(D_SCHEDULER, "%s: Step %s added to steppath\n", fn, s->id().data());
        } else {
            // The step already in the tree stays, and the job still counts as added: the method
            // returns 0.
            dprintfx(D_ALWAYS, "%s: Step %s already exists in steppath\n", fn, s->id().data());
        }
    }
    return 0;
}

int JobMirror::updateJob(Job* job) {
    static const char* fn = "int ResMgrDaemon::updateJob(Job*)";
    if (job == nullptr) {
        return -1;
    }
    Ref<Job> old = Ref<Job>::adopt(jobs_.find(&job->id(), fn), "jobpath");
    if (!old) {
        dprintfx(D_SCHEDULER, "%s: Job %s does not exists in jobpath, job will be added\n", fn,
                 job->id().data());
    } else {
        // The reference in old keeps the replaced job alive after it leaves the tree, so its steps
        // can still be walked.
        jobs_.dequeue(&old->id(), fn);
        // The lock ends with this branch, because addJob below takes the same lock itself.
        NamedWriteLock lock(steps_.lock(), fn, kSteppath);
        for (Step* s : steps_of(*old)) {
            // Only the old job's own step: a step of another job under the same id stays.
            Ref<Step> there = Ref<Step>::adopt(steps_.do_find(&s->id()), "steppath");
            if (there.get() == s) {
                steps_.do_dequeue(&s->id());
            }
        }
    }
    return addJob(job);
}

int JobMirror::deleteJob(const string& job_id) {
    static const char* fn = "int ResMgrDaemon::deleteJob(string&)";
    Ref<Job> job = Ref<Job>::adopt(jobs_.find(&job_id, fn), "jobpath");
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", fn, job_id.data());
        return -1;
    }
    {
        NamedWriteLock lock(steps_.lock(), fn, kSteppath);
        // There are two passes under one lock: the first only looks, so a refusal with -2 leaves
        // both trees as they were, and no step can be replaced in the tree before the second pass
        // removes them.
        std::vector<Step*> steps = steps_of(*job);
        for (Step* s : steps) {
            Ref<Step> mirrored = Ref<Step>::adopt(steps_.do_find(&s->id()), "steppath");
            if (mirrored && running_like(*mirrored)) {
                dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n'", fn, job_id.data(),
                         mirrored->id().data(), mirrored->stateName());
                return -2;
            }
        }
        for (Step* s : steps) {
            Ref<Step> there = Ref<Step>::adopt(steps_.do_find(&s->id()), "steppath");
            if (there.get() == s && steps_.do_dequeue(&s->id())) {
                dprintfx(D_SCHEDULER, "%s: Step %s removed from steppath\n", fn, s->id().data());
            }
        }
    }
    jobs_.dequeue(&job_id, fn);
    dprintfx(D_SCHEDULER, "%s: Job %s removed from jobpath\n", fn, job_id.data());
    return 0;
}

int JobMirror::changeStepState(const JobStateChangeRmEvent& event) {
    static const char* fn = "int ResMgrDaemon::changeStepState(kzr_state_change_event_data*)";
    string id = without_host_part(event.stepId);
    Ref<Step> step = Ref<Step>::adopt(steps_.find(&id, fn), "steppath");
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Step %s not found\n", fn, id.data());
        return -1;
    }
    // Checked before the cast, so that no number outside the range of step states is stored or
    // looked up for a name.
    if (event.state < Step::STATE_IDLE || event.state > Step::STATE_RESUME_PENDING) {
        dprintfx(D_ALWAYS, "%s: Step %s: state %d is not a step state; the event is ignored\n", fn, id.data(),
                 event.state);
        return -1;
    }
    auto next = static_cast<Step::state_code>(event.state);
    lock_step(*step, fn);
    // An event that repeats the current state skips restoreState, but its completion data below is
    // still taken.
    if (next != step->state()) {
        dprintfx(D_ALWAYS, "KZ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id.data(),
                 Step::stateName(step->previousState()), step->stateName(), Step::stateName(next));
        step->restoreState(next, step->state(), kz_time());
    }
    step->completionCode(event.completionCode);
    if (auto* rs = dynamic_cast<ResMgrStep*>(step.get())) {
        rs->completionDate = event.completionDate;
        // An event without usage leaves the usage recorded earlier.
        if (event.usage) {
            rs->usage.reset(event.usage.get(), kLabel);
        }
    }
    unlock_step(*step, fn);
    return 0;
}

int JobMirror::updateStep(Step* step) {
    static const char* fn = "int ResMgrDaemon::updateStep(Step*)";
    if (step == nullptr) {
        return -1;
    }
    Ref<Step> mirrored = Ref<Step>::adopt(steps_.find(&step->id(), fn), "steppath");
    if (!mirrored) {
        dprintfx(D_SCHEDULER, "%s: Step %s not found, step can not be updated\n", fn, step->id().data());
        return -1;
    }
    Ref<Job> job = jobOf(mirrored.get());
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Attempt to lock null Job exclusive at line %d\n", fn, __LINE__);
        return -1;
    }
    // The job is locked before the step, and the step before the tree; the inner block gives up
    // the tree lock first, then the step and the job follow.
    lock_job(*job, fn);
    lock_step(*mirrored, fn);
    {
        NamedWriteLock lock(steps_.lock(), fn, kSteppath);
        // The old step leaves the tree here but stays alive through mirrored, which the unlock
        // after the block still needs.
        steps_.do_dequeue(&mirrored->id());
        // The new step takes the old one's place in the job's step list.
        ContextList<JobStep>& list = job->steps().jobSteps();
        // The list is copied with references, emptied and refilled, so its elements survive the
        // emptying and keep their order: with steps A, B, C and a new B, the copy is A, new B, C.
        std::vector<Ref<JobStep>> order;
        ContextList<JobStep>::cursor_t cursor = nullptr;
        for (JobStep* s = list.next(cursor); s != nullptr; s = list.next(cursor)) {
            order.emplace_back(s == mirrored.get() ? static_cast<JobStep*>(step) : s, kLabel);
        }
        while (list.count() > 0) {
            // A fresh cursor makes next return the current head in each round.
            ContextList<JobStep>::cursor_t c = nullptr;
            list.delete_elem(list.next(c), c);
        }
        for (Ref<JobStep>& s : order) {
            // Elements that are steps are added through the job, other JobStep elements through
            // its step list holder.
            if (Step* as_step = dynamic_cast<Step*>(s.get())) {
                job->addStep(as_step);
            } else {
                job->steps().addJobStep(s.get());
            }
        }
        steps_.do_enqueue(step, &step->id());
    }
    unlock_step(*mirrored, fn);
    unlock_job(*job, fn);
    return 0;
}

int JobMirror::changeJobMgr(const string& job_id, const string& host) {
    static const char* fn = "int ResMgrDaemon::changeJobMgr(string&, string&)";
    Ref<Job> job = Ref<Job>::adopt(jobs_.find(&job_id, fn), "jobpath");
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", fn, job_id.data());
        return -1;
    }
    lock_job(*job, fn);
    // Both trees are ordered by id alone, so changing the host needs no requeueing.
    job->scheddHost(host);
    unlock_job(*job, fn);
    return 0;
}

void JobMirror::scan_steps(std::vector<ChosenStep>& result, const string& job_id,
                           const std::function<bool(Step*)>& check) {
    static const char* fn = "void ResMgrDaemon::scan_steps(Vector<Step*>*, string*, UserCommand*)";
    Ref<Job> job = Ref<Job>::adopt(jobs_.find(&job_id, fn), "jobpath");
    if (!job) {
        return;
    }
    for (Step* s : steps_of(*job)) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        // Each step is looked up anew by id, so the tree lock is not held while check runs. A step
        // that has left the tree is skipped, and one that took its place under the same id is the
        // one checked and returned.
        ChosenStep found = findStep(s->id());
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (found.step && check(found.step.get())) {
            result.push_back(std::move(found));
        }
    }
}

ChosenStep JobMirror::findStep(const string& step_id) {
    static const char* fn = "ChosenStep JobMirror::findStep(const string&)";
    ChosenStep c;
    NamedReadLock lock(steps_.lock(), fn, "global_steppath");
    c.step = Ref<Step>::adopt(steps_.do_find(&step_id), "steppath");
    // The job reference is taken under the same lock as the step's; for an unknown id both stay
    // null.
    c.job = jobOf(c.step.get());
    return c;
}

std::vector<ChosenStep> JobMirror::allSteps() {
    static const char* fn = "std::vector<ChosenStep> JobMirror::allSteps()";
    std::vector<ChosenStep> out;
    NamedReadLock lock(steps_.lock(), fn, "global_steppath");
    out.reserve(static_cast<size_t>(steps_.count()));
    steps_.do_walk([&](Step& s) {
        ChosenStep c;
        // The references are taken inside the walk, so the result stays usable after the lock is
        // released.
        c.step = Ref<Step>(&s, kLabel);
        c.job = jobOf(&s);
        out.push_back(std::move(c));
    });
    return out;
}
