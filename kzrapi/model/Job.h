// Job: what a user submitted in one go. It carries the job's identity (id, number, the host whose job
// manager gave the number, the submitting host, the name), the API settings of a job submitted through
// the API, the scheduler that owns it, its times, its two credentials and its steps.
//
// The steps are held by the job's StepList, which owns them; every step points back at the job. The job
// is shared by reference count, traced under D_REFCOUNT as "+REF(JOB): <id>(<address>): count
// incremented to <n>, label <l>." It holds one reference on its credential and one on its submitting
// credential. Its lock (the Context's own lock, jobLock()) is the job manager's job lock.
//
// Job::_allocFcn makes the jobs that the factory builds for decoders, so that a daemon can install its own
// subclass; register_job_allocators() installs the makers of every class of the job model.
#pragma once

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/JobStep.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/thread/Semaphore.h"

// Installs the factory makers of the job model: Job and Step (through Job::_allocFcn and Step::_allocFcn),
// StepList, Node, Task, TaskInstance, StepVars, TaskVars, Credential, ClusterInfo, the usage records and
// KzResourceReq.
// Daemons call it at start-up (before they install their own allocators); calling it again reinstalls the
// same makers.
void register_job_allocators();

// A cluster input file of a job: a file of the submitting side (local) and the name of its copy where the
// job runs (remote). The job manager copies each pair whose names differ, as the job's owner, before the
// job runs; a pair whose names are equal needs no copy.
struct ClusterFile {
    string local;
    string remote;
};

class Job : public Context {
public:
    // The id of the built-in scheduler.
    static constexpr const char* BUILTIN_SCHEDULER = "_Keldanoria_scheduler_ID_";

    Job();
    ~Job() override;

    int sub_type() const override { return KZ_JOB; }
    const char* type_name() const override { return "Job"; }

    using Context::fetch;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // List hooks: the key is the job id.
    Element* key() const { return Element::allocate_string(id_); }
    int matches(Element* key) const { return Element::is_string_with(key, id_.data()); }
    static bool indexText(const Element* key, string& text) { return Element::string_key_text(key, text); }
    int enableRoute() const { return 1; }

    // Takes a reference on c, releases the one held on the previous credential (when there was one) and
    // keeps c. The labels are "void Job::credential(Credential&)" and
    // "void Job::submittingCredential(Credential&)".
    void credential(Credential& c);
    void submittingCredential(Credential& c);
    Credential* credential() const { return credential_.get(); }
    // The job's multicluster record (null for a job that never took the multicluster path); the job
    // takes a reference on the one it is given (null drops it).
    ClusterInfo* clusterInfo() const;
    void clusterInfo(ClusterInfo* info);
    Credential* submittingCredential() const { return submitting_credential_.get(); }
    // The owner's user and group names, from the credential (empty without one).
    string owner() const;
    string group() const;

    const string& id() const { return id_; }
    void id(const string& v) { id_ = v; }
    // The job id, an at sign and the host name.
    const string& fullId() const { return full_id_; }
    void fullId(const string& v) { full_id_ = v; }
    int number() const { return number_; }
    void number(int v) { number_ = v; }
    // The host whose job manager gave the job its number.
    const string& scheddHost() const { return schedd_host_; }
    void scheddHost(const string& v) { schedd_host_ = v; }
    // The host the job was submitted from.
    const string& submitHost() const { return submit_host_; }
    void submitHost(const string& v) { submit_host_ = v; }
    const string& name() const { return name_; }
    void name(const string& v) { name_ = v; }
    // 1 for a job submitted through the API.
    int apiFlag() const { return api_flag_; }
    void apiFlag(int v) { api_flag_ = v; }
    int apiPort() const { return api_port_; }
    void apiPort(int v) { api_port_ = v; }
    // The number of executable files the submitter sends after the job.
    int executableCount() const { return executable_count_; }
    void executableCount(int v) { executable_count_ = v; }
    // The scheduler that owns the job (BUILTIN_SCHEDULER, or empty, for the built-in one).
    const string& schedulerId() const { return scheduler_id_; }
    void schedulerId(const string& v) { scheduler_id_ = v; }
    long long submitTime() const { return submit_time_; }
    void submitTime(long long v) { submit_time_ = v; }
    // The time the job finished; 0 while it has not.
    long long completionTime() const { return completion_time_; }
    void completionTime(long long v) { completion_time_ = v; }
    // The job's cluster input files, in the order the job command file names them.
    const std::vector<ClusterFile>& clusterInputFiles() const { return cluster_input_files_; }
    void clusterInputFiles(const std::vector<ClusterFile>& v) { cluster_input_files_ = v; }
    // The files copied back from the remote to the local name once the job has ended on another cluster.
    const std::vector<ClusterFile>& clusterOutputFiles() const { return cluster_output_files_; }
    void clusterOutputFiles(const std::vector<ClusterFile>& v) { cluster_output_files_ = v; }

    // The steps.
    StepList& steps() { return steps_; }
    // Appends the step (the job owns it) and points it at the job.
    void addStep(Step* step);
    // The steps in order, walked with a cursor; null at the end.
    Step* getFirstStep(JobStep::cursor_t& cursor);
    Step* getNextStep(JobStep::cursor_t& cursor);
    int stepCount() { return steps_.size(); }
    // Points every step at this job (after the steps were received).
    void adoptSteps();

    // The job lock, for the daemons' own lock operations.
    Semaphore& jobLock() { return context_lock_; }

    static Job* (*_allocFcn)();

private:
    // The id followed by "(", the object's address and ")", for the reference traces.
    string refName() const;
    // Decodes a credential item into a new credential and gives it to the job through take().
    int decodeCredential(KzStream& stream, void (Job::*take)(Credential&));

    // The job lock (jobLock).
    Semaphore context_lock_{1, 0, 0};

    string id_;
    string full_id_;
    int number_ = 0;
    string schedd_host_;
    string submit_host_;
    string name_;
    int api_flag_ = 0;
    int api_port_ = 0;
    int executable_count_ = 0;
    string scheduler_id_;
    long long submit_time_ = 0;
    long long completion_time_ = 0;
    Ref<Credential> credential_;
    Ref<Credential> submitting_credential_;
    Ref<ClusterInfo> cluster_info_;
    StepList steps_;
    std::vector<ClusterFile> cluster_input_files_;
    std::vector<ClusterFile> cluster_output_files_;
};
