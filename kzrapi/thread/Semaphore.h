// Semaphore: the framework's lock and counting semaphore.
//
// Semaphore(1, 0, 0) is a free read/write lock: p() takes it exclusive, pr() shared, v() releases what the
// calling thread holds (its shared hold when it has one, else the exclusive hold; a thread that holds
// neither while the lock is held only shared releases one of the other readers' holds, for a hold taken
// on its behalf). A waiting writer keeps new readers out, except readers that already hold the lock shared
// (a nested pr() never deadlocks).
// Semaphore(0, 0, 0) is a counting semaphore used as a signal: v() posts, p() waits for a post.
// The lock is not recursive for writers: p() twice on one thread without a v() between deadlocks.
//
// A thread that must block in p() or pr() gives up the global control lock while it waits and takes it
// back once it holds the semaphore (see Thread::ControlGap), so a holder of the control lock never blocks
// another thread that needs the control lock to release the semaphore.
//
// Named locks: lock_write, lock_read and release take a function name and a lock name and trace each step
// under debug flag D_LOCKING (0x20) with the framework's lock texts, e.g.
//     LOCK: (void Foo::bar()) Attempting to lock scheduler_registrations for write.  Current state is
//     Unlocked, 0 shared locks
// NamedWriteLock and NamedReadLock do the same for a scope.
//
// A lock may belong to a lock class (LockOrder.h): Semaphore(LockClass::named("Step")) or setLockClass.
// Debug and sanitizer builds then check every blocking p() and pr() against the declared lock order. A
// signal semaphore has no class; it is waited for with wait() and posted with post() (the same as p() and
// v(), but clang's thread-safety analysis does not count them as holding a lock).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/LockOrder.h"
#include "kzrapi/thread/SynchronizationEvent.h"
#include "kzrapi/thread/ThreadSafety.h"

class KZ_CAPABILITY("mutex") Semaphore : public SynchronizationEvent {
public:
    // The third constructor argument; callers pass 0 (the only kind there is).
    using sem_type = int;

    // State texts given by state().
    static constexpr const char* kUnlocked = "Unlocked";
    static constexpr const char* kLockedExclusive = "Locked Exclusive";
    static constexpr const char* kSharedLock = "Shared Lock";

    // value: the number of exclusive holds free at the start (1 for a lock, 0 for a signal). The second
    // argument is kept for the callers' sake and has no effect.
    explicit Semaphore(int value = 1, int unused = 0, sem_type kind = 0);
    // A free lock of the class.
    explicit Semaphore(LockClass* lock_class);
    ~Semaphore() override;

    // The lock's class in the lock order (null: none, not checked).
    void setLockClass(LockClass* lock_class) { lock_class_ = lock_class; }
    LockClass* lockClass() const { return lock_class_; }

    // Takes one exclusive hold, waiting until one is free and no thread holds the lock shared.
    void p() KZ_ACQUIRE();
    // Takes a shared hold, waiting while the lock is held exclusive (or a writer waits, unless this
    // thread already holds it shared).
    void pr() KZ_ACQUIRE_SHARED();
    // Releases the calling thread's shared hold when it has one; otherwise releases an exclusive hold
    // (or posts a signal). Wakes the waiters that can go on.
    void v() KZ_RELEASE_GENERIC();
    // As p() and pr() without waiting: true when the hold was taken.
    bool try_p() KZ_TRY_ACQUIRE(true);
    bool try_pr() KZ_TRY_ACQUIRE_SHARED(true);
    // A signal's wait and post: p() and v() of a semaphore that guards nothing.
    void wait() KZ_NO_THREAD_SAFETY_ANALYSIS { p(); }
    void post() KZ_NO_THREAD_SAFETY_ANALYSIS { v(); }
    // Same as v().
    void post_ready() override;

    // "Unlocked", "Locked Exclusive" (no exclusive hold free) or "Shared Lock" (held shared).
    const char* state() const;
    // The number of shared holds.
    int shared_holders() const;
    // The number of exclusive holds free (1 for an unlocked lock, 0 while it is held exclusive).
    int value() const;
    // Threads waiting in p().
    int pending_writers() const;

    // p(), pr() and v() with the lock traces of a named lock (debug flag D_LOCKING). fn is the caller's
    // function name, name the lock's.
    void lock_write(const char* fn, const char* name) KZ_ACQUIRE();
    void lock_read(const char* fn, const char* name) KZ_ACQUIRE_SHARED();
    void release(const char* fn, const char* name) KZ_RELEASE_GENERIC();

private:
    // p() and pr() without the lock order's bookkeeping.
    void take_exclusive();
    void take_shared();
    bool exclusive_free() const { return value_ > 0 && readers_ == 0; }
    bool shared_free(bool holds_shared) const {
        return value_ > 0 && (holds_shared || waiting_writers_ == 0);
    }
    // The calling thread's entry in reader_threads_, or end().
    std::vector<std::pair<std::thread::id, int>>::iterator find_reader(std::thread::id id);
    void add_reader(std::thread::id id);
    const char* state_locked() const;

    mutable std::mutex m_;
    std::condition_variable cv_;
    const int initial_;
    int value_;
    int readers_ = 0;
    int waiting_writers_ = 0;
    // Threads holding the lock shared, with their number of holds.
    std::vector<std::pair<std::thread::id, int>> reader_threads_;
    LockClass* lock_class_ = nullptr;
};

// Holds a named lock exclusive (traced) for the life of the object.
class KZ_SCOPED_CAPABILITY NamedWriteLock {
public:
    NamedWriteLock(Semaphore& sem, const char* fn, const char* name) KZ_ACQUIRE(sem)
        : sem_(sem), fn_(fn), name_(name) {
        sem_.lock_write(fn_, name_);
    }
    ~NamedWriteLock() KZ_RELEASE() { sem_.release(fn_, name_); }
    NamedWriteLock(const NamedWriteLock&) = delete;
    NamedWriteLock& operator=(const NamedWriteLock&) = delete;

private:
    Semaphore& sem_;
    const char* fn_;
    const char* name_;
};

// Holds a named lock shared (traced) for the life of the object.
class KZ_SCOPED_CAPABILITY NamedReadLock {
public:
    NamedReadLock(Semaphore& sem, const char* fn, const char* name) KZ_ACQUIRE_SHARED(sem)
        : sem_(sem), fn_(fn), name_(name) {
        sem_.lock_read(fn_, name_);
    }
    ~NamedReadLock() KZ_RELEASE() { sem_.release(fn_, name_); }
    NamedReadLock(const NamedReadLock&) = delete;
    NamedReadLock& operator=(const NamedReadLock&) = delete;

private:
    Semaphore& sem_;
    const char* fn_;
    const char* name_;
};
