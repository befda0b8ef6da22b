// Resource-manager events: what registered schedulers (SchedulerRegistration.h) learn about the cluster.
// The resource manager raises the machine events, the job-manager events and its own up and down events;
// the job managers raise the job events, which reach the resource manager too (it registers itself with
// every job manager). A daemon hands an event to its SchedulerRegistrationManager (queueEvent), which
// delivers it to the registrations its target selects.
//
// Every event carries its kind and a target: the scheduler id of the one registration it is meant for, or
// empty for every registration (job events carry the job's scheduler id). Events are Contexts, shared by
// reference count; each class's createNew() makes an empty one for the context factory, which the
// resource manager installs so that an event read from a stream is built as its class.
//
// Wire form (fast form; the body of transaction 203 after the type): int kind, string target, then the
// payload of the class:
//   job (AddJob 187): int present, then the job's fast form;
//   string (DeleteJob 188, MachineDown 192, JobMgrUp 195, JobMgrDown 196): the job id or machine name;
//   state change (189): string step id, int state (Step::state_code), int present and the usage's fast
//     form (Rusage), hyper completion date, int completion code;
//   machines (MachineConfig 190, MachineUpdate 191, AllMachines 198, MachineUpdateAdapter 206): the
//     MachineRouter form;
//   jobs (AllJobs 197): int N, then N jobs each as int present (1) and its fast form;
//   step (UpdateStep 203): int present, then the step's fast form;
//   job id change (204): three strings (old id, new id, new job manager), two string vectors (old and new
//     step ids);
//   nothing (ResourceManagerUp 193, ResourceManagerDown 194).
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/MachineRouter.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/lib/UiList.h"
#include "kzrapi/lib/Vector.h"

// The event types on the wire.
enum RmEventType : int {
    KZ_ADD_JOB_RM_EVENT = 187,
    KZ_DELETE_JOB_RM_EVENT = 188,
    KZ_JOB_STATE_CHANGE_RM_EVENT = 189,
    KZ_MACHINE_CONFIG_RM_EVENT = 190,
    KZ_MACHINE_UPDATE_RM_EVENT = 191,
    KZ_MACHINE_DOWN_RM_EVENT = 192,
    KZ_RESOURCE_MANAGER_UP_RM_EVENT = 193,
    KZ_RESOURCE_MANAGER_DOWN_RM_EVENT = 194,
    KZ_JOB_MGR_UP_RM_EVENT = 195,
    KZ_JOB_MGR_DOWN_RM_EVENT = 196,
    KZ_ALL_JOBS_RM_EVENT = 197,
    KZ_ALL_MACHINES_RM_EVENT = 198,
    KZ_UPDATE_STEP_RM_EVENT = 203,
    KZ_JOB_ID_CHANGED_RM_EVENT = 204,
    KZ_MACHINE_UPDATE_ADAPTER_RM_EVENT = 206,
};

// The event kinds.
enum RmEventKind : int {
    RM_JOB_ADD = 0,
    RM_JOB_DELETE = 1,
    RM_JOB_STEP_STATE_CHANGE = 2,
    RM_MACHINE_CONFIG = 3,
    RM_MACHINE_UPDATE = 4,
    RM_MACHINE_DOWN = 5,
    RM_RESOURCE_MGR_UP = 6,
    RM_RESOURCE_MGR_DOWN = 7,
    RM_JOB_MGR_UP = 8,
    RM_JOB_MGR_DOWN = 9,
    RM_ALL_JOBS = 10,
    RM_ALL_MACHINES = 11,
    RM_UPDATE_STEP = 12,
    RM_JOB_ID_CHANGE = 13,
    RM_MACHINE_UPDATE_ADAPTER = 14,
};

class RmEvent : public Context {
public:
    int sub_type() const override { return type_; }
    const char* type_name() const override { return "RmEvent"; }
    int routeFastPath(KzStream& stream) override;

    int kind() const { return kind_; }
    const string& target() const { return target_; }
    void target(const string& v) { target_ = v; }
    // The event's name in the logs ("KZR_MACHINE_DOWN_EVENT"; "KZR_UPDATE_STEP_EVENT" for the step update).
    const char* name() const { return name_; }

