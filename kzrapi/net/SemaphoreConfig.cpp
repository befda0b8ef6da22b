/*
 * Adds to a semaphore a record per thread of how many shared and exclusive holds that thread has.
 * p and pr take the semaphore and then count the hold; v looks up the caller's record, takes one
 * hold off and then releases the semaphore, or does neither when there is no record. The records
 * are guarded by their own mutex, holds_lock_, which is not held while waiting for the semaphore.
 */
#include "kzrapi/net/SemaphoreConfig.h"

#include <algorithm>

SemaphoreConfig::SemaphoreConfig() : Semaphore(LockClass::named("Configuration")) {}

// The caller must hold holds_lock_. The pointer is good only until holds_ next changes, since
// adding or erasing a record can move the others.
SemaphoreConfig::Holds* SemaphoreConfig::mine(bool make) {
    const std::thread::id self = std::this_thread::get_id();
    for (Holds& h : holds_) {
        if (h.thread == self) {
            return &h;
        }
    }
    if (!make) {
        return nullptr;
    }
    holds_.push_back(Holds{self, 0, 0});
    return &holds_.back();
}

const SemaphoreConfig::Holds* SemaphoreConfig::mine() const {
    const std::thread::id self = std::this_thread::get_id();
    for (const Holds& h : holds_) {
        if (h.thread == self) {
            return &h;
        }
    }
    return nullptr;
}

// Erasing empty records means that a record found by v has at least one hold to give back. It also
// invalidates pointers from mine.
void SemaphoreConfig::forget_if_empty() {
    holds_.erase(std::remove_if(holds_.begin(), holds_.end(),
                                [](const Holds& h) { return h.shared == 0 && h.exclusive == 0; }),
                 holds_.end());
}

// Wraps the primitive and counts this thread's holds beside it: the capability is the base's, taken or
// released there.
void SemaphoreConfig::p() KZ_NO_THREAD_SAFETY_ANALYSIS {
    // The wait comes before holds_lock_ is taken. A thread waiting here with holds_lock_ held
    // would block the holder in v, and the semaphore would not be released.
    Semaphore::p();
    std::lock_guard<std::mutex> hold(holds_lock_);
    ++mine(true)->exclusive;
}

// Wraps the primitive and counts this thread's holds beside it: the capability is the base's, taken or
// released there.
void SemaphoreConfig::pr() KZ_NO_THREAD_SAFETY_ANALYSIS {
    Semaphore::pr();
    std::lock_guard<std::mutex> hold(holds_lock_);
    ++mine(true)->shared;
}

// Wraps the primitive and counts this thread's holds beside it: the capability is the base's, taken or
// released there.
void SemaphoreConfig::v() KZ_NO_THREAD_SAFETY_ANALYSIS {
    {
        std::lock_guard<std::mutex> hold(holds_lock_);
        Holds* h = mine(false);
        if (h == nullptr) {
            dprintfx(D_LOCKING,
                     "LOCK: Configuration released by a thread that does not hold it; nothing released.\n");
            return;
        }
        // With two shared holds, the first call leaves 1 and keeps the record, and the second
        // leaves 0 and erases it. In the other branch exclusive is at least 1, because empty
        // records do not outlast the lock.
        if (h->shared > 0) {
            --h->shared;
        } else {
            --h->exclusive;
        }
        forget_if_empty();
    }
    Semaphore::v();
}

void SemaphoreConfig::lockWrite(const char* fn) {
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
             state());
    p();
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", fn, state());
}

void SemaphoreConfig::lockRead(const char* fn) {
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", fn,
             state());
    pr();
    dprintfx(D_LOCKING, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", fn,
             state(), shared_holders());
}

void SemaphoreConfig::unlock(const char* fn) {
    v();
    // Written after the release, so the state may already show another thread's lock. The line
    // also appears when v released nothing.
    dprintfx(D_LOCKING,
             "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", fn,
             state(), shared_holders());
}

// Counts the calling thread's own holds, unlike shared_holders in the traces. A thread without a
// record gets 0, and none is made for it.
int SemaphoreConfig::sharedHolds() const {
    std::lock_guard<std::mutex> hold(holds_lock_);
    const Holds* h = mine();
    return h == nullptr ? 0 : h->shared;
}

bool SemaphoreConfig::heldExclusive() const {
    std::lock_guard<std::mutex> hold(holds_lock_);
    const Holds* h = mine();
    return h != nullptr && h->exclusive > 0;
}
