// WorkerPool: jobs that block do not hold up the others (more workers are started), a worker's log name
// is its job's label, a job never inherits the control lock another took, and extra workers end when idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/thread/WorkerPool.h"

namespace {

bool eventually(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A gate the blocking jobs wait at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(m);
        open = true;
        cv.notify_all();
    }
};

TEST(WorkerPoolTest, JobsThatBlockDoNotHoldUpALaterJobAndTheExtraWorkersEndWhenIdle) {
    // Leaked on purpose: a pool lives as long as its process.
    auto* pool = new WorkerPool("test pool", 2, 1);
    Gate gate;
    std::atomic<int> blocked{0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool->submit(
            [&] {
                ++blocked;
                gate.wait();
            },
            "blocked job"));
    }
    ASSERT_TRUE(eventually([&] { return blocked.load() == 5; })) << blocked.load() << " jobs run";
    std::atomic<bool> later{false};
    ASSERT_TRUE(pool->submit([&] { later = true; }, "later job"));
    EXPECT_TRUE(eventually([&] { return later.load(); })) << "a job waited behind blocked ones";
    EXPECT_GE(pool->workers(), 6);
    gate.release();
    // The two kept workers stay; the others end after a second without work.
    EXPECT_TRUE(eventually([&] { return pool->workers() == 2; })) << pool->workers() << " workers";
    EXPECT_EQ(pool->waiting(), 0);
}

TEST(WorkerPoolTest, AJobRunsUnderItsLabelAndWithoutTheControlLockAnEarlierJobTook) {
    auto* pool = new WorkerPool("test pool", 1, 1);
    std::mutex m;
    std::string names[2];
    bool held[2] = {true, true};
    std::atomic<int> done{0};
    ASSERT_TRUE(pool->submit(
        [&] {
            std::lock_guard<std::mutex> lk(m);
            names[0] = dprintf_thread_name();
            held[0] = Thread::holdsControl();
            Thread::gainControl();
            ++done;
        },
        "first job"));
    ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
    ASSERT_TRUE(pool->submit(
        [&] {
            std::lock_guard<std::mutex> lk(m);
            names[1] = dprintf_thread_name();
            held[1] = Thread::holdsControl();
            ++done;
        },
        "second job"));
    ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(names[0], "first job");
    EXPECT_EQ(names[1], "second job");
    EXPECT_FALSE(held[0]);
    EXPECT_FALSE(held[1]);
    // The control lock is free again: this thread takes it.
    Thread::gainControl();
    EXPECT_TRUE(Thread::holdsControl());
    Thread::loseControl();
}

}  // namespace
