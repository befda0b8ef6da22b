// The process's source of time. Code asks kz_clock() (or kz_now(), kz_time()) for the time instead of
// calling time() or gettimeofday(), so a unit test can install a TestClock and advance it by hand.
#pragma once

#include <atomic>
#include <ctime>

#include "kzrapi/base/kzstring.h"

class Clock {
public:
    virtual ~Clock();
    // Microseconds since the epoch.
    virtual long long now_us() const = 0;
    // Whole seconds since the epoch.
    time_t now() const { return static_cast<time_t>(now_us() / 1000000); }
};

// The wall clock of the machine.
class SystemClock : public Clock {
public:
    long long now_us() const override;
};

// A clock that stands still until the test moves it. Safe to read from any thread while a test moves it.
class TestClock : public Clock {
public:
    explicit TestClock(long long start_us = 1000000000LL * 1000000LL) : us_(start_us) {}
    long long now_us() const override { return us_.load(std::memory_order_acquire); }
    void advance_us(long long delta) { us_.fetch_add(delta, std::memory_order_acq_rel); }
    void set_us(long long us) { us_.store(us, std::memory_order_release); }
    void advance(long long seconds) { advance_us(seconds * 1000000LL); }

private:
    std::atomic<long long> us_;
};

// The clock in use: the system clock unless a test installed another.
Clock& kz_clock();
// Installs a clock (not owned; it must outlive its use). nullptr restores the system clock.
void kz_set_clock(Clock* clock);

// Seconds since the epoch from the clock in use.
time_t kz_time();
inline time_t kz_now() {
    return kz_time();
}
// Microseconds since the epoch from the clock in use.
long long kz_now_us();

// A time in seconds since the epoch as local date and time text ("Mon Dec 28 10:15:02 2026"); "UNKNOWN" for
// 0, the value of a time that was never set (dispatch times, start times in the log lines).
string NLS_Time_r(long long seconds);
