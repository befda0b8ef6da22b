#include "kzrapi/thread/IntervalTimer.h"

#include <cstdlib>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/thread/TimerMgr.h"

namespace {
constexpr const char* kSynchLock = "interval timer synch";
}

IntervalTimer::IntervalTimer(int flag, const char* name)
    : flag_(flag), name_(name ? name : "IntervalTimer"), synch_(1, 0, 0), timer_(name_.c_str()) {}

IntervalTimer::~IntervalTimer() {
    if (TimerMgr::instance().on_timer_thread() && active()) {
        dprintfx(D_ALWAYS, "%s: interval timer %s destroyed by its own action.\n",
                 "virtual IntervalTimer::~IntervalTimer()", name());
        std::abort();
    }
    stop();
    // No run can start now; take the synch lock from whoever left it and release it for good.
    synch_.p();
    synch_.release("virtual IntervalTimer::~IntervalTimer()", kSynchLock);
    timer_.cancel();
}

// The synch lock is taken by tick() and released here, possibly from the action: beyond the analysis.
void IntervalTimer::post_ready() KZ_NO_THREAD_SAFETY_ANALYSIS {
    synch_.release("virtual void IntervalTimer::post_ready()", kSynchLock);
}

void IntervalTimer::rearm_locked(long long delay_us) {
    timer_.arm(delay_us, nullptr, [this] { tick(); });
}

void IntervalTimer::update_interval(int ms) {
    std::lock_guard<std::mutex> lk(m_);
    interval_ms_ = ms > 0 ? ms : 0;
    if (active_) {
        // The run in progress re-arms with the new interval when it ends.
        return;
    }
    if (interval_ms_ > 0) {
        rearm_locked(interval_ms_ * 1000LL);
    } else {
        timer_.cancel();
    }
}

void IntervalTimer::wakeup() {
    std::lock_guard<std::mutex> lk(m_);
    if (interval_ms_ <= 0) {
        return;
    }
    if (active_) {
        wake_pending_ = true;
    } else {
        rearm_locked(0);
    }
}

void IntervalTimer::stop() {
    update_interval(0);
    wait_till_inactive();
}

void IntervalTimer::wait_till_inactive() {
    timer_.wait_till_inactive();
}

int IntervalTimer::interval() const {
    std::lock_guard<std::mutex> lk(m_);
    return interval_ms_;
}

bool IntervalTimer::active() const {
    std::lock_guard<std::mutex> lk(m_);
    return active_;
}

// Takes the synch lock that post_ready releases, possibly from the action: beyond the analysis.
void IntervalTimer::tick() KZ_NO_THREAD_SAFETY_ANALYSIS {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (interval_ms_ <= 0) {
            return;  // stopped after this run fell due
        }
        active_ = true;
        wake_pending_ = false;
    }
    synch_.p();
    dprintfx(D_THREAD, "IntervalTimer %s: running its action, interval %d ms.\n", name(), interval());
    if (flag_ == 1 || lock_needed()) {
        Thread::gainControl();
    }
    IntervalAction();
    Thread::loseControl();
    post_ready();
    std::lock_guard<std::mutex> lk(m_);
    active_ = false;
    if (interval_ms_ > 0) {
        rearm_locked(wake_pending_ ? 0 : interval_ms_ * 1000LL);
    }
    wake_pending_ = false;
}
