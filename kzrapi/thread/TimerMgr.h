// TimerMgr: the process's one timer thread ("TimerMgr"), which drives every Timer and IntervalTimer.
//
// Time is the clock in use (kz_clock(), kzrapi/base/Clock.h). Code asks the timer manager (or kz_clock)
// for the time. The thread sleeps until the earliest expiry in real time; after a test has moved a
// TestClock it calls wake() (the thread re-reads the clock) or settle(), which also waits until the thread
// has handled everything due at the clock's present time: each expired Timer's post or action, and each
// due IntervalTimer action, one at a time on the timer thread.
//
// The thread starts with the first use of the manager and runs for the life of the process.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

class Timer;

class TimerMgr {
public:
    static TimerMgr& instance();

    // The time of the clock in use, in microseconds and in seconds since the epoch.
    long long now_us() const;
    long long now() const { return now_us() / 1000000; }

    // Makes the timer thread (and Timer::delay waits) re-read the clock.
    void wake();
    // wake(), then waits until the timer thread has handled every timer due at the present time of the
    // clock. Returns at once on the timer thread.
    void settle();

    // True on the timer thread.
    bool on_timer_thread() const;

    TimerMgr(const TimerMgr&) = delete;
    TimerMgr& operator=(const TimerMgr&) = delete;

private:
    friend class Timer;
    TimerMgr();
    void run();
    // Waits until the clock reaches target_us (the caller gives up the control lock first).
    void wait_until(long long target_us);

    std::mutex m_;
    std::condition_variable work_cv_;  // wakes the timer thread
    std::condition_variable done_cv_;  // a timer finished running, a pass ended, or the clock was re-read
    std::multimap<long long, Timer*> queue_;
    unsigned long long requested_ = 0;  // settle/wake requests
    unsigned long long completed_ = 0;  // the request a finished pass started after
    Timer* current_ = nullptr;          // the timer whose post or action runs now
};
