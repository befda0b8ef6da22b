// IntervalTimer: a periodic action on the timer thread.
//
// A subclass overrides IntervalAction(). update_interval(ms) sets the interval in milliseconds from now on:
// the action runs every ms milliseconds of the clock in use, the next run one interval after the end of
// the last; 0 stops the timer. wakeup() makes a running (interval above 0) timer run its action at once,
// or right after the run in progress; on a stopped timer it does nothing. An action may change its own
// timer's interval; the new one counts from the end of that run.
//
// While the action runs, the timer thread holds the timer's "interval timer synch" lock; post_ready()
// releases it (traced under debug flag 0x20). The action runs holding the global control lock when
// lock_needed() answers true or the timer was built with flag 1; otherwise without it. Either way the
// timer thread gives the control lock up when the action returns.
//
// The destructor stops the timer (update_interval(0)), waits until the action is not running
// (wait_till_inactive()), and releases the synch lock with its trace. A subclass whose action uses the
// subclass's own members calls stop() first in its own destructor, so that no run can start while those
// members are being destroyed. An IntervalTimer must not be destroyed by its own action (do that on
// another thread); that is a fatal error.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/thread/Timer.h"

class IntervalTimer : public SynchronizationEvent {
public:
    explicit IntervalTimer(int flag = 0, const char* name = "IntervalTimer");
    ~IntervalTimer() override;

    // Releases the "interval timer synch" lock (traced).
    void post_ready() override;
    virtual void update_interval(int ms);
    // True when the action must run holding the global control lock.
    virtual int lock_needed() { return 0; }
    // The periodic work. The default does nothing.
    virtual void IntervalAction() {}

    void wakeup();
    // update_interval(0) and wait_till_inactive().
    void stop();
    // Waits until the action is not running (at once when called from the action itself).
    void wait_till_inactive();

    // The interval in milliseconds (0: stopped).
    int interval() const;
    // True while the action runs.
    bool active() const;
    const char* name() const { return name_.c_str(); }

private:
    void tick();
    void rearm_locked(long long delay_us);

    const int flag_;
    std::string name_;
    Semaphore synch_;
    Timer timer_;
    mutable std::mutex m_;
    int interval_ms_ = 0;
    bool active_ = false;
    bool wake_pending_ = false;
};
