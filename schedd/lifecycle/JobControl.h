// The step list of a job control command (cancel, signal, hold, idle, resume, preempt): the id a user
// names is a step ("host.job.step") or a whole job ("host.job", every step in the job's order); a word
// without a host names this host's job manager's job.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/Vector.h"

class JobStore;
class NetRecordStream;
class ScheddStep;
class StepLifecycle;

namespace job_control {

enum Resolved {
    STEPS = 0,  // ids holds the steps named
    NOT_AN_ID,  // the word is no job or step id
    NO_JOB,     // a job id the job manager does not hold
};

// The step ids that id names, in order; label names the caller in the job reference traces.
Resolved stepIds(JobStore& store, const string& id, const char* label, Vector<string>& ids);

// The fields of a preempt request (95 from the negotiator, 222 from a user): step id, preempting step id,
// adapter preemptable. False, logged naming the sender kind from ("CM", "API"), when one did not arrive.
bool readPreempt(NetRecordStream& stream, string& id, string& preempting, int& adapter, const char* from);

// The hold kind (1 user, 2 system, 3 both) the user and system hold bits of a flags word give.
int holdKind(int flags);
// The flags word, hold times (user hold, last hold, last system hold) and hold kind into the step with the
// step's bookkeeping, so the held count of the machine report and every reader of the kind see the change.
// The caller holds the step's write lock.
void setFlags(JobStore& store, ScheddStep* step, int flags, const long long times[3], int kind);

// The outcomes of the resume and preempt of one step (the caller holds its write lock).
enum Outcome {
    DONE = 0,       // the step is Resume or Preempt Pending, stored, and the orders are queued
    REFUSED_STATE,  // the step is in a state the request does not apply to (logged); nothing changed
    REFUSED_STEP,   // a user's preempt of a step that may not be preempted (logged); nothing changed
    NOT_STORED,     // the step could not be written to the job queue: put back, no order sent (logged)
};

// The resume of a preempted (or preempting) step: Resume Pending, the preempting step id emptied, the step
// stored, then the resume orders to its machines.
Outcome resumeStep(StepLifecycle& lifecycle, ScheddStep* step);
// The preempt of a running step: the adapter-preemptable flag set (also when refused), Preempt Pending, the
// preempting step id kept, the step stored, then the preempt orders. by_user adds the checks
// of a user's request (scale-across and data-staging steps, steps marked not preemptable, and for the
// built-in scheduler the cluster's preemption support and process tracking).
Outcome preemptStep(StepLifecycle& lifecycle, ScheddStep* step, const string& preempting, int adapter,
                    bool by_user);

}  // namespace job_control
