// ScheddRegistrations: the job manager's side of the scheduler registrations and resource-manager events.
// The resource manager passes the registrations on (SchedulerRegistrationCmd 210: replace all, add, remove),
// among them its own (without an id), which receives every event; the job manager keeps them in the
// framework's registry and reports job events for them: the job-added event at every arrival, the
// job-delete event when a job leaves, the step-update event at a dispatch, the state-change event of a
// step, and right after a registration arrives one all-jobs event with every job that scheduler may see.
// Delivery is the registry's (SchedulerRegistrationManager.h).
//
// Locks: the registry lock ("scheduler_registrations") is held for writing around every read and change of
// the registrations and every event handed over. Job deletion takes globalScheddTreeLock before it; the
// all-jobs event's jobs are collected (with references) under the shared tree lock before the registry lock
// is taken.
#pragma once

#include "kzrapi/net/SchedulerRegistrationManager.h"

class Job;
class JobStore;
class Step;

class ScheddRegistrations {
public:
    enum Action { REPLACE_ALL = 0, ADD = 1, REMOVE = 2 };

    // Installs the factory maker of registrations (they arrive in lists).
    explicit ScheddRegistrations(JobStore& store);

    SchedulerRegistrationManager& registry() { return registry_; }

    // Applies a registration list the resource manager sent (210); false for an action it does not know
    // (nothing changes).
    bool apply(ContextList<SchedulerRegistration>& list, int action);

    // The events of the job manager's jobs (each names the job's scheduler as its target).
    void jobAdded(Job* job);
    void jobDeleted(Job* job);
    // A job taken over from another job manager's spool: its old and new resource-manager ids (id@host),
    // its new job manager and its steps' old and new ids.
    void jobIdChanged(Job* job, const string& old_id, const string& new_id, const string& new_host,
                      const Vector<string>& old_steps, const Vector<string>& new_steps);
    void stepDispatched(Step* step);
    void stepStateChanged(Step* step);
    // The state-change event of an idle step put on hold (the Hold state) or released (Idle) by its flags.
    void stepHoldChanged(Step* step, bool held);

    static const char* actionName(int action);

    // The id of the first registration (in the registry's order) whose id is not empty, the scheduler of
    // an API job that arrives; empty when there is none.
    string firstSchedulerId();

private:
    // The all-jobs event for a registration just added: every job whose scheduler id is empty or the
    // registration's (every job for a registration without an id); none is sent when there is no job.
    void sendAllJobs(SchedulerRegistration* registration);
    // The state-change event of the step with that state.
    void queueStateChange(Step* step, int state);

    JobStore& store_;
    SchedulerRegistrationManager registry_;
};
