// Thread: start results and their log lines, names and per-thread data, the control lock.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/Mutex.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/thread/Thread.h"

namespace {

const char* const kStart1 = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";

// Restores the process-wide settings a test changes.
class ThreadTest : public ::testing::Test {
protected:
    void TearDown() override {
        Thread::set_start_hook(nullptr);
        Thread::refuse_new_threads(false);
        dprintf_set_enabled(saved_flags_);
        EXPECT_EQ(Thread::join_all(5000), 0);
        EXPECT_FALSE(Thread::holdsControl());
    }
    DebugFlags saved_flags_ = dprintf_enabled();
};

// What a started thread saw of itself.
struct Seen {
    std::atomic<int> calls{0};
    int number = -1;
    std::string name;
    std::string kernel_name;
    void* arg1 = nullptr;
    void* arg2 = nullptr;
    int argc = 0;
    char** argv = nullptr;

    void reset() {
        calls = 0;
        number = -1;
        name.clear();
        kernel_name.clear();
        arg1 = arg2 = nullptr;
        argc = 0;
        argv = nullptr;
    }

    void record() {
        Thread* self = Thread::current();
        if (self) {
            number = self->number();
            name = self->name();
        }
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        kernel_name = buf;
        calls++;
    }
};

Seen g_seen;

void entry1(void* a) {
    g_seen.arg1 = a;
    g_seen.record();
}
void entry2(void* a, void* b) {
    g_seen.arg1 = a;
    g_seen.arg2 = b;
    g_seen.record();
}
void entry_argv(int argc, char** argv) {
    g_seen.argc = argc;
    g_seen.argv = argv;
    g_seen.record();
}
void entry0() {
    g_seen.record();
}

TEST_F(ThreadTest, EveryOverloadRunsItsEntryUnderItsNameAndAnswersTheThreadNumber) {
    int x, y;
    char* argv[] = {nullptr};
    for (int which = 0; which < 4; ++which) {
        SCOPED_TRACE(which);
        Seen& seen = g_seen;
        seen.reset();
        const char* name = "a thread with a rather long name";
        int rc = -1;
        switch (which) {
            case 0:
                rc = Thread::start(Thread::default_attrs, entry1, &x, 0, name);
                break;
            case 1:
                rc = Thread::start(Thread::default_attrs, entry2, &x, &y, 0, name);
                break;
            case 2:
                rc = Thread::start(Thread::default_attrs, entry_argv, 1, argv, 0, name);
                break;
            case 3:
                rc = Thread::start(Thread::default_attrs, entry0, 0, name);
                break;
        }
        ASSERT_GT(rc, 0);
        ASSERT_EQ(Thread::join_all(5000), 0);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.number, rc);
        EXPECT_EQ(seen.name, name);
        EXPECT_EQ(seen.kernel_name, std::string(name).substr(0, 15));
        if (which <= 1) {
            EXPECT_EQ(seen.arg1, &x);
        }
        if (which == 1) {
            EXPECT_EQ(seen.arg2, &y);
        }
        if (which == 2) {
            EXPECT_EQ(seen.argc, 1);
            EXPECT_EQ(seen.argv, argv);
        }
    }
    // The thread numbers keep growing; the origin thread is 0.
    EXPECT_EQ(Thread::current(), Thread::origin_thread);
    EXPECT_EQ(Thread::origin_thread->number(), 0);
}

TEST_F(ThreadTest, SuccessIsLoggedOnlyWithTheThreadTraceCategory) {
    for (bool trace : {false, true}) {
        dprintf_set_enabled(0);
        LogCapture log(trace ? D_THREAD : 0);
        int x;
        int rc = Thread::start(Thread::default_attrs, entry1, &x, 0, "logged");
        Thread::join_all(5000);
        ASSERT_GT(rc, 0);
        std::string line = std::string(kStart1) + ": Allocated new thread, running thread count = 1\n";
        EXPECT_EQ(log.contains(line.c_str()), trace) << log.text();
    }
}

int g_hook_answer = 0;
int hook(const char*) {
    return g_hook_answer;
}

TEST_F(ThreadTest, FailuresAnswerMinusErrnoAndAreLoggedButARefusalIsQuiet) {
    g_seen.reset();
    int x;
    ThreadAttrs tiny;
    tiny.stack_size = 1;  // below any system's minimum: pthread_attr_setstacksize refuses it
    struct Case {
        const char* what;
        int expect;
        bool logged;
    };
    for (const Case& c : {Case{"stack size", -EINVAL, true}, Case{"hook -11", -EAGAIN, true},
                          Case{"hook -99", -99, false}, Case{"refusing", -99, false}}) {
        SCOPED_TRACE(c.what);
        std::string what = c.what;
        ThreadAttrs& attrs = what == "stack size" ? tiny : Thread::default_attrs;
        g_hook_answer = what == "hook -11" ? -EAGAIN : -99;
        Thread::set_start_hook(what.rfind("hook", 0) == 0 ? hook : nullptr);
        Thread::refuse_new_threads(what == "refusing");
        LogCapture log;
        int rc = Thread::start(attrs, entry1, &x, 0, "failing");
        EXPECT_EQ(rc, c.expect);
        if (c.logged) {
            EXPECT_EQ(log.text(), std::string(kStart1) +
                                      ": Unable to allocate thread, running thread count = 0.  Reason is " +
                                      std::strerror(-c.expect) + "\n");
        } else {
            EXPECT_EQ(log.text(), "");
        }
        EXPECT_EQ(Thread::active_thread_list.count(), 0);
    }
    Thread::join_all(5000);
    EXPECT_EQ(g_seen.calls, 0);
}

