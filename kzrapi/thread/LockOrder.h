// LockOrder: the order in which a thread may take the process's locks, checked in debug and sanitizer
// builds.
//
// A lock may belong to a lock class, a name shared by the locks of one kind: every step's lock is of
// class "Step", the configuration lock of class "Configuration". An order names classes by levels,
// outermost first; a thread may take a lock of a later level while it holds locks of earlier ones:
//
//     const LockOrder kTreeOrder("the job manager",
//                                {{"Configuration"}, {"Step", "Job"}, {"globalScheddTreeLock"}});
//     Semaphore tree_lock{LockClass::named("globalScheddTreeLock")};
//
// Orders add up: the framework declares its own (kFrameworkLockOrder), each daemon declares its locks
// around the framework's classes, and what one order says about two classes holds through the others (A
// before B in one, B before C in another: A before C). A thread that holds a lock of class H and is about
// to wait for a lock of class T, where the orders put T before H, takes them out of order: the check
// reports both classes, "Lock order violated: taking Step while holding globalScheddTreeLock ...", and
// aborts before the thread would block. Classes of one level, and classes that no order relates, are not
// checked against each other; nor is a lock that the thread takes shared again while it holds it shared.
// A declaration that contradicts the orders in force (B before A where A is before B) aborts naming both.
//
// The checks are compiled in when KELDA_LOCK_ORDER is 1: in builds without NDEBUG and in the sanitizer
// builds (the build sets it). Elsewhere the lock types skip them and a class costs one pointer per lock.
// Declare orders before the threads that take the locks start (as static objects or at start-up).
#pragma once

#include <initializer_list>

#ifndef KELDA_LOCK_ORDER
#ifdef NDEBUG
#define KELDA_LOCK_ORDER 0
#else
#define KELDA_LOCK_ORDER 1
#endif
#endif

class LockClass {
public:
    // The class of that name, made on first use and never freed (the same object for the same name).
    // At most kMaxClasses classes exist; a further name is a fatal internal error.
    static LockClass* named(const char* name);
    static constexpr int kMaxClasses = 128;

    const char* name() const { return name_; }
    int index() const { return index_; }

private:
    LockClass(const char* name, int index) : name_(name), index_(index) {}
    friend class LockOrder;

    const char* name_;
    int index_;
};

class LockOrder {
public:
    // Declares an order for the owner (named in a contradiction's message): the classes of levels[i] come
    // before those of levels[i + 1], and so before every later level.
    LockOrder(const char* owner, std::initializer_list<std::initializer_list<const char*>> levels);
    LockOrder(const LockOrder&) = delete;
    LockOrder& operator=(const LockOrder&) = delete;

    // Whether the checks are compiled in.
    static constexpr bool checked = KELDA_LOCK_ORDER != 0;

    // Whether a lock of class first must be taken before one of class second (the orders say so, directly
    // or through other classes).
    static bool before(const LockClass* first, const LockClass* second);

    // The lock types' hooks (no-ops for a null class). waiting: before a blocking acquisition of lock
    // (shared or exclusive); aborts when the calling thread holds a lock of a class that comes after
    // taken's. acquired: lock is held now. released: the calling thread gives up its latest hold of lock
    // (nothing when it holds none: a hold released on another thread's behalf).
    static void waiting(const void* lock, const LockClass* taken, bool shared);
    static void acquired(const void* lock, const LockClass* taken, bool shared);
    static void released(const void* lock);
    // The number of classed holds of the calling thread (for tests).
    static int holds();
};

// The framework's own order: the configuration lock (held shared by every inbound transaction) before
// a step's and a job's lock, and those before a job queue file's lock (which is never held while a step
// lock is waited for).
extern const LockOrder kFrameworkLockOrder;
