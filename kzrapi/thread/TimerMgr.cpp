/*
 * Runs one detached thread that handles expired timers in deadline order, with m_ released during
 * each post or action. A pass takes its ticket from requested_, works off what is due at one clock
 * reading and publishes the ticket in completed_. wake() and settle() raise requested_ so that a
 * new pass reads the clock again, and settle() also waits until its ticket is completed.
 */
#include "kzrapi/thread/TimerMgr.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kzrapi/base/Clock.h"
#include "kzrapi/thread/SynchronizationEvent.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/thread/Timer.h"

namespace {
// The longest the thread sleeps without looking at the clock again (the wall clock may be set).
constexpr long long kMaxSleepUs = 1000000;

pthread_t g_timer_thread;
bool g_timer_thread_known = false;
}  // namespace

TimerMgr& TimerMgr::instance() {
    // Never destroyed: the timer thread runs until the process ends.
    static TimerMgr* mgr = new TimerMgr;
    return *mgr;
}

TimerMgr::TimerMgr() {
    std::thread t([this] { run(); });
    g_timer_thread = t.native_handle();
    g_timer_thread_known = true;
    t.detach();
}

long long TimerMgr::now_us() const {
    return kz_clock().now_us();
}

bool TimerMgr::on_timer_thread() const {
    return g_timer_thread_known && pthread_equal(pthread_self(), g_timer_thread);
}

void TimerMgr::wake() {
    std::lock_guard<std::mutex> lk(m_);
    ++requested_;
    work_cv_.notify_all();
    done_cv_.notify_all();
}

void TimerMgr::settle() {
    // The timer thread would wait here for a pass that only it can finish.
    if (on_timer_thread()) {
        return;
    }
    Thread::ControlGap gap;
    std::unique_lock<std::mutex> lk(m_);
    // A pass already under way read the clock earlier and publishes a lower ticket: if it runs as
    // 5, this call gets 6 and waits for the pass after it.
    const unsigned long long ticket = ++requested_;
    work_cv_.notify_all();
    done_cv_.notify_all();
    done_cv_.wait(lk, [this, ticket] { return completed_ >= ticket; });
    lk.unlock();
}

void TimerMgr::wait_until(long long target_us) {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        const long long left = target_us - now_us();
        if (left <= 0) {
            return;
        }
        done_cv_.wait_for(lk, std::chrono::microseconds(std::min(left, kMaxSleepUs)));
    }
}

void TimerMgr::run() {
    Thread::adopt("TimerMgr");
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        const unsigned long long ticket = requested_;
        const long long now = now_us();
        // Handle what is due now; what falls due meanwhile waits for the next pass.
        while (!queue_.empty() && queue_.begin()->first <= now) {
            Timer* t = queue_.begin()->second;
            t->unqueue_locked();
            // Counts the armed span up to the deadline, not up to now: armed at 1000 and due at
            // 4000 adds 3000 even if handled at 4500.
            t->counted_us_ += std::max(0LL, t->deadline_us_ - t->armed_since_us_);
            t->state_ = Timer::EXPIRED;
            t->running_ = true;
            current_ = t;
            SynchronizationEvent* event = t->event_;
            // Copied under m_, so the function object outlives a timer that its own action
            // deletes.
            std::function<void()> action = event ? nullptr : t->action_;
            lk.unlock();
            dprintfx(D_THREAD, "Timer %s has expired.\n", t->name());
            if (event) {
                event->post_ready();
            } else if (action) {
                action();
            }
            lk.lock();
            // A timer deleted by its own action has cleared current_.
            if (current_ == t) {
                t->running_ = false;
            }
            current_ = nullptr;
            done_cv_.notify_all();
        }
        completed_ = ticket;
        done_cv_.notify_all();
        // A request made during the pass notified work_cv_ while this thread was not waiting on
        // it; sleeping now could delay it by up to kMaxSleepUs.
        if (requested_ != ticket) {
            continue;
        }
        long long sleep_us = kMaxSleepUs;
        if (!queue_.empty()) {
            sleep_us = std::clamp(queue_.begin()->first - now_us(), 0LL, kMaxSleepUs);
        }
        if (sleep_us > 0) {
            work_cv_.wait_for(lk, std::chrono::microseconds(sleep_us));
        }
    }
}
