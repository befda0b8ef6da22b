/*
 * Implements the timer's side of the work it shares with TimerMgr: each armed timer is an entry in
 * the manager's queue, keyed by its deadline in microseconds. enable() goes through arm() to
 * arm_locked(), which resume() and adjust() reuse to queue the timer again. State and times change
 * under the manager's lock, while waits for a running action sleep on the manager's condition
 * variable with the control lock released.
 */
#include "kzrapi/thread/Timer.h"

#include <algorithm>

#include "kzrapi/thread/SynchronizationEvent.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/thread/TimerMgr.h"

Timer::Timer(const char* name) : name_(name ? name : "Timer") {}

Timer::~Timer() {
    TimerMgr& mgr = TimerMgr::instance();
    {
        std::lock_guard<std::mutex> lk(mgr.m_);
        // Leaving the queue comes first, so the timer cannot come due again while the destructor
        // waits below for a running action.
        unqueue_locked();
        state_ = IDLE;
        if (running_ && mgr.current_ == this && mgr.on_timer_thread()) {
            // Deleted by its own action: the timer thread must not touch it afterwards.
            mgr.current_ = nullptr;
            running_ = false;
        }
    }
    wait_till_inactive();
}

// pos_ is valid only while queued_ is true. The caller holds the manager's lock.
void Timer::unqueue_locked() {
    if (queued_) {
        TimerMgr::instance().queue_.erase(pos_);
        queued_ = false;
    }
}

void Timer::arm_locked(long long delay_us) {
    TimerMgr& mgr = TimerMgr::instance();
    unqueue_locked();
    const long long now = mgr.now_us();
    armed_since_us_ = now;
    deadline_us_ = now + std::max(0LL, delay_us);
    state_ = ARMED;
    pos_ = mgr.queue_.emplace(deadline_us_, this);
    queued_ = true;
    // The new deadline may be earlier than the one being waited for.
    mgr.work_cv_.notify_all();
}

int Timer::arm(long long delay_us, SynchronizationEvent* event, std::function<void()> action) {
    TimerMgr& mgr = TimerMgr::instance();
    std::lock_guard<std::mutex> lk(mgr.m_);
    event_ = event;
    action_ = std::move(action);
    // Reset here and not in arm_locked(), because resume() must keep the time counted before the
    // suspension.
    counted_us_ = 0;
    arm_locked(delay_us);
    return state_;
}

int Timer::enable(int ms, SynchronizationEvent* event) {
    if (ms < 0 || event == nullptr) {
        return -1;
    }
    if (ms == 0) {
        return 0;
    }
    // The LL factor widens the product; in plain int it would overflow above 2,147,483 ms, about
    // 35 minutes.
    return arm(ms * 1000LL, event, nullptr);
}

int Timer::enable(int ms, std::function<void()> action) {
    if (ms < 0 || !action) {
        return -1;
    }
    if (ms == 0) {
        return 0;
    }
    return arm(ms * 1000LL, nullptr, std::move(action));
}

// An expired timer stays EXPIRED, and a running action is not waited for; wait_till_inactive()
// does that.
int Timer::cancel() {
    TimerMgr& mgr = TimerMgr::instance();
    std::lock_guard<std::mutex> lk(mgr.m_);
    if (state_ == ARMED || state_ == SUSPENDED) {
        unqueue_locked();
        state_ = IDLE;
    }
    return state_;
}

int Timer::suspend() {
    TimerMgr& mgr = TimerMgr::instance();
    std::lock_guard<std::mutex> lk(mgr.m_);
    if (state_ != ARMED) {
        return state_;
    }
    const long long now = mgr.now_us();
    unqueue_locked();
    // Armed for 5000 ms and suspended after 2000, the timer keeps 2000 counted and 3000 remaining.
    // One second after resume() it shows 3000 elapsed and 2000 left.
    counted_us_ += now - armed_since_us_;
    remaining_us_ = std::max(0LL, deadline_us_ - now);
    state_ = SUSPENDED;
    return state_;
}

int Timer::resume() {
    TimerMgr& mgr = TimerMgr::instance();
    std::lock_guard<std::mutex> lk(mgr.m_);
    if (state_ != SUSPENDED) {
        return state_;
    }
    arm_locked(remaining_us_);
    return state_;
}

int Timer::adjust(long long ms) {
    TimerMgr& mgr = TimerMgr::instance();
    std::lock_guard<std::mutex> lk(mgr.m_);
    if (state_ == SUSPENDED) {
        remaining_us_ = std::max(0LL, remaining_us_ + ms * 1000);
    } else if (state_ == ARMED) {
        const long long deadline = deadline_us_ + ms * 1000;
        const long long since = armed_since_us_;
        arm_locked(deadline - mgr.now_us());
        // arm_locked() restarts the armed period, so its old start is put back to keep
        // elapsed_ms() right. Armed at 0 for 5000 ms and adjusted by 1000 at 2000, the timer is
        // queued for another 4000 and still counts from 0.
        armed_since_us_ = since;
    }
    return state_;
}

int Timer::state() const {
    std::lock_guard<std::mutex> lk(TimerMgr::instance().m_);
    return state_;
}

long long Timer::remaining_ms() const {
    TimerMgr& mgr = TimerMgr::instance();
    std::lock_guard<std::mutex> lk(mgr.m_);
    if (state_ == SUSPENDED) {
        return remaining_us_ / 1000;
    }
    if (state_ == ARMED) {
        // A deadline already passed but not yet handled gives 0, not a negative time.
        return std::max(0LL, deadline_us_ - mgr.now_us()) / 1000;
    }
    return 0;
}

long long Timer::elapsed_ms() const {
    TimerMgr& mgr = TimerMgr::instance();
    std::lock_guard<std::mutex> lk(mgr.m_);
    long long us = counted_us_;
    if (state_ == ARMED) {
        us += std::max(0LL, mgr.now_us() - armed_since_us_);
    }
    return us / 1000;
}

void Timer::wait_till_inactive() {
    TimerMgr& mgr = TimerMgr::instance();
    if (mgr.on_timer_thread()) {
        // Only this thread runs actions: when it is here, no other action of this timer is running.
        return;
    }
    // The running action may need the control lock to finish, so holding it here could block both
    // threads.
    Thread::ControlGap gap;
    std::unique_lock<std::mutex> lk(mgr.m_);
    mgr.done_cv_.wait(lk, [this] { return !running_; });
    lk.unlock();
}

void Timer::delay(int ms) {
    if (ms <= 0) {
        return;
    }
    TimerMgr& mgr = TimerMgr::instance();
    Thread::ControlGap gap;
    mgr.wait_until(mgr.now_us() + ms * 1000LL);
}

int Timer::selectDelay(int ms) {
    delay(ms);
    return 0;
}