    // Installs the makers of every event class in the context factory.
    static void registerAllocators();

protected:
    RmEvent(int type, int kind, const char* name) : type_(type), kind_(kind), name_(name) {}
    // The class's payload after the base fields.
    virtual int routePayload(KzStream&) { return 1; }

private:
    int type_;
    int kind_;
    const char* name_;
    string target_;
};

// An event whose payload is one text: a job id or a machine name.
class NamedRmEvent : public RmEvent {
public:
    const string& text() const { return text_; }
    void text(const string& v) { text_ = v; }

protected:
    using RmEvent::RmEvent;
    int routePayload(KzStream& stream) override;

private:
    string text_;
};

// An event whose payload is a set of machines.
class MachineRmEvent : public RmEvent {
public:
    MachineRouter& router() { return router_; }

protected:
    using RmEvent::RmEvent;
    int routePayload(KzStream& stream) override;

private:
    MachineRouter router_;
};

class AddJobRmEvent : public RmEvent {
public:
    AddJobRmEvent() : RmEvent(KZ_ADD_JOB_RM_EVENT, RM_JOB_ADD, "KZR_JOB_ADD_EVENT") {}
    static Context* createNew() { return new AddJobRmEvent(); }
    Job* job() const { return job_.get(); }
    // Keeps the job with a reference.
    void job(Job* j) { job_.reset(j, "void AddJobRmEvent::job(Job*)"); }

protected:
    int routePayload(KzStream& stream) override;

private:
    Ref<Job> job_;
};

class DeleteJobRmEvent : public NamedRmEvent {
public:
    DeleteJobRmEvent() : NamedRmEvent(KZ_DELETE_JOB_RM_EVENT, RM_JOB_DELETE, "KZR_JOB_DELETE_EVENT") {}
    static Context* createNew() { return new DeleteJobRmEvent(); }
    const string& jobId() const { return text(); }
};

class JobStateChangeRmEvent : public RmEvent {
public:
    JobStateChangeRmEvent()
        : RmEvent(KZ_JOB_STATE_CHANGE_RM_EVENT, RM_JOB_STEP_STATE_CHANGE, "KZR_JOB_STEP_STATE_CHANGE_EVENT") {
    }
    static Context* createNew() { return new JobStateChangeRmEvent(); }

    string stepId;
    int state = 0;
    // The step's usage, when the event carries one.
    Ref<Rusage> usage;
    // The end-of-step values: the completion date (seconds) and the completion code.
    long long completionDate = 0;
    int completionCode = 0;

protected:
    int routePayload(KzStream& stream) override;
};

class MachineConfigRmEvent : public MachineRmEvent {
public:
    MachineConfigRmEvent()
        : MachineRmEvent(KZ_MACHINE_CONFIG_RM_EVENT, RM_MACHINE_CONFIG, "KZR_MACHINE_CONFIG_EVENT") {}
    static Context* createNew() { return new MachineConfigRmEvent(); }
};

class MachineUpdateRmEvent : public MachineRmEvent {
public:
    MachineUpdateRmEvent()
        : MachineRmEvent(KZ_MACHINE_UPDATE_RM_EVENT, RM_MACHINE_UPDATE, "KZR_MACHINE_UPDATE_EVENT") {}
    static Context* createNew() { return new MachineUpdateRmEvent(); }
};

class MachineUpdateAdapterRmEvent : public MachineRmEvent {
public:
    MachineUpdateAdapterRmEvent()
        : MachineRmEvent(KZ_MACHINE_UPDATE_ADAPTER_RM_EVENT, RM_MACHINE_UPDATE_ADAPTER,
                         "KZR_MACHINE_UPDATE_ADAPTER_EVENT") {}
    static Context* createNew() { return new MachineUpdateAdapterRmEvent(); }
};

