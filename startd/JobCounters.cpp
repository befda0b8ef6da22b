/*
 * Maps a step status to its slot in a fixed table, and adds to or reads that slot under one
 * semaphore; a status without a slot is not counted and reads as 0.
 */
#include "startd/JobCounters.h"

#include "kzrapi/base/dprintf.h"

int JobCounters::index(int state) {
    // The position in kStates is the slot in counters_: state 13 gives 2, state 7 gives -1.
    for (int i = 0; i < kCount; ++i) {
        if (kStates[i] == state) {
            return i;
        }
    }
    return -1;
}

void JobCounters::incrJobCount(int state) {
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", "Startd::incrJobCount",
             count_lock_.value());
    count_lock_.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", "Startd::incrJobCount", count_lock_.value());
    int i = index(state);
    if (i >= 0) {
        ++counters_[i];
    }
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", "Startd::incrJobCounts",
             count_lock_.value());
    count_lock_.v();
}

int JobCounters::count(int state) const {
    int i = index(state);
    if (i < 0) {
        return 0;
    }
    count_lock_.p();
    int n = counters_[i];
    count_lock_.v();
    return n;
}
