// StepCounters: the job manager's thirteen step counters, the steps in each state and the held steps, under
// count_lock. The job store counts a step into the counter of its state as it enters the state and out as it
// leaves; the machine report to the managers and the drain read them.
#pragma once

#include "kzrapi/thread/Semaphore.h"
#include "schedd/ScheddLockOrder.h"

class Step;

class StepCounters {
public:
    // The counters, in their order (the first ones are the machine record's step counts, in the same order).
    enum Counter {
        C_RUNNING,
        C_STARTING,
        C_PENDING,
        C_IDLE,
        C_UNEXPANDED,
        C_HELD,
        C_REMOVED,
        C_REMOVE_PENDING,
        C_COMPLETED,
        C_NOT_RUN,
        C_PREEMPT_PENDING,
        C_PREEMPTED,
        C_RESUME_PENDING,
        C_COUNTERS
    };

    StepCounters() = default;
    StepCounters(const StepCounters&) = delete;
    StepCounters& operator=(const StepCounters&) = delete;

    // Counts the step in (delta 1) or out (-1) of the counter of its state, and of the held counter when it
    // is held in a state that counts holds. label names the caller in the lock traces.
    void countStep(Step* step, int delta, const char* label);
    int counter(Counter c);
    // Every counter at one moment, copied under the lock (traced with label).
    void snapshot(int (&out)[C_COUNTERS], const char* label);
    // Steps running, pending, starting or being removed: a drain or flush is still under way.
    bool hasActiveSteps();

    Semaphore& lock() { return count_lock_; }

private:
    Semaphore count_lock_{LockClass::named("count_lock")};
    int counters_[C_COUNTERS] = {};
};