class AllMachinesRmEvent : public MachineRmEvent {
public:
    AllMachinesRmEvent()
        : MachineRmEvent(KZ_ALL_MACHINES_RM_EVENT, RM_ALL_MACHINES, "KZR_ALL_MACHINES_EVENT") {}
    static Context* createNew() { return new AllMachinesRmEvent(); }
};

class MachineDownRmEvent : public NamedRmEvent {
public:
    MachineDownRmEvent()
        : NamedRmEvent(KZ_MACHINE_DOWN_RM_EVENT, RM_MACHINE_DOWN, "KZR_MACHINE_DOWN_EVENT") {}
    static Context* createNew() { return new MachineDownRmEvent(); }
};

class JobMgrUpRmEvent : public NamedRmEvent {
public:
    JobMgrUpRmEvent() : NamedRmEvent(KZ_JOB_MGR_UP_RM_EVENT, RM_JOB_MGR_UP, "KZR_JOB_MGR_UP_EVENT") {}
    static Context* createNew() { return new JobMgrUpRmEvent(); }
};

class JobMgrDownRmEvent : public NamedRmEvent {
public:
    JobMgrDownRmEvent() : NamedRmEvent(KZ_JOB_MGR_DOWN_RM_EVENT, RM_JOB_MGR_DOWN, "KZR_JOB_MGR_DOWN_EVENT") {}
    static Context* createNew() { return new JobMgrDownRmEvent(); }
};

class ResourceManagerUpRmEvent : public RmEvent {
public:
    ResourceManagerUpRmEvent()
        : RmEvent(KZ_RESOURCE_MANAGER_UP_RM_EVENT, RM_RESOURCE_MGR_UP, "KZR_RESOURCE_MGR_UP_EVENT") {}
    static Context* createNew() { return new ResourceManagerUpRmEvent(); }
};

class ResourceManagerDownRmEvent : public RmEvent {
public:
    ResourceManagerDownRmEvent()
        : RmEvent(KZ_RESOURCE_MANAGER_DOWN_RM_EVENT, RM_RESOURCE_MGR_DOWN, "KZR_RESOURCE_MGR_DOWN_EVENT") {}
    static Context* createNew() { return new ResourceManagerDownRmEvent(); }
};

class AllJobsRmEvent : public RmEvent {
public:
    AllJobsRmEvent() : RmEvent(KZ_ALL_JOBS_RM_EVENT, RM_ALL_JOBS, "KZR_ALL_JOBS_EVENT") {}
    ~AllJobsRmEvent() override;
    static Context* createNew() { return new AllJobsRmEvent(); }

    // Appends the job with a reference.
    void addJob(Job* job);
    int jobCount() const { return jobs_.count(); }
    // The jobs in order (cursor from null); null at the end.
    Job* nextJob(UiLink<Job>*& cursor) const { return jobs_.next(cursor); }

protected:
    int routePayload(KzStream& stream) override;

private:
    UiList<Job> jobs_;
};

class UpdateStepRmEvent : public RmEvent {
public:
    UpdateStepRmEvent() : RmEvent(KZ_UPDATE_STEP_RM_EVENT, RM_UPDATE_STEP, "KZR_UPDATE_STEP_EVENT") {}
    static Context* createNew() { return new UpdateStepRmEvent(); }
    Step* step() const { return step_.get(); }
    // Keeps the step with a reference.
    void step(Step* s) { step_.reset(s, "void UpdateStepRmEvent::step(Step*)"); }

protected:
    int routePayload(KzStream& stream) override;

private:
    Ref<Step> step_;
};

class JobIdChangedRmEvent : public RmEvent {
public:
    JobIdChangedRmEvent()
        : RmEvent(KZ_JOB_ID_CHANGED_RM_EVENT, RM_JOB_ID_CHANGE, "KZR_JOB_ID_CHANGE_EVENT") {}
    static Context* createNew() { return new JobIdChangedRmEvent(); }

    string oldJobId;
    string newJobId;
    string newJobManager;
    Vector<string> oldStepIds{0, 5};
    Vector<string> newStepIds{0, 5};

protected:
    int routePayload(KzStream& stream) override;
};
