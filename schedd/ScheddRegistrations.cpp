/*
 * Turns registration lists and job or step changes into events queued on the registry. apply
 * changes the registrations and gives each one it adds a picture of the jobs as they stand; the
 * job and step methods then report single changes. Those methods build their event first and take
 * RegistryLock just for the hand-over, so the lock is held briefly. Where a job is known, its
 * schedulerId becomes the event's target.
 */
#include "schedd/ScheddRegistrations.h"

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/RmEvent.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddJob.h"

namespace {

constexpr const char* kLabel = "ScheddRegistrations";

// The jobs of the job tree in key order, each with a reference (collected under the shared tree lock).
std::vector<Ref<Job>> all_jobs(JobStore& store) {
    std::vector<Ref<Job>> jobs;
    // The callback captures nothing, so the vector reaches it through the void pointer. Entries
    // without a record or a job are left out, so apply can use each reference without a null
    // check.
    store.forEachJob(
        [](ScheddJob* sj, void* out) {
            if (sj != nullptr && sj->job() != nullptr) {
                static_cast<std::vector<Ref<Job>>*>(out)->emplace_back(sj->job(), kLabel);
            }
        },
        &jobs);
    return jobs;
}

}  // namespace

ScheddRegistrations::ScheddRegistrations(JobStore& store) : store_(store) {
    ContextFactory::add_context_allocator(KZ_SCHEDULER_REGISTRATION, &SchedulerRegistration::createNew);
}

const char* ScheddRegistrations::actionName(int action) {
    switch (action) {
        case REPLACE_ALL:
            return "SCHEDULER_REGISTRATION_REPLACE_ALL";
        case ADD:
            return "SCHEDULER_REGISTRATION_ADD";
        case REMOVE:
            return "SCHEDULER_REGISTRATION_REMOVE";
        default:
            return "UNKNOWN";
    }
}

bool ScheddRegistrations::apply(ContextList<SchedulerRegistration>& list, int action) {
    static const char* fn = "bool ScheddRegistrations::apply(ContextList<SchedulerRegistration>&, int)";
    // The action is checked before anything is touched, so an unknown one leaves the registrations
    // as they were. The code below relies on this: whatever is neither REMOVE nor REPLACE_ALL is
    // treated as ADD.
    if (action != REPLACE_ALL && action != ADD && action != REMOVE) {
        dprintfx(D_ALWAYS, "%s: ERROR: unrecognized scheduler_registrations_action = %d\n", fn, action);
        return false;
    }
    // The jobs come first, under the tree lock alone: job deletion takes the tree lock before the registry's.
    std::vector<Ref<Job>> jobs;
    if (action != REMOVE) {
        jobs = all_jobs(store_);
    }
    RegistryLock lock(registry_, fn);
    // Clearing and refilling happen under one hold of the lock, so no other holder sees the
    // registry empty in between. REPLACE_ALL with an empty list leaves no registrations.
    if (action == REPLACE_ALL) {
        registry_.destroySchedulerRegistrations();
    }
    ContextList<SchedulerRegistration>::cursor_t cursor = nullptr;
    for (SchedulerRegistration* r = list.next(cursor); r != nullptr; r = list.next(cursor)) {
        if (action == REMOVE) {
            registry_.removeSchedulerRegistration(r->id());
            continue;
        }
        registry_.addSchedulerRegistration(r);
        auto* all = new AllJobsRmEvent();
        all->target(r->id());
        // An empty id on either side matches. With three jobs whose scheduler ids are empty, A and
        // B, a registration A gets the first two, a registration C gets the first alone, and one
        // without an id gets all three.
        for (Ref<Job>& j : jobs) {
            const string& owner = j->schedulerId();
            if (r->id().empty() || owner.empty() || owner == r->id()) {
                all->addJob(j.get());
            }
        }
        // An event without jobs is never queued and so still belongs to this method, which deletes
        // it. The count is traced before queueEvent because the event is not touched again after
        // the hand-over.
        if (all->jobCount() == 0) {
            delete all;
            continue;
        }
        dprintfx(D_SCHEDULER, "Send KZR_ALL_JOBS_EVENT to the new registered process, job cont is %d.\n",
                 all->jobCount());
        registry_.queueEvent(all);
    }
    return true;
}

