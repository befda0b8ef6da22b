// Semaphore: read/write exclusion, release of whichever hold the thread has, writer preference, the
// counting form, and the named-lock traces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/Mutex.h"
#include "kzrapi/thread/Semaphore.h"

namespace {

// Runs f on another thread and answers its result (try_p/try_pr must come from a thread other than the
// holder, whose own shared hold would count).
template <typename F>
bool elsewhere(F f) {
    bool r = false;
    std::thread([&] { r = f(); }).join();
    return r;
}

void wait_for(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(cond());
}

TEST(SemaphoreTest, SharedHoldersExcludeAWriterAndAWriterExcludesEveryone) {
    Semaphore sem(1, 0, 0);
    EXPECT_STREQ(sem.state(), "Unlocked");

    sem.pr();
    EXPECT_TRUE(elsewhere([&] { return sem.try_pr(); }));  // a second reader, on another thread
    EXPECT_STREQ(sem.state(), "Shared Lock");
    EXPECT_EQ(sem.shared_holders(), 2);
    EXPECT_FALSE(elsewhere([&] { return sem.try_p(); }));
    sem.v();  // this thread's hold
    EXPECT_EQ(sem.shared_holders(), 1);
    EXPECT_FALSE(elsewhere([&] { return sem.try_p(); }));
    sem.v();  // the other thread's hold, released on its behalf
    EXPECT_EQ(sem.shared_holders(), 0);

    sem.p();
    EXPECT_STREQ(sem.state(), "Locked Exclusive");
    EXPECT_EQ(sem.value(), 0);
    EXPECT_FALSE(elsewhere([&] { return sem.try_pr(); }));
    EXPECT_FALSE(elsewhere([&] { return sem.try_p(); }));
    sem.v();
    EXPECT_STREQ(sem.state(), "Unlocked");
    EXPECT_EQ(sem.value(), 1);
}

TEST(SemaphoreTest, AWaitingWriterGoesOnWhenTheLastReaderLeavesAndKeepsNewReadersOut) {
    Semaphore sem(1, 0, 0);
    sem.pr();
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        sem.p();
        wrote = true;
        sem.v();
    });
    wait_for([&] { return sem.pending_writers() == 1; });
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(elsewhere([&] { return sem.try_pr(); }));  // a new reader waits behind the writer
    EXPECT_TRUE(sem.try_pr());                              // a nested read by a holder does not
    sem.v();
    EXPECT_FALSE(wrote);
    sem.v();
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_STREQ(sem.state(), "Unlocked");
    EXPECT_EQ(sem.shared_holders(), 0);
}

TEST(SemaphoreTest, ACountingSemaphoreStartsEmptyAndCountsPosts) {
    Semaphore done(0, 0, 0);
    EXPECT_FALSE(done.try_p());
    std::thread poster([&] { done.post_ready(); });
    done.p();  // waits for the post
    poster.join();
    done.v();
    done.v();
    EXPECT_TRUE(done.try_p());
    EXPECT_TRUE(done.try_p());
    EXPECT_FALSE(done.try_p());
}

TEST(SemaphoreTest, NamedLocksTraceEachStepUnderTheLockCategory) {
    const DebugFlags saved = dprintf_enabled();
    const char* fn = "void Foo::bar()";
    const char* lock = "scheduler_registrations";
    Semaphore sem(1, 0, 0);

    dprintf_set_enabled(0);
    {
        LogCapture log(D_LOCKING);
        sem.lock_write(fn, lock);
        sem.release(fn, lock);
        sem.lock_read(fn, lock);
        sem.release(fn, lock);
        EXPECT_EQ(
            log.text(),
            "LOCK: (void Foo::bar()) Attempting to lock scheduler_registrations for write.  Current state is "
            "Unlocked, 0 shared locks\n"
            "void Foo::bar() : Got scheduler_registrations write lock.  state = Locked Exclusive, 0 shared "
            "locks\n"
            "LOCK: (void Foo::bar()) Releasing lock on scheduler_registrations.  state = Locked Exclusive, 0 "
            "shared locks\n"
            "LOCK: (void Foo::bar()) Attempting to lock scheduler_registrations for read.  Current state is "
            "Unlocked, 0 shared locks\n"
            "void Foo::bar() : Got scheduler_registrations read lock.  state = Shared Lock, 1 shared locks\n"
            "LOCK: (void Foo::bar()) Releasing lock on scheduler_registrations.  state = Shared Lock, 1 "
            "shared "
            "locks\n");
    }

    // Without the category the guards trace nothing.
    LogCapture log;
    {
        NamedWriteLock hold(sem, fn, lock);
        EXPECT_STREQ(sem.state(), "Locked Exclusive");
    }
    {
        NamedReadLock hold(sem, fn, lock);
        EXPECT_EQ(sem.shared_holders(), 1);
    }
    EXPECT_EQ(log.text(), "");
    EXPECT_STREQ(sem.state(), "Unlocked");
    dprintf_set_enabled(saved);
}

TEST(SemaphoreTest, ConditionWaitsForASignalUnderItsMutex) {
    Mutex m;
    Condition c;
    bool ready = false;
    std::thread t([&] {
        m.lock();
        ready = true;
        c.signal();
        m.unlock();
    });
    m.lock();
    while (!ready) {
        c.wait(m);
    }
    m.unlock();
    t.join();
    EXPECT_TRUE(ready);
}

}  // namespace
