// Event: post and wait, post_ready, reset, and the -1 that destruction posts to waiters.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kzrapi/thread/Event.h"

namespace {

// Lets a test act only once its threads are inside wait(); a post made earlier would exercise just
// the already-posted path. After ten seconds the assertion fails instead of the test hanging.
void wait_for_waiters(const Event& e, int n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (e.waiting() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_EQ(e.waiting(), n);
}

TEST(EventTest, WaitersGetThePostedValueAndAPostedEventAnswersAtOnce) {
    Event e;
    EXPECT_FALSE(e.posted());
    int got[2] = {0, 0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        // Each thread writes its own element, and the array is read after the joins, so no lock is
        // needed.
        waiters.emplace_back([&, i] { got[i] = e.wait(); });
    }
    wait_for_waiters(e, 2);
    e.post(7);
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[1], 7);
    EXPECT_EQ(e.wait(), 7);

    // post_ready posts 0, but only to an event that is not posted.
    e.post_ready();
    EXPECT_EQ(e.wait(), 7);
    e.reset();
    EXPECT_FALSE(e.posted());
    e.post_ready();
    EXPECT_TRUE(e.posted());
    EXPECT_EQ(e.wait(), 0);
}

TEST(EventTest, AWaiterDoesNotMissAPostFollowedAtOnceByAReset) {
    Event e;
    int got = 99;
    std::thread waiter([&] { got = e.wait(); });
    wait_for_waiters(e, 1);
    e.post(3);
    // The waiter may get to run only after this reset, yet it must return the value of the post it
    // waited for; 99 would show that nothing was stored.
    e.reset();
    waiter.join();
    EXPECT_EQ(got, 3);
}

TEST(EventTest, DestroyingAnUnpostedEventWakesItsWaitersWithMinusOne) {
    // The second round checks that waiters get -1 and not the 5 of the earlier post.
    for (bool reset_before : {false, true}) {
        SCOPED_TRACE(reset_before ? "posted and reset" : "never posted");
        Event* e = new Event;
        if (reset_before) {
            e->post(5);
            e->reset();
        }
        int got[2] = {0, 0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i) {
            waiters.emplace_back([&, i] { got[i] = e->wait(); });
        }
        // A thread that called wait() after the delete would use a destroyed event.
        wait_for_waiters(*e, 2);
        delete e;  // returns only once both waiters have left wait()
        for (auto& t : waiters) {
            t.join();
        }
        EXPECT_EQ(got[0], -1);
        EXPECT_EQ(got[1], -1);
    }
}

}  // namespace
