// Timer: a one-shot timer on the process's timer thread (TimerMgr).
//
// enable(ms, event) arms the timer: when ms milliseconds of the clock in use (kz_clock()) have passed, the
// timer thread posts the event (post_ready(): an Event is posted with 0). enable(ms, action) runs the
// action on the timer thread instead; an action must be short and must not wait for another timer.
// Enabling an armed timer arms it again from now with the new delay and target.
//
// States (the answers of state(), suspend() and resume()): 0 idle (never armed, or cancelled), 1 armed,
// 2 expired, 3 suspended.
//   enable:  1 when armed; 0 when ms is 0 (nothing armed); -1 when ms is negative or the target is null.
//   cancel:  disarms an armed or suspended timer (its target is not posted); answers the new state.
//   suspend: an armed timer stops counting and keeps its remaining time: answers 3; otherwise nothing
//            changes and the state is answered.
//   resume:  a suspended timer counts again from now with its remaining time: answers 1; otherwise the
//            state is answered.
//   adjust:  moves the expiry of an armed or suspended timer by ms milliseconds (a negative value brings it
//            nearer; one in the past expires at once); answers the state.
// remaining_ms() is the time left of an armed or suspended timer (0 otherwise); elapsed_ms() the time it
// has counted since it was last enabled, suspended periods left out.
//
// The destructor cancels the timer and waits until a running action has finished (unless it runs inside
// that action). Timer::delay(ms) waits ms milliseconds of the clock in use.
#pragma once

#include <functional>
#include <map>
#include <string>

class SynchronizationEvent;

class Timer {
public:
    enum State { IDLE = 0, ARMED = 1, EXPIRED = 2, SUSPENDED = 3 };

    explicit Timer(const char* name = "Timer");
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    int enable(int ms, SynchronizationEvent* event);
    int enable(int ms, std::function<void()> action);
    int cancel();
    int suspend();
    int resume();
    int adjust(long long ms);

    int state() const;
    long long remaining_ms() const;
    long long elapsed_ms() const;
    const char* name() const { return name_.c_str(); }

    // Waits until the action (or the post of the event) is not running. Returns at once on the timer
    // thread inside this timer's own action.
    void wait_till_inactive();

    // Waits ms milliseconds of the clock in use, without the control lock. With a TestClock the wait ends
    // when the test has moved the clock far enough and woken the timer manager (TimerMgr::wake or settle).
    static void delay(int ms);
    // The same; answers 0.
    static int selectDelay(int ms);

private:
    friend class TimerMgr;
    friend class IntervalTimer;

    // Arms for delay_us microseconds (0 expires at once). Caller holds the manager's lock.
    void arm_locked(long long delay_us);
    void unqueue_locked();
    int arm(long long delay_us, SynchronizationEvent* event, std::function<void()> action);

    std::string name_;
    // Guarded by the manager's lock.
    int state_ = IDLE;
    long long deadline_us_ = 0;     // when armed
    long long remaining_us_ = 0;    // when suspended
    long long counted_us_ = 0;      // counted before the current armed period
    long long armed_since_us_ = 0;  // start of the current armed period
    SynchronizationEvent* event_ = nullptr;
    std::function<void()> action_;
    bool queued_ = false;
    std::multimap<long long, Timer*>::iterator pos_;
    bool running_ = false;
};
