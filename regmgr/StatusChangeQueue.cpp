/*
 * Keeps the changes in a vector under one lock, with an event that tells the consumer there is
 * work. Adding a change does not post the event; the producer has to call post afterwards.
 */
#include "regmgr/StatusChangeQueue.h"

#include "kzrapi/thread/ThreadSafety.h"
#include "regmgr/LockOrder.h"

StatusChangeQueue::StatusChangeQueue() : lock_(LockClass::named(regmgr_lock::kStatusChangeQueue)) {}

void StatusChangeQueue::append(const string& machine, const string& address, const char* fn) {
    NamedWriteLock held(lock_, fn, regmgr_lock::kStatusChangeQueue);
    changes_.emplace_back(machine, address);
}

// The run's hold spans calls (hold, then release), out of the static analysis' sight.
void StatusChangeQueue::hold(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS {
    lock_.lock_write(fn, regmgr_lock::kStatusChangeQueue);
}

void StatusChangeQueue::release(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS {
    lock_.release(fn, regmgr_lock::kStatusChangeQueue);
}

// Takes no lock itself; the caller must be between hold and release.
void StatusChangeQueue::appendHeld(const string& machine, const string& address) {
    changes_.emplace_back(machine, address);
}

void StatusChangeQueue::post() {
    event_.post_ready();
}

void StatusChangeQueue::wait() {
    event_.wait();
}

std::vector<StatusChangeQueue::Change> StatusChangeQueue::take(const char* fn) {
    NamedWriteLock held(lock_, fn, regmgr_lock::kStatusChangeQueue);
    std::vector<Change> batch;
    // Swapping under the lock empties the queue in one step. A producer that appends later also
    // posts after the reset, so its wake-up is kept.
    batch.swap(changes_);
    event_.post_ready();
    event_.reset();
    return batch;
}

int StatusChangeQueue::size(const char* fn) {
    NamedReadLock held(lock_, fn, regmgr_lock::kStatusChangeQueue);
    return static_cast<int>(changes_.size());
}