// Per-thread data is the thread's own and is destroyed when the thread ends.
std::atomic<int> g_destroyed{0};
void destroy_data(void* p) {
    delete static_cast<int*>(p);
    g_destroyed++;
}
void keeps_data(void* seen_peer) {
    Thread* self = Thread::current();
    *static_cast<bool*>(seen_peer) = self->peer_machine() == nullptr && self->specific() == nullptr;
    self->set_specific(new int(1), destroy_data);
    self->set_specific(new int(2), destroy_data);  // replaces (and destroys) the first
}

TEST_F(ThreadTest, PerThreadDataStartsEmptyAndIsDestroyedAtThreadEnd) {
    bool fresh = false;
    g_destroyed = 0;
    ASSERT_GT(Thread::start(Thread::default_attrs, keeps_data, &fresh, 0, "data"), 0);
    ASSERT_EQ(Thread::join_all(5000), 0);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(g_destroyed, 2);
    // A thread the framework did not start has no object until it adopts one.
    std::thread([] {
        EXPECT_EQ(Thread::current(), nullptr);
        Thread* t = Thread::adopt("adopted");
        EXPECT_EQ(Thread::current(), t);
        EXPECT_STREQ(t->name(), "adopted");
    }).join();
}

std::atomic<bool> g_started{false};
std::atomic<bool> g_ran{false};
void records_control(void*) {
    g_ran = Thread::holdsControl();
}
void takes_control(void*) {
    g_started = true;
    Thread::gainControl();
    g_ran = true;
    Thread::loseControl();
}

TEST_F(ThreadTest, ControlLockExcludesOtherThreadsAndIsNotCounted) {
    Thread::gainControl();
    Thread::gainControl();  // already held: nothing happens
    EXPECT_TRUE(Thread::holdsControl());
    g_started = false;
    g_ran = false;
    ASSERT_GT(Thread::start(Thread::default_attrs, takes_control, nullptr, 0, "wants control"), 0);
    while (!g_started) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(g_ran);
    Thread::loseControl();  // one release undoes both gains
    EXPECT_FALSE(Thread::holdsControl());
    Thread::loseControl();  // not held: nothing happens
    ASSERT_EQ(Thread::join_all(5000), 0);
    EXPECT_TRUE(g_ran);

    // Flag 1 starts the entry holding the control lock; flag 0 without it.
    for (int flag : {1, 0}) {
        g_ran = !flag;
        ASSERT_GT(Thread::start(Thread::default_attrs, records_control, nullptr, flag, "flagged"), 0);
        ASSERT_EQ(Thread::join_all(5000), 0);
        EXPECT_EQ(g_ran, flag == 1);
    }
}

// B holds the semaphore and needs the control lock to give it back; A holds the control lock and waits
// for the semaphore. A's wait must give up the control lock, or neither goes on.
Semaphore* g_sem = nullptr;
std::atomic<bool> g_b_holds{false};
void holder(void*) {
    g_sem->p();
    g_b_holds = true;
    Thread::gainControl();
    g_sem->v();
    Thread::loseControl();
}

TEST_F(ThreadTest, BlockingOnASemaphoreGivesUpTheControlLockMeanwhile) {
    Semaphore sem(1, 0, 0);
    g_sem = &sem;
    g_b_holds = false;
    ASSERT_GT(Thread::start(Thread::default_attrs, holder, nullptr, 0, "holder"), 0);
    while (!g_b_holds) {
        std::this_thread::yield();
    }
    Thread::gainControl();
    sem.p();
    EXPECT_TRUE(Thread::holdsControl());  // taken back after the wait
    sem.v();
    Thread::loseControl();
}

// The same for a Mutex, as the execution daemon's step status lock is held across waits for the control
// lock.
Mutex* g_mutex = nullptr;
void mutex_holder(void*) {
    g_mutex->lock();
    g_b_holds = true;
    Thread::gainControl();
    g_mutex->unlock();
    Thread::loseControl();
}

TEST_F(ThreadTest, BlockingOnAMutexGivesUpTheControlLockMeanwhile) {
    Mutex mutex;
    g_mutex = &mutex;
    g_b_holds = false;
    // The control lock is this thread's before the holder asks for it: the holder cannot give the mutex
    // back unless the wait below lets the control lock go.
    Thread::gainControl();
    ASSERT_GT(Thread::start(Thread::default_attrs, mutex_holder, nullptr, 0, "holder"), 0);
    while (!g_b_holds) {
        std::this_thread::yield();
    }
    {
        MutexLock held(mutex);
        EXPECT_TRUE(Thread::holdsControl());  // taken back after the wait
    }
    Thread::loseControl();
    ASSERT_EQ(Thread::join_all(5000), 0);
}

void ends_holding_control(void*) {
    Thread::gainControl();
}

TEST_F(ThreadTest, AThreadThatEndsHoldingTheControlLockReleasesIt) {
    ASSERT_GT(Thread::start(Thread::default_attrs, ends_holding_control, nullptr, 0, "forgetful"), 0);
    ASSERT_EQ(Thread::join_all(5000), 0);
    Thread::gainControl();  // would block for ever if the ended thread still held it
    Thread::loseControl();
}

}  // namespace
