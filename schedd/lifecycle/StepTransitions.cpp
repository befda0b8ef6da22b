#include "schedd/lifecycle/StepTransitions.h"

#include <iterator>

namespace step_transitions {

namespace {

using M = Status;
using S = Step;
using enum JobKind;
using enum First;
using enum Then;

// The codes a machine reports while it still holds the step (pending, starting, running, preempted).
constexpr std::uint32_t kLive =
    codes({M::STATE_PENDING, M::STATE_STARTING, M::STATE_SOME_RUNNING, M::STATE_RUNNING, M::STATE_PREEMPTED});
// Started or running; pending or starting.
constexpr std::uint32_t kStarted = codes({M::STATE_SOME_RUNNING, M::STATE_RUNNING});
constexpr std::uint32_t kWaiting = codes({M::STATE_PENDING, M::STATE_STARTING});
// The codes of a step that ended on the machine, one way or another (the end-of-step block's).
constexpr std::uint32_t kEnded = codes({M::STATE_COMPLETED, M::STATE_REJECTED, M::STATE_REMOVED,
                                        M::STATE_VACATED, M::STATE_REQUEUE, M::STATE_ENDED});
// The machine removed the step, or it ended there.
constexpr std::uint32_t kEndOrder = codes({M::STATE_REMOVED, M::STATE_ENDED});

// In each state's rows the first that matches the code and the job applies (a later row of the same
// state may thus list a code an earlier one took).
constexpr Transition kTable[] = {
    // The end-of-step block.
    {END_OF_STEP_BLOCK, codes({M::STATE_COMPLETED}), ANY, NO_TEXT, M::STATE_COMPLETED, KEEP, COMPLETION},
    {END_OF_STEP_BLOCK, codes({M::STATE_REJECTED}), API, MESSAGES, M::STATE_REMOVED, KEEP, REMOVE},
    {END_OF_STEP_BLOCK, codes({M::STATE_REJECTED}), NOT_API, NO_TEXT, M::STATE_IDLE, S::STATE_REJECT_PENDING,
     REJECT},
    {END_OF_STEP_BLOCK, codes({M::STATE_REMOVED}), API, MESSAGES, M::STATE_REMOVED, KEEP, REMOVE},
    {END_OF_STEP_BLOCK, codes({M::STATE_REMOVED, M::STATE_ENDED}), ANY, NO_TEXT, M::STATE_REMOVED, KEEP,
     REMOVE},
    {END_OF_STEP_BLOCK, codes({M::STATE_VACATED}), API, MESSAGES, KEEP, KEEP, REMOVE},
    {END_OF_STEP_BLOCK, codes({M::STATE_VACATED}), NOT_API, NO_TEXT, KEEP, KEEP, VACATE},
    {END_OF_STEP_BLOCK, codes({M::STATE_REQUEUE}), API, MESSAGES, M::STATE_REMOVED, KEEP, REMOVE},
    {END_OF_STEP_BLOCK, codes({M::STATE_REQUEUE}), NOT_API, NO_TEXT, M::STATE_IDLE, KEEP, VACATE},

    // Idle (and Unexpanded): only a removal, or an API job's rejection or requeue, moves the step.
    {S::STATE_IDLE, codes({M::STATE_REMOVED}), ANY, NO_TEXT, KEEP, KEEP, REMOVE},
    {S::STATE_IDLE, codes({M::STATE_REJECTED, M::STATE_REQUEUE}), API, NO_TEXT, KEEP, KEEP, REMOVE},

    // Pending: a starting machine moves the start on; the first running one makes the others starting.
    {S::STATE_PENDING, codes({M::STATE_STARTING}), API, NO_TEXT, M::STATE_STARTING, KEEP, MARK_RUNNING},
    {S::STATE_PENDING, codes({M::STATE_STARTING}), NOT_API, NO_TEXT, M::STATE_STARTING, KEEP, TRY_TO_ENQUEUE},
    {S::STATE_PENDING, kStarted, ANY, NO_TEXT, KEEP, KEEP, SWITCH_TO_STARTING},
    {S::STATE_PENDING, kEnded, ANY, NO_TEXT, KEEP, KEEP, END_OF_STEP},

    {S::STATE_STARTING, kStarted, ANY, NO_TEXT, M::STATE_RUNNING, KEEP, MARK_RUNNING},
    {S::STATE_STARTING, kEnded, ANY, NO_TEXT, KEEP, KEEP, END_OF_STEP},

    // Running: the end of the step on a machine removes it with its end text.
    {S::STATE_RUNNING, codes({M::STATE_ENDED}), ANY, END_TEXT, M::STATE_REMOVED, KEEP, REMOVE},
    {S::STATE_RUNNING, kEnded, ANY, NO_TEXT, KEEP, KEEP, END_OF_STEP},

    {S::STATE_COMPLETE_PENDING, kLive, ANY, NO_TEXT, KEEP, KEEP, COMPLETION},
    {S::STATE_COMPLETE_PENDING, kEnded, ANY, NO_TEXT, KEEP, KEEP, END_OF_STEP},

    {S::STATE_REJECT_PENDING, kLive, ANY, NO_TEXT, KEEP, KEEP, REJECT},
    {S::STATE_REJECT_PENDING, codes({M::STATE_COMPLETED}), ANY, NO_TEXT, M::STATE_IDLE, KEEP, REJECT},
    {S::STATE_REJECT_PENDING, codes({M::STATE_REJECTED, M::STATE_REQUEUE}), API, MESSAGES, M::STATE_REMOVED,
     KEEP, REMOVE},
    {S::STATE_REJECT_PENDING, codes({M::STATE_REJECTED, M::STATE_REQUEUE}), NOT_API, NO_TEXT, M::STATE_IDLE,
     KEEP, REJECT},
    {S::STATE_REJECT_PENDING, kEndOrder, ANY, NO_TEXT, M::STATE_REMOVED, KEEP, REMOVE},
    {S::STATE_REJECT_PENDING, codes({M::STATE_VACATED}), API, MESSAGES, KEEP, KEEP, REMOVE},
    {S::STATE_REJECT_PENDING, codes({M::STATE_VACATED}), NOT_API, NO_TEXT, KEEP, KEEP, REJECT},

    {S::STATE_REMOVE_PENDING, kLive | codes({M::STATE_VACATED}), ANY, NO_TEXT, KEEP, KEEP, REMOVE},
    {S::STATE_REMOVE_PENDING, kEnded, ANY, NO_TEXT, M::STATE_REMOVED, KEEP, REMOVE},

    {S::STATE_VACATE_PENDING, kLive, ANY, NO_TEXT, KEEP, KEEP, VACATE},
    {S::STATE_VACATE_PENDING, codes({M::STATE_COMPLETED, M::STATE_REJECTED, M::STATE_REQUEUE}), API, MESSAGES,
     M::STATE_REMOVED, KEEP, REMOVE},
    {S::STATE_VACATE_PENDING, codes({M::STATE_COMPLETED, M::STATE_REJECTED, M::STATE_REQUEUE}), NOT_API,
     NO_TEXT, M::STATE_IDLE, KEEP, VACATE},
    {S::STATE_VACATE_PENDING, kEndOrder, ANY, NO_TEXT, M::STATE_REMOVED, KEEP, REMOVE},
    {S::STATE_VACATE_PENDING, codes({M::STATE_VACATED}), API, MESSAGES, KEEP, KEEP, REMOVE},
    {S::STATE_VACATE_PENDING, codes({M::STATE_VACATED}), NOT_API, NO_TEXT, KEEP, KEEP, VACATE},

    // Preempted: a machine that starts or runs again makes the step Resume Pending.
    {S::STATE_PREEMPTED, kWaiting, ANY, NO_TEXT, REPORTED, S::STATE_RESUME_PENDING, NOTHING},
    {S::STATE_PREEMPTED, kStarted, ANY, NO_TEXT, M::STATE_RUNNING, S::STATE_RESUME_PENDING, RESUME},
    {S::STATE_PREEMPTED, kEnded, ANY, NO_TEXT, KEEP, KEEP, END_OF_STEP},

    // Preempt Pending: the step is preempted once every machine is.
    {S::STATE_PREEMPT_PENDING, codes({M::STATE_STARTING}), API_FLAG_ZERO, NO_TEXT, M::STATE_STARTING, KEEP,
     TRY_TO_ENQUEUE},
    {S::STATE_PREEMPT_PENDING, codes({M::STATE_PREEMPTED}), ANY, NO_TEXT, M::STATE_PREEMPTED, KEEP,
     SWITCH_TO_PREEMPTED},
    {S::STATE_PREEMPT_PENDING, kEnded, ANY, NO_TEXT, KEEP, KEEP, END_OF_STEP},

    {S::STATE_RESUME_PENDING, kWaiting, ANY, NO_TEXT, REPORTED, KEEP, RESUME},
    {S::STATE_RESUME_PENDING, kStarted, ANY, NO_TEXT, M::STATE_RUNNING, KEEP, RESUME},
    {S::STATE_RESUME_PENDING, kEnded, ANY, NO_TEXT, KEEP, KEEP, END_OF_STEP},
};

bool applies(JobKind kind, int api_flag) {
    switch (kind) {
        case ANY:
            return true;
        case API:
            return api_flag == 1;
        case NOT_API:
            return api_flag != 1;
        case API_FLAG_ZERO:
            return api_flag == 0;
    }
    return false;
}

const Transition* lookup(int step_state, int code, int api_flag) {
    if (code < 0 || code > 31) {
        return nullptr;
    }
    std::uint32_t bit = std::uint32_t{1} << code;
    for (const Transition& t : kTable) {
        if (t.step_state == step_state && (t.codes & bit) != 0 && applies(t.job, api_flag)) {
            return &t;
        }
    }
    return nullptr;
}

}  // namespace

const Transition* find(int step_state, int code, int api_flag) {
    return lookup(step_state == S::STATE_UNEXPANDED ? S::STATE_IDLE : step_state, code, api_flag);
}

const Transition* findEndOfStep(int code, int api_flag) {
    return lookup(END_OF_STEP_BLOCK, code, api_flag);
}

}  // namespace step_transitions

bool fsmCheck(int step_state, int current_status, int received_status) {
    return !(step_state == Step::STATE_PREEMPT_PENDING && current_status == Status::STATE_PREEMPTED &&
             (received_status == Status::STATE_RUNNING || received_status == Status::STATE_SOME_RUNNING));
}
