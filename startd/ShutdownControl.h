// ShutdownControl: whether the execution daemon is shutting down, and the lock that orders the shutdown
// against what must not overlap it ("shutdown_lock", LockOrder.h rank 2).
//
// The shutting-down flag goes from 0 to 1 once, under the lock held for writing (begin()); every periodic
// action and every filter of an inbound transaction reads it without the lock. The timer set-up changes
// intervals only under the lock and only while the flag is clear, so no timer is started again once the
// shutdown has begun; the starter count-down takes the lock shared, so a starter that ends while the
// shutdown waits for the starters can still count down.
#pragma once

#include <atomic>

#include "kzrapi/thread/Semaphore.h"

class ShutdownControl {
public:
    ShutdownControl() = default;
    ShutdownControl(const ShutdownControl&) = delete;
    ShutdownControl& operator=(const ShutdownControl&) = delete;

    int shuttingDown() const { return flag_.load(); }

    // The lock with the daemon's trace texts ("%s: Attempting to get shutdown lock, value = %d\n" ...).
    // Held across calls (the shutdown takes it in one function and releases it in another): out of the
    // static analysis' sight.
    void lockWrite(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void lockShared(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void unlock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS;

    // Sets the flag; the caller holds the lock for writing. false when it was set already.
    bool begin();

    Semaphore& lock() { return lock_; }

private:
    Semaphore lock_{1, 0, 0};
    std::atomic<int> flag_{0};
};
