// JobMirror: the resource manager's in-memory mirror of the jobs and steps of every job manager, filled by
// the job managers' resource-manager events (RmApiEvent 203) and read by the job query (QueryJobs 31). Two
// indexes: the job tree ("jobpath") of Job objects by job id, and the step tree ("steppath", its lock
// "steppath.lock", "global_steppath" to the query) of the jobs' steps by step id. The objects are the
// decoded event payloads; each tree holds one reference on each of its objects, and every mirrored step
// belongs to a mirrored job. The mirror is not stored: it starts empty and the job managers' all-jobs
// events fill it.
//
// Locks: every find, enqueue and dequeue takes its tree's lock for its own length; addJob and updateJob
// hold the step tree's lock over their step loop, deleteJob over both of its passes; a job's lock and then
// a step's lock come after the tree locks. The queries walk the step tree under its lock held for reading
// and take a reference on each step and on its job before they let go, so that a job deleted meanwhile
// stays whole until the answer is written.
#pragma once

#include <functional>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/thread/BTreeManager.h"

class JobStateChangeRmEvent;
class Rusage;

// The resource manager's step: the framework's, with the end-of-step values and the usage that the job
// manager's state-change events bring (kept here; they do not travel on).
class ResMgrStep : public Step {
public:
    static Step* createNew() { return new ResMgrStep(); }
    long long completionDate = 0;
    Ref<Rusage> usage;
};

// A step chosen by a query, with references on it and on its job.
struct ChosenStep {
    Ref<Step> step;
    Ref<Job> job;
};

class JobMirror {
public:
    JobMirror();
    JobMirror(const JobMirror&) = delete;
    JobMirror& operator=(const JobMirror&) = delete;

    static int job_id_compare(const void* job, const void* key);
    static int step_id_compare(const void* step, const void* key);

    // 0 added with its steps; -1 when a job of that id is mirrored already (nothing changes).
    int addJob(Job* job);
    // Replaces the mirrored job of that id (and its steps) by job; addJob's result.
    int updateJob(Job* job);
    // 0 removed; -1 no such job; -2 refused while one of its steps is running.
    int deleteJob(const string& job_id);
    // 0 applied; -1 no such step.
    int changeStepState(const JobStateChangeRmEvent& event);
    // 0 replaced; -1 no such step.
    int updateStep(Step* step);
    // 0 changed; -1 no such job.
    int changeJobMgr(const string& job_id, const string& host);

    // Appends the steps of the job that check accepts, each with references (used by the job query).
    void scan_steps(std::vector<ChosenStep>& result, const string& job_id,
                    const std::function<bool(Step*)>& check);
    // Every mirrored step with its job, in step id order, each with references (taken under the step
    // tree's read lock).
    std::vector<ChosenStep> allSteps();
    // The mirrored step of that id with its job, references held; empty when there is none.
    ChosenStep findStep(const string& step_id);

    BTreeManager<Job, string>& jobs() { return jobs_; }
    BTreeManager<Step, string>& steps() { return steps_; }

private:
    // The job of a step, with a reference; the caller holds the step tree's lock.
    static Ref<Job> jobOf(Step* step);

    BTreeManager<Step, string> steps_;
    BTreeManager<Job, string> jobs_;
};

// An id without its "@host" part, the way job managers' events name jobs and steps.
string without_host_part(const string& id);
