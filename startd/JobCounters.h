// JobCounters: the execution daemon's per-state job counters, one for each of the step statuses 1, 11,
// 13, 15, 12 and 5 (in that order), counted when a step enters the starter table and when a step status is
// sent. Guarded by "count_lock", which nothing else is taken under.
#pragma once

#include "kzrapi/thread/Semaphore.h"

class JobCounters {
public:
    static constexpr int kStates[] = {1, 11, 13, 15, 12, 5};
    static constexpr int kCount = 6;

    JobCounters() = default;
    JobCounters(const JobCounters&) = delete;
    JobCounters& operator=(const JobCounters&) = delete;

    // Adds 1 to the counter of the state; any other state changes nothing.
    void incrJobCount(int state);
    // The counter of the state (0 for a state without one).
    int count(int state) const;

private:
    static int index(int state);

    mutable Semaphore count_lock_{1, 0, 0};
    int counters_[kCount] = {};
};
