// Timer and IntervalTimer on a test clock: the timer thread is driven by moving the clock and settling the
// timer manager, never by sleeping through real intervals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kzrapi/base/Clock.h"
#include "kzrapi/thread/Event.h"
#include "kzrapi/thread/IntervalTimer.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/thread/Timer.h"
#include "kzrapi/thread/TimerMgr.h"

namespace {

// GoogleTest builds a new fixture per test, so each test starts with its own clock. A test's local
// timers are destroyed before TearDown runs, which means they still stop under the test clock.
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { kz_set_clock(&clock_); }
    // The installed pointer refers to a member of this fixture, so it has to be withdrawn before
    // the fixture is destroyed.
    void TearDown() override { kz_set_clock(nullptr); }

    // Moves the test clock and lets the timer thread handle what fell due.
    void advance_ms(long long ms) {
        // The clock counts in microseconds, so advance_ms(999) moves it by 999000. The settle that
        // follows lets callers check run counts at once, and advance_ms(0) handles pending work
        // without any time passing.
        clock_.advance_us(ms * 1000);
        TimerMgr::instance().settle();
    }

    TestClock clock_;
};

class CountingTimer : public IntervalTimer {
public:
    explicit CountingTimer(int flag = 0, bool needs_lock = false)
        : IntervalTimer(flag, "CountingTimer"), needs_lock_(needs_lock) {}
    // The timer has to be stopped here, while on_run and this class's IntervalAction still exist;
    // in the base destructor both would already be gone.
    ~CountingTimer() override { stop(); }
    int lock_needed() override { return needs_lock_; }
    void IntervalAction() override {
        had_control = Thread::holdsControl();
        if (on_run) {
            on_run();
        }
        // Counting comes after the hook, so on_run sees 0 during the first run. A test that reads
        // a count of 1 also knows that had_control was stored before it.
        runs++;
    }

    std::atomic<int> runs{0};
    std::atomic<bool> had_control{false};
    std::function<void()> on_run;

private:
    bool needs_lock_;
};

TEST_F(TimerTest, IntervalTimerRunsOncePerIntervalAndStopsAtZero) {
    CountingTimer t;
    t.update_interval(1000);
    advance_ms(999);
    EXPECT_EQ(t.runs, 0);
    advance_ms(1);
    EXPECT_EQ(t.runs, 1);
    advance_ms(1000);
    EXPECT_EQ(t.runs, 2);
    advance_ms(500);
    EXPECT_EQ(t.runs, 2);

    t.update_interval(0);
    EXPECT_EQ(t.interval(), 0);
    advance_ms(5000);
    EXPECT_EQ(t.runs, 2);
    t.wakeup();  // a stopped timer is not woken
    advance_ms(0);
    EXPECT_EQ(t.runs, 2);

    // Restarted, the interval counts from now; wakeup runs the action at once and the next run follows
    // one interval after it.
    t.update_interval(3000);
    // Say the restart is at time 0. The wakeup at 1000 gives run 3 and moves the next run to 4000,
    // so nothing happens at 3000, where the old schedule would have fired, and run 4 comes at
    // 4000.
    advance_ms(1000);
    t.wakeup();
    advance_ms(0);
    EXPECT_EQ(t.runs, 3);
    advance_ms(2000);
    EXPECT_EQ(t.runs, 3);
    advance_ms(1000);
    EXPECT_EQ(t.runs, 4);
}

TEST_F(TimerTest, AnActionMayChangeItsOwnInterval) {
    CountingTimer t;
    t.on_run = [&t] {
        // Changes the interval in the first run alone, because runs is still 0 at that point.
        if (t.runs == 0) {
            t.update_interval(2000);
        }
    };
    t.update_interval(1000);
    advance_ms(1000);
    EXPECT_EQ(t.runs, 1);
    EXPECT_EQ(t.interval(), 2000);
    // The clock now stands at 2000, where the old interval would have fired again. The new one
    // counts from the run at 1000, so the second run is due at 3000.
    advance_ms(1000);
    EXPECT_EQ(t.runs, 1);
    advance_ms(1000);
    EXPECT_EQ(t.runs, 2);
}

TEST_F(TimerTest, TheActionHoldsTheControlLockOnlyWhenItAsksForIt) {
    struct Case {
        int flag;
        bool needs_lock;
        bool expect;
    };
    // Either a flag of 1 or a true lock_needed() is enough to get the lock. The trace numbers of
    // the three cases are 0, 10 and 1.
    for (const Case& c : {Case{0, false, false}, Case{1, false, true}, Case{0, true, true}}) {
        SCOPED_TRACE(c.flag * 10 + c.needs_lock);
        CountingTimer t(c.flag, c.needs_lock);
        t.update_interval(10);
        advance_ms(10);
        ASSERT_EQ(t.runs, 1);
        EXPECT_EQ(t.had_control, c.expect);
    }
    // The timer thread gave the control lock back after the actions.
    Thread::gainControl();
    Thread::loseControl();
}