string ScheddRegistrations::firstSchedulerId() {
    RegistryLock lock(registry_, "string ScheddRegistrations::firstSchedulerId()");
    ContextList<SchedulerRegistration>::cursor_t cursor = nullptr;
    ContextList<SchedulerRegistration>& list = registry_.registrations();
    for (SchedulerRegistration* r = list.next(cursor); r != nullptr; r = list.next(cursor)) {
        if (!r->id().empty()) {
            // The returned string is built before the lock is released, so the caller does not
            // depend on the registration staying in the registry.
            return r->id();
        }
    }
    return string();
}

void ScheddRegistrations::jobAdded(Job* job) {
    if (job == nullptr) {
        return;
    }
    auto* e = new AddJobRmEvent();
    e->target(job->schedulerId());
    e->job(job);
    RegistryLock lock(registry_, "void ScheddRegistrations::jobAdded(Job*)");
    registry_.queueEvent(e);
}

void ScheddRegistrations::jobDeleted(Job* job) {
    if (job == nullptr) {
        return;
    }
    auto* e = new DeleteJobRmEvent();
    e->target(job->schedulerId());
    // A job without a full id is reported by its plain id, so the event names the job in either
    // case.
    e->text(job->fullId().empty() ? job->id() : job->fullId());
    RegistryLock lock(registry_, "void ScheddRegistrations::jobDeleted(Job*)");
    registry_.queueEvent(e);
}

void ScheddRegistrations::jobIdChanged(Job* job, const string& old_id, const string& new_id,
                                       const string& new_host, const Vector<string>& old_steps,
                                       const Vector<string>& new_steps) {
    if (job == nullptr) {
        return;
    }
    auto* e = new JobIdChangedRmEvent();
    e->target(job->schedulerId());
    e->oldJobId = old_id;
    e->newJobId = new_id;
    e->newJobManager = new_host;
    for (int i = 0; i < old_steps.size(); ++i) {
        e->oldStepIds.insert(old_steps[i]);
    }
    for (int i = 0; i < new_steps.size(); ++i) {
        e->newStepIds.insert(new_steps[i]);
    }
    RegistryLock lock(registry_, "void ScheddRegistrations::jobIdChanged(Job*)");
    registry_.queueEvent(e);
}

void ScheddRegistrations::stepDispatched(Step* step) {
    if (step == nullptr) {
        return;
    }
    auto* e = new UpdateStepRmEvent();
    // A step without a job is still reported; its event keeps the target it was constructed with.
    if (step->job() != nullptr) {
        e->target(step->job()->schedulerId());
    }
    e->step(step);
    RegistryLock lock(registry_, "void ScheddRegistrations::stepDispatched(Step*)");
    registry_.queueEvent(e);
}

void ScheddRegistrations::stepHoldChanged(Step* step, bool held) {
    if (step != nullptr) {
        // The state follows from held and is not read from the step, so the event says Hold or
        // Idle whatever step->state() answers at this moment.
        queueStateChange(step, held ? Step::STATE_HOLD : Step::STATE_IDLE);
    }
}

void ScheddRegistrations::stepStateChanged(Step* step) {
    if (step != nullptr) {
        queueStateChange(step, step->state());
    }
}

// Expects a step that is not null, which both callers check. The state is the caller's choice,
// while the time and completion code are read from the step as it stands.
void ScheddRegistrations::queueStateChange(Step* step, int state) {
    auto* e = new JobStateChangeRmEvent();
    if (step->job() != nullptr) {
        e->target(step->job()->schedulerId());
    }
    e->stepId = step->id();
    e->state = state;
    e->completionDate = step->stateChangeTime();
    e->completionCode = step->completionCode();
    RegistryLock lock(registry_, "void ScheddRegistrations::stepStateChanged(Step*)");
    registry_.queueEvent(e);
}
