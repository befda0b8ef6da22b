// Thread: the framework's threads on POSIX threads, and the global control lock.
//
// Starting. Thread::start(attrs, entry, args..., flag, name) starts a detached thread that runs the entry
// and answers its thread number (1 and up; the origin thread is 0), or a failure: -99 is a quiet refusal
// (new threads are refused, e.g. while the process shuts down) and logs nothing; any other negative value
// is -errno and logs "<overload>: Unable to allocate thread, running thread count = N.  Reason is <text>".
// A success logs "<overload>: Allocated new thread, running thread count = N" when debug category
// D_THREAD (0x10) is on. flag 1 makes the new thread take the global control lock before its entry runs;
// flag 0 starts the entry without it. The name is the thread's name in its log lines
// (dprintf_set_thread_name) and in the kernel (pthread_setname_np, cut to 15 characters).
//
// Thread objects. Thread::origin_thread is the object of the process's first thread (number 0).
// Thread::current() is the object of the calling thread: the origin thread's, the one of a thread that
// Thread::start started, or of a thread that called Thread::adopt(); null for any other thread. A started
// thread's object lives exactly as long as the thread. Each object has two per-thread slots that only its
// own thread uses:
//   - peer_machine(): the peer Machine of the transaction the thread is serving (set by the net module when
//     it starts serving a connection, cleared when it ends; not owned). Encoders read the peer's protocol
//     version through it; none means the current version.
//   - specific(): the daemon's per-thread data (a void*), with a destroy function called when the thread
//     ends or the data is replaced.
//
// The control lock. Daemon code runs holding the global control lock and gives it up while it blocks.
// gainControl() takes it for the calling thread and does nothing when the thread holds it already;
// loseControl() releases it and does nothing when the thread does not hold it (the lock is not counted:
// one loseControl undoes any number of gainControl calls). holdsControl() tells whether the calling thread
// holds it. The framework's own blocking waits (Semaphore, Event, Mutex, Condition, Timer::delay,
// IntervalTimer::wait_till_inactive, Thread::join_all, Thread::synchronize) give it up while they block and
// take it back before they return; ControlGap does the same for any other blocking call (socket I/O).
// A started thread that ends holding the control lock releases it.
//
// Lock order: the control lock is always taken last. A thread may hold any semaphore or mutex while it
// waits for the control lock, but it never blocks on a semaphore or mutex while holding the control lock
// (the framework's waits release it first).
#pragma once

#include <functional>
#include <string>

#include "kzrapi/base/dprintf.h"

class Machine;

// Attributes of a new thread, passed to Thread::start unchanged.
struct ThreadAttrs {
    // Stack size in bytes; 0 takes the system's default.
    unsigned long stack_size = 0;
};

// The running threads started by Thread::start.
class ThreadList {
public:
    // The number of started threads that have not ended yet.
    int count() const;
};

class Thread {
public:
    // The quiet refusal of Thread::start.
    static constexpr int kRefused = -99;

    static Thread* origin_thread;
    static ThreadList active_thread_list;
    static ThreadAttrs default_attrs;

    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flag,
                     const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(int, char**), int argc, char** argv, int flag,
                     const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(), int flag, const char* name);

    // Waits until every thread started so far has begun to run its entry. Answers 0.
    static int synchronize();
    // Waits until every started thread other than the caller has ended, at most timeout_ms milliseconds
    // of real time (a negative value waits without limit). Answers how many are still running.
    static int join_all(int timeout_ms = -1);
    // While refuse is true, Thread::start answers -99 and starts nothing (set at shutdown).
    static void refuse_new_threads(bool refuse);

    // A hook asked before every start: a non-zero answer is returned by Thread::start in place of
    // starting the thread (and logged as a failure would be). Null removes it. For tests of callers'
    // failure paths.
    using StartHook = int (*)(const char* name);
    static void set_start_hook(StartHook hook);

    // The calling thread's object (see above), or null.
    static Thread* current();
    // Gives the calling thread an object of its own when it has none (a thread the framework did not
    // start: the timer thread, a library's thread). It is not counted among the running threads and is
    // deleted when the thread ends.
    static Thread* adopt(const char* name);

    static void gainControl();
    static void loseControl();
    static bool holdsControl();

    // For its lifetime the calling thread serves no peer: what it encodes is written for the current
    // protocol version whatever connection it serves (stored records, history files).
    class NoPeerScope {
    public:
        NoPeerScope() : thread_(Thread::current()) {
            if (thread_ != nullptr) {
                saved_ = thread_->peer_machine();
                thread_->set_peer_machine(nullptr);
            }
        }
        ~NoPeerScope() {
            if (thread_ != nullptr) {
                thread_->set_peer_machine(saved_);
            }
        }
        NoPeerScope(const NoPeerScope&) = delete;
        NoPeerScope& operator=(const NoPeerScope&) = delete;

    private:
        Thread* thread_;
        Machine* saved_ = nullptr;
    };

    // Gives up the control lock for its lifetime when the calling thread holds it, and takes it back at
    // the end. Put one around every blocking call made by code that may hold the control lock.
    class ControlGap {
    public:
        ControlGap();
        ~ControlGap();
        ControlGap(const ControlGap&) = delete;
        ControlGap& operator=(const ControlGap&) = delete;

    private:
        bool held_;
    };

    int number() const { return number_; }
    const char* name() const { return name_.c_str(); }

    Machine* peer_machine() const { return peer_machine_; }
    void set_peer_machine(Machine* machine) { peer_machine_ = machine; }
    void* specific() const { return specific_; }
    // Stores the per-thread data; the previous data is destroyed first (when it has a destroy function).
    void set_specific(void* data, void (*destroy)(void*) = nullptr);

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

private:
    friend struct ThreadAdoption;
    Thread(int number, const char* name);
    ~Thread();
    static Thread* make_origin();
    // Starts the thread; *running is the running thread count just after (counting the new thread).
    static int launch(ThreadAttrs& attrs, std::function<void()> body, int flag, const char* name,
                      int* running);
    static void* trampoline(void* start);
    static int report(int rc, int running, const char* fn);

    int number_;
    std::string name_;
    Machine* peer_machine_ = nullptr;
    void* specific_ = nullptr;
    void (*destroy_specific_)(void*) = nullptr;
};
