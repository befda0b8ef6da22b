// Mutex and Condition: a plain mutual-exclusion lock and a condition variable on it, for the framework's
// own objects (a child process's state). Like every framework wait, lock() and wait() give up the global
// control lock while they block and take it back after. A mutex may belong to a lock class (LockOrder.h),
// checked against the lock order in debug and sanitizer builds as a Semaphore's is.
#pragma once

#include <condition_variable>
#include <mutex>

#include "kzrapi/thread/LockOrder.h"
#include "kzrapi/thread/ThreadSafety.h"

class KZ_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    explicit Mutex(LockClass* lock_class) : lock_class_(lock_class) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() KZ_ACQUIRE();
    void unlock() KZ_RELEASE();
    bool try_lock() KZ_TRY_ACQUIRE(true);

private:
    friend class Condition;
    std::mutex m_;
    LockClass* lock_class_ = nullptr;
};

// Holds a Mutex for the life of the object.
class KZ_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) KZ_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() KZ_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

class Condition {
public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Releases the mutex (held by the caller), waits for a signal, and takes the mutex back. As with any
    // condition variable, the caller re-checks its condition in a loop.
    void wait(Mutex& mutex) KZ_REQUIRES(mutex);
    // Wakes one waiter / every waiter.
    void signal();
    void broadcast();

private:
    std::condition_variable cv_;
};
