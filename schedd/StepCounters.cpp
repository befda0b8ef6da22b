/*
 * Tallies steps by state, and held steps besides, behind one lock. countStep turns the step's
 * current state into a counter index and adds a signed delta; counter, snapshot and hasActiveSteps
 * read the tallies under the same lock. The caller has to count a step out while it still has the
 * state and hold it was counted in with, since both are read afresh at the call.
 */
#include "schedd/StepCounters.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Step.h"

namespace {

// The counter of a state, -1 for a state without one.
int counter_of(int state) {
    switch (state) {
        case Step::STATE_IDLE:
            return StepCounters::C_IDLE;
        case Step::STATE_PENDING:
            return StepCounters::C_PENDING;
        case Step::STATE_STARTING:
            return StepCounters::C_STARTING;
        case Step::STATE_RUNNING:
            return StepCounters::C_RUNNING;
        case Step::STATE_REMOVE_PENDING:
            return StepCounters::C_REMOVE_PENDING;
        case Step::STATE_COMPLETED:
            return StepCounters::C_COMPLETED;
        case Step::STATE_REMOVED:
            return StepCounters::C_REMOVED;
        case Step::STATE_NOT_RUN:
            return StepCounters::C_NOT_RUN;
        case Step::STATE_UNEXPANDED:
            return StepCounters::C_UNEXPANDED;
        case Step::STATE_PREEMPTED:
            return StepCounters::C_PREEMPTED;
        case Step::STATE_PREEMPT_PENDING:
            return StepCounters::C_PREEMPT_PENDING;
        case Step::STATE_RESUME_PENDING:
            return StepCounters::C_RESUME_PENDING;
        default:
            return -1;
    }
}

// A hold on a step in a state outside this list leaves the held counter untouched.
bool counts_held(int state) {
    switch (state) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 6:
        case 15:
            return true;
        default:
            return false;
    }
}

}  // namespace

void StepCounters::countStep(Step* step, int delta, const char* label) {
    // State and hold are read before the lock is taken; count_lock guards the counters, not the
    // step.
    int state = step->state();
    int c = counter_of(state);
    int hold = step->stepVars() != nullptr ? step->stepVars()->holdKind() : 0;
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", label, count_lock_.value());
    count_lock_.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", label, count_lock_.value());
    if (c >= 0) {
        counters_[c] += delta;
    }
    // A held step can add to two counters, its state's and C_HELD, so the sum of the counters may
    // exceed the number of steps.
    if (counts_held(state) && hold != 0) {
        counters_[C_HELD] += delta;
    }
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, count_lock_.value());
    count_lock_.v();
}

int StepCounters::counter(Counter c) {
    count_lock_.p();
    int n = counters_[c];
    count_lock_.v();
    return n;
}

void StepCounters::snapshot(int (&out)[C_COUNTERS], const char* label) {
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", label, count_lock_.value());
    count_lock_.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", label, count_lock_.value());
    for (int i = 0; i < C_COUNTERS; ++i) {
        out[i] = counters_[i];
    }
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, count_lock_.value());
    count_lock_.v();
}

// The four counters are read in one hold of the lock, so the answer is for one moment; preempted
// and resume-pending steps do not make it true.
bool StepCounters::hasActiveSteps() {
    count_lock_.p();
    bool busy = counters_[C_RUNNING] > 0 || counters_[C_PENDING] > 0 || counters_[C_STARTING] > 0 ||
                counters_[C_REMOVE_PENDING] > 0;
    count_lock_.v();
    return busy;
}
