// The step list of a job control command (cancel, signal, hold, idle, resume, preempt): the id a user
// names is a step ("host.job.step") or a whole job ("host.job", every step in the job's order); a word
// without a host names this host's job manager's job.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "lib/Vector.h"

class JobStore;

namespace job_control {

enum Resolved {
    STEPS = 0,  // ids holds the steps named
    NOT_AN_ID,  // the word is no job or step id
    NO_JOB,     // a job id the job manager does not hold
};

// The step ids that id names, in order; label names the caller in the job reference traces.
Resolved stepIds(JobStore& store, const string& id, const char* label, Vector<string>& ids);

}  // namespace job_control
