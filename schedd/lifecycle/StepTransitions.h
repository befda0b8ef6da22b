// StepTransitions: the transitions of a step's state, as one table. A status reported for one machine of a
// step (a Status::state_code) moves the step according to the step's current state (a Step::state_code)
// and, for some codes, whether the step's job is an API job. Each row of the table gives, for a step state,
// a set of reported codes and the kind of job, what the transition does, in this order: what it takes into
// the step first (the machine's messages, or the running step's end text), the status recorded for the
// reporting machine, the step's new state, and the operation that follows (removal, vacate, rejection,
// the completion check, the start road). A code that no row of the step's state lists changes nothing.
//
// The end-of-step block (codes 11 to 16) that most states share is a row set of its own; a state's row
// that refers to it (Then::END_OF_STEP) hands the code on to it.
//
// The handler of each step state (StepLifecycle::handleState, which updateJobStatus runs for the step's
// state) reads that state's rows; the table's unit test checks the table itself.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "kzrapi/model/Status.h"
#include "kzrapi/model/Step.h"

namespace step_transitions {

// Which jobs a row applies to.
enum class JobKind : std::uint8_t {
    ANY,
    API,      // an API job (the job's API flag is 1)
    NOT_API,  // any other job, or a step without a job
    // The job's API flag is 0 (a step without a job, or of API flag 1 or any other value, is not one).
    API_FLAG_ZERO,
};

// What the transition takes into the step before it records the machine's status.
enum class First : std::uint8_t {
    NO_TEXT,
    MESSAGES,  // the machine's status messages into the step's message text
    END_TEXT,  // the running step's end text ("Keldane") into its message text
};

// The operation that follows the recorded status and the new step state.
enum class Then : std::uint8_t {
    NOTHING,
    END_OF_STEP,          // the row of the end-of-step block for the same code
    REMOVE,               // StepLifecycle::removeStep
    VACATE,               // StepLifecycle::vacateStep
    REJECT,               // StepLifecycle::rejectStep
    COMPLETION,           // the completion check (StepLifecycle::handleCompletion)
    MARK_RUNNING,         // StepLifecycle::markStepRunning
    TRY_TO_ENQUEUE,       // the start order's next move (StepOrderSender::tryToEnqueue)
    SWITCH_TO_STARTING,   // the pending machines count as starting, then the starting state's row
    RESUME,               // StepLifecycle::resumeStep
    SWITCH_TO_PREEMPTED,  // StepLifecycle::switchToPreempted
};

// The reporting machine's status is left as it is (record), or the step's state (step_state).
constexpr int KEEP = -1;
// The reporting machine's status becomes the reported code.
constexpr int REPORTED = -2;
// The step state of the end-of-step block's rows.
constexpr int END_OF_STEP_BLOCK = -3;

// A set of reported codes (Status::state_code values 0 to 31).
constexpr std::uint32_t codes(std::initializer_list<Status::state_code> list) {
    std::uint32_t mask = 0;
    for (Status::state_code c : list) {
        mask |= std::uint32_t{1} << static_cast<int>(c);
    }
    return mask;
}

struct Transition {
    int step_state;       // a Step::state_code, or END_OF_STEP_BLOCK
    std::uint32_t codes;  // the reported codes the row applies to (codes())
    JobKind job;
    First first;
    int record;  // the status recorded for the reporting machine: a Status::state_code, KEEP or REPORTED
    int step_state_to;  // the step's new state (a Step::state_code), or KEEP
    Then then;
};

// The row for a code reported to a step in step_state, the job's API flag given as api_flag (-1 for a
// step without a job); null when the code changes nothing in that state. Step::STATE_UNEXPANDED reads
// the rows of Step::STATE_IDLE. A row that refers to the end-of-step block is returned as it stands.
const Transition* find(int step_state, int code, int api_flag);

// The row of the end-of-step block for the code, null for a code outside the block.
const Transition* findEndOfStep(int code, int api_flag);

}  // namespace step_transitions

// The state check of a received machine status (the status update transactions ignore a status it
// refuses): false for the two transitions a step may not take, a preempted machine of a step in Preempt
// Pending reporting that it runs.
bool fsmCheck(int step_state, int current_status, int received_status);
