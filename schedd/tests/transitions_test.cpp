// The transition table of a step's state on its own: the transitions a reported status makes, and those the
// table refuses (the code changes nothing in that state, or for that kind of job).
#include <gtest/gtest.h>

#include "schedd/lifecycle/StepTransitions.h"

namespace {

using namespace step_transitions;
using M = Status;
using S = Step;

// The row that applies, the end-of-step block's row in place of a reference to it.
const Transition* resolve(int state, int code, int api_flag) {
    const Transition* t = find(state, code, api_flag);
    return t != nullptr && t->then == Then::END_OF_STEP ? findEndOfStep(code, api_flag) : t;
}

TEST(LifecycleTransitions, AllowedTransitionsRecordMoveAndFollowAsTheTableSays) {
    struct Case {
        int state;
        int code;
        int api_flag;
        First first;
        int record;
        int step_to;
        Then then;
    } cases[] = {
        // The start road.
        {S::STATE_PENDING, M::STATE_STARTING, 1, First::NO_TEXT, M::STATE_STARTING, KEEP, Then::MARK_RUNNING},
        {S::STATE_PENDING, M::STATE_STARTING, 0, First::NO_TEXT, M::STATE_STARTING, KEEP,
         Then::TRY_TO_ENQUEUE},
        {S::STATE_PENDING, M::STATE_RUNNING, 0, First::NO_TEXT, KEEP, KEEP, Then::SWITCH_TO_STARTING},
        {S::STATE_STARTING, M::STATE_SOME_RUNNING, 0, First::NO_TEXT, M::STATE_RUNNING, KEEP,
         Then::MARK_RUNNING},
        // The end-of-step block, reached from several states, by kind of job.
        {S::STATE_RUNNING, M::STATE_COMPLETED, 0, First::NO_TEXT, M::STATE_COMPLETED, KEEP, Then::COMPLETION},
        {S::STATE_RUNNING, M::STATE_REJECTED, 0, First::NO_TEXT, M::STATE_IDLE, S::STATE_REJECT_PENDING,
         Then::REJECT},
        {S::STATE_RUNNING, M::STATE_REJECTED, 1, First::MESSAGES, M::STATE_REMOVED, KEEP, Then::REMOVE},
        {S::STATE_STARTING, M::STATE_VACATED, 0, First::NO_TEXT, KEEP, KEEP, Then::VACATE},
        {S::STATE_STARTING, M::STATE_VACATED, 1, First::MESSAGES, KEEP, KEEP, Then::REMOVE},
        {S::STATE_PREEMPTED, M::STATE_REQUEUE, -1, First::NO_TEXT, M::STATE_IDLE, KEEP, Then::VACATE},
        {S::STATE_RESUME_PENDING, M::STATE_ENDED, 1, First::NO_TEXT, M::STATE_REMOVED, KEEP, Then::REMOVE},
        // A running step's own end on a machine, not the block's.
        {S::STATE_RUNNING, M::STATE_ENDED, 0, First::END_TEXT, M::STATE_REMOVED, KEEP, Then::REMOVE},
        {S::STATE_COMPLETE_PENDING, M::STATE_SOME_RUNNING, 0, First::NO_TEXT, KEEP, KEEP, Then::COMPLETION},
        {S::STATE_REJECT_PENDING, M::STATE_COMPLETED, 1, First::NO_TEXT, M::STATE_IDLE, KEEP, Then::REJECT},
        {S::STATE_REMOVE_PENDING, M::STATE_VACATED, 0, First::NO_TEXT, KEEP, KEEP, Then::REMOVE},
        {S::STATE_REMOVE_PENDING, M::STATE_COMPLETED, 0, First::NO_TEXT, M::STATE_REMOVED, KEEP,
         Then::REMOVE},
        {S::STATE_VACATE_PENDING, M::STATE_COMPLETED, 0, First::NO_TEXT, M::STATE_IDLE, KEEP, Then::VACATE},
        {S::STATE_VACATE_PENDING, M::STATE_COMPLETED, 1, First::MESSAGES, M::STATE_REMOVED, KEEP,
         Then::REMOVE},
        // Preemption and resume.
        {S::STATE_PREEMPTED, M::STATE_PENDING, 0, First::NO_TEXT, REPORTED, S::STATE_RESUME_PENDING,
         Then::NOTHING},
        {S::STATE_PREEMPTED, M::STATE_RUNNING, 0, First::NO_TEXT, M::STATE_RUNNING, S::STATE_RESUME_PENDING,
         Then::RESUME},
        {S::STATE_PREEMPT_PENDING, M::STATE_STARTING, 0, First::NO_TEXT, M::STATE_STARTING, KEEP,
         Then::TRY_TO_ENQUEUE},
        {S::STATE_PREEMPT_PENDING, M::STATE_PREEMPTED, 1, First::NO_TEXT, M::STATE_PREEMPTED, KEEP,
         Then::SWITCH_TO_PREEMPTED},
        {S::STATE_RESUME_PENDING, M::STATE_STARTING, 0, First::NO_TEXT, REPORTED, KEEP, Then::RESUME},
        // Unexpanded is idle.
        {S::STATE_UNEXPANDED, M::STATE_REMOVED, 0, First::NO_TEXT, KEEP, KEEP, Then::REMOVE},
        {S::STATE_IDLE, M::STATE_REQUEUE, 1, First::NO_TEXT, KEEP, KEEP, Then::REMOVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "state " << c.state << " code " << c.code << " api " << c.api_flag);
        const Transition* t = resolve(c.state, c.code, c.api_flag);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->first, c.first);
        EXPECT_EQ(t->record, c.record);
        EXPECT_EQ(t->step_state_to, c.step_to);
        EXPECT_EQ(t->then, c.then);
    }
}