TEST_F(TimerTest, DestructionWaitsForARunningAction) {
    Event release;
    std::atomic<bool> in_action{false};
    std::atomic<bool> action_done{false};
    std::atomic<bool> destroyed{false};
    auto* t = new CountingTimer;
    t->on_run = [&] {
        in_action = true;
        release.wait();
        action_done = true;
    };
    t->update_interval(1000);
    // advance_ms is avoided here because it settles the manager, and this action cannot finish
    // until release is posted. Moving the clock and waking the manager starts the action without
    // waiting for it.
    clock_.advance_us(1000 * 1000);
    TimerMgr::instance().wake();
    // The deadline runs on real time, so an action that does not start fails the test instead of
    // hanging it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!in_action && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(in_action);
    EXPECT_TRUE(t->active());

    // The delete blocks until the action ends, so it needs its own thread; this one must stay free
    // to post release.
    std::thread destroyer([&] {
        delete t;
        destroyed = true;
        EXPECT_TRUE(action_done);  // the action had finished before the destructor returned
    });
    // Gives the destroyer real time to reach the delete. If that thread starts late, the check
    // below still holds, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(destroyed);
    release.post(0);
    destroyer.join();
    EXPECT_TRUE(destroyed);
    advance_ms(5000);  // nothing is left to fire
}

TEST_F(TimerTest, OneShotTimerPostsItsEventOnceAtExpiry) {
    // The event is declared before the timer, so it outlives the timer that points to it.
    Event e;
    Timer t("one shot");
    EXPECT_EQ(t.enable(0, &e), 0);
    EXPECT_EQ(t.enable(-5, &e), -1);
    // The cast selects the event overload, since enable also accepts a callable. None of these
    // three refused calls arms the timer, which is why it is still IDLE.
    EXPECT_EQ(t.enable(10, static_cast<SynchronizationEvent*>(nullptr)), -1);
    EXPECT_EQ(t.state(), Timer::IDLE);

    EXPECT_EQ(t.enable(1500, &e), Timer::ARMED);
    advance_ms(1499);
    EXPECT_FALSE(e.posted());
    EXPECT_EQ(t.remaining_ms(), 1);
    advance_ms(1);
    EXPECT_TRUE(e.posted());
    EXPECT_EQ(e.wait(), 0);
    EXPECT_EQ(t.state(), Timer::EXPIRED);
    EXPECT_EQ(t.elapsed_ms(), 1500);

    // A cancelled timer posts nothing.
    e.reset();
    // The reset above clears the first expiry's post; otherwise the last check would see that one.
    EXPECT_EQ(t.enable(1000, &e), Timer::ARMED);
    EXPECT_EQ(t.cancel(), Timer::IDLE);
    advance_ms(2000);
    EXPECT_FALSE(e.posted());
}

TEST_F(TimerTest, SuspendedTimeDoesNotCountAndAdjustMovesTheExpiry) {
    Event e;
    Timer t("wall clock");
    ASSERT_EQ(t.enable(1000, &e), Timer::ARMED);
    advance_ms(400);
    EXPECT_EQ(t.suspend(), Timer::SUSPENDED);
    EXPECT_EQ(t.suspend(), Timer::SUSPENDED);  // suspending again changes nothing
    advance_ms(5000);
    EXPECT_FALSE(e.posted());
    // 1000 less the 400 that ran leaves 600, and the 5000 spent suspended changes neither figure.
    EXPECT_EQ(t.remaining_ms(), 600);
    EXPECT_EQ(t.elapsed_ms(), 400);
    EXPECT_EQ(t.adjust(500), Timer::SUSPENDED);
    EXPECT_EQ(t.resume(), Timer::ARMED);
    EXPECT_EQ(t.resume(), Timer::ARMED);  // not suspended: answers the state
    // The adjustment made while suspended is kept: 600 + 500 = 1100.
    EXPECT_EQ(t.remaining_ms(), 1100);
    advance_ms(1099);
    EXPECT_FALSE(e.posted());
    // 1099 of the 1100 have passed, so 1 is left and taking off 99 puts the expiry in the past.
    EXPECT_EQ(t.adjust(-99), Timer::ARMED);  // now due: expires at once
    advance_ms(0);
    EXPECT_TRUE(e.posted());
    EXPECT_EQ(t.elapsed_ms(), 400 + 1099);  // it counted until it expired
    EXPECT_EQ(t.suspend(), Timer::EXPIRED);
}

TEST_F(TimerTest, ATimerActionRunsOnTheTimerThread) {
    Timer t("callback");
    std::atomic<int> runs{0};
    std::atomic<bool> on_timer_thread{false};
    ASSERT_EQ(t.enable(100,
                       [&] {
                           on_timer_thread = TimerMgr::instance().on_timer_thread();
                           runs++;
                       }),
              Timer::ARMED);
    advance_ms(100);
    // A second full period shows that the callback is not repeated.
    advance_ms(100);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(on_timer_thread);
}

TEST(TimerDelayTest, DelayWaitsOnTheSystemClock) {
    auto start = std::chrono::steady_clock::now();
    Timer::delay(20);
    // Allows one millisecond less than the requested delay, as slack for rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
}

}  // namespace
