/*
 * Writes and reads the fast form of the resource-manager events with one set of routines, where
 * stream.encoding() tells the direction wherever the two differ. RmEvent::routeFastPath handles
 * the kind and target, then hands over to the virtual routePayload of the concrete class. Payloads
 * that hold shared jobs, steps or usage go through route_held, which builds the object when
 * reading. The type is not routed here, so an event must already be of the right class, which the
 * makers installed by registerAllocators provide.
 */
#include "kzrapi/model/RmEvent.h"

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// An optional object in the fast form, read into a new object made by make() (held by held on success).
template <class T, class Make>
int route_held(KzStream& stream, Ref<T>& held, Make make, const char* label) {
    // When reading, the member starts as null, so the data goes into a new object and never into
    // one the event already holds and others may share.
    T* member = stream.encoding() ? held.get() : nullptr;
    return route_fast_optional(
        stream, member, make, [&](T* made) { held.reset(made, label); }, [](T* made) { delete made; });
}

}  // namespace

int RmEvent::routeFastPath(KzStream& stream) {
    // The chain stops at the first failure, so a payload is never routed after a bad kind or
    // target.
    return stream.route(kind_) && stream.route(target_) && routePayload(stream);
}

int NamedRmEvent::routePayload(KzStream& stream) {
    return stream.route(text_);
}

int MachineRmEvent::routePayload(KzStream& stream) {
    return router_.route(stream);
}

int AddJobRmEvent::routePayload(KzStream& stream) {
    return route_held(
        stream, job_, [] { return Job::_allocFcn(); }, "void AddJobRmEvent::job(Job*)");
}

int JobStateChangeRmEvent::routePayload(KzStream& stream) {
    return stream.route(stepId) && stream.route(state) &&
           route_held(
               stream, usage, [] { return new Rusage(); }, "JobStateChangeRmEvent") &&
           stream.route(completionDate) && stream.route(completionCode);
}

AllJobsRmEvent::~AllJobsRmEvent() {
    // Each turn unlinks one job and gives back the reference addJob took for it, so a job added
    // twice is released twice.
    while (Job* j = jobs_.delete_first()) {
        j->rel_ref("void AllJobsRmEvent::addJob(Job*)");
    }
}

void AllJobsRmEvent::addJob(Job* job) {
    // A null job is dropped here, which keeps the count equal to the number of jobs the encoder
    // walks.
    if (job == nullptr) {
        return;
    }
    job->get_ref("void AllJobsRmEvent::addJob(Job*)");
    jobs_.insert_last(job);
}

int AllJobsRmEvent::routePayload(KzStream& stream) {
    int count = jobs_.count();
    if (!stream.route(count)) {
        return 0;
    }
    if (stream.encoding()) {
        UiLink<Job>* cursor = nullptr;
        for (Job* j = jobs_.next(cursor); j != nullptr; j = jobs_.next(cursor)) {
            // The encoder writes the presence mark by hand because route_held reads one before
            // each job. Two jobs go out as 2, 1, job, 1, job.
            int present = 1;
            if (!stream.route(present) || !j->routeFastPath(stream)) {
                return 0;
            }
        }
        return 1;
    }
    // The count comes from the stream, so it is bounded before it drives the loop that allocates
    // jobs.
    if (count < 0 || count > kMaxSequenceCount) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        Ref<Job> job;
        // A job marked absent routes without error but leaves the Ref null, and that too fails the
        // read, as the list has no empty entries.
        if (!route_held(
                stream, job, [] { return Job::_allocFcn(); }, "AllJobsRmEvent") ||
            !job) {
            return 0;
        }
        addJob(job.get());
    }
    return 1;
}

int UpdateStepRmEvent::routePayload(KzStream& stream) {
    // The step is a daemon's live record: it is written under its read lock, as the step lists write theirs.
    Step* held = stream.encoding() ? step_.get() : nullptr;
    if (held != nullptr) {
        held->contextReadLock(&stream);
    }
    // The result is kept rather than returned at once, so that the read lock is released on
    // failure as well. When reading, held is null and no lock is taken.
    int ok = route_held(
        stream, step_, [] { return Step::_allocFcn(); }, "void UpdateStepRmEvent::step(Step*)");
    if (held != nullptr) {
        held->contextUnLock(&stream);
    }
    return ok;
}

int JobIdChangedRmEvent::routePayload(KzStream& stream) {
    return stream.route(oldJobId) && stream.route(newJobId) && stream.route(newJobManager) &&
           oldStepIds.route(stream) && newStepIds.route(stream);
}

void RmEvent::registerAllocators() {
    // Each key is the same type constant the class's constructor passes to RmEvent; a new event
    // class needs its own entry here.
    ContextFactory::add_context_allocator(KZ_ADD_JOB_RM_EVENT, &AddJobRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_DELETE_JOB_RM_EVENT, &DeleteJobRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_JOB_STATE_CHANGE_RM_EVENT, &JobStateChangeRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_MACHINE_CONFIG_RM_EVENT, &MachineConfigRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_MACHINE_UPDATE_RM_EVENT, &MachineUpdateRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_MACHINE_DOWN_RM_EVENT, &MachineDownRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_RESOURCE_MANAGER_UP_RM_EVENT,
                                          &ResourceManagerUpRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_RESOURCE_MANAGER_DOWN_RM_EVENT,
                                          &ResourceManagerDownRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_JOB_MGR_UP_RM_EVENT, &JobMgrUpRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_JOB_MGR_DOWN_RM_EVENT, &JobMgrDownRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_ALL_JOBS_RM_EVENT, &AllJobsRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_ALL_MACHINES_RM_EVENT, &AllMachinesRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_UPDATE_STEP_RM_EVENT, &UpdateStepRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_JOB_ID_CHANGED_RM_EVENT, &JobIdChangedRmEvent::createNew);
    ContextFactory::add_context_allocator(KZ_MACHINE_UPDATE_ADAPTER_RM_EVENT,
                                          &MachineUpdateAdapterRmEvent::createNew);
}