TEST(LifecycleTransitions, RefusedTransitionsChangeNothing) {
    struct Case {
        int state;
        int code;
        int api_flag;
    } cases[] = {
        // Only a job whose API flag is 0 starts again from Preempt Pending: not an API job, nor a flag of
        // another value, nor a step without a job.
        {S::STATE_PREEMPT_PENDING, M::STATE_STARTING, 1},
        {S::STATE_PREEMPT_PENDING, M::STATE_STARTING, 2},
        {S::STATE_PREEMPT_PENDING, M::STATE_STARTING, -1},
        // Live codes a state does not expect.
        {S::STATE_RUNNING, M::STATE_RUNNING, 0},
        {S::STATE_RUNNING, M::STATE_PREEMPTED, 0},
        {S::STATE_STARTING, M::STATE_PENDING, 0},
        {S::STATE_PENDING, M::STATE_PENDING, 0},
        {S::STATE_PREEMPTED, M::STATE_PREEMPTED, 0},
        {S::STATE_RESUME_PENDING, M::STATE_PREEMPTED, 0},
        // An idle step of any other job ignores a rejection or requeue.
        {S::STATE_IDLE, M::STATE_REJECTED, 0},
        {S::STATE_UNEXPANDED, M::STATE_REQUEUE, -1},
        {S::STATE_IDLE, M::STATE_RUNNING, 1},
        // Codes no handler acts on, the idle code among them.
        {S::STATE_REMOVE_PENDING, M::STATE_IDLE, 0},
        {S::STATE_REMOVE_PENDING, M::STATE_REMOVE_PENDING, 0},
        {S::STATE_REMOVE_PENDING, M::STATE_VACATE_PENDING, 0},
        {S::STATE_REMOVE_PENDING, 17, 0},
        {S::STATE_RUNNING, 19, 0},
        {S::STATE_RUNNING, 20, 1},
        {S::STATE_RUNNING, -1, 0},
        {S::STATE_RUNNING, 40, 0},
        // States without a handler take no status at all.
        {S::STATE_COMPLETED, M::STATE_COMPLETED, 0},
        {S::STATE_REMOVED, M::STATE_REMOVED, 1},
        {S::STATE_NOT_RUN, M::STATE_REJECTED, 0},
        {S::STATE_HOLD, M::STATE_RUNNING, 0},
        {S::STATE_DEFERRED, M::STATE_ENDED, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve(c.state, c.code, c.api_flag), nullptr)
            << "state " << c.state << " code " << c.code << " api " << c.api_flag;
    }
}

}  // namespace
