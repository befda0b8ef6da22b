// The execution daemon's interval timers and the rule that sets their intervals.
//
//   ContextTimer       every POLLING_FREQUENCY seconds: the orphan check, then one poll
//   (Startd::updateContext) AcctTimer          the accounting interval: the steps' accounting totals
//   LimitTimer         the limit interval: the steps' limit checks
//   JobAcctLimitTimer  both at once when they fall together (the merge rule below)
//   TerminatedJobTimer every hour: the terminated directory, then the steps' status again
//   StatusTimer        every second: the status reports due up the tree
//
// The rule (computeTimerIntervals). From the configuration's POLLING_FREQUENCY, POLLS_PER_UPDATE,
// JOB_ACCT_Q_POLICY and JOB_LIMIT_POLICY (0: not set) and whether job accounting is on:
//   polling = POLLING_FREQUENCY x 1000 ms, 5000 when not set;
//   polls per update = POLLS_PER_UPDATE, or the value in force when not set (24 at start-up);
//   accounting = JOB_ACCT_Q_POLICY x 1000, 300000 when not set; limit = JOB_LIMIT_POLICY x 1000, polling x
//   polls per update when not set;
//   m = the smaller of accounting and limit. With accounting on and accounting = m, the two are merged:
//   JobAcctLimitTimer runs at m and the other two are stopped. Otherwise JobAcctLimitTimer is stopped,
//   AcctTimer runs at the accounting interval when accounting is on (stopped otherwise) and LimitTimer at m.
// Every line of the rule is logged ("Set POLLING_FREQENCY to 5" ...); an unset value logs that the default is
// used. Intervals too large for an int are cut to the largest int.
//
// Only the ContextTimer runs its action holding the framework's control lock (flag 1).
#pragma once

#include <functional>

#include "kzrapi/thread/IntervalTimer.h"

// A timer that runs an action given to it; each of the daemon's timers is one of these.
class StartdIntervalTimer : public IntervalTimer {
public:
    StartdIntervalTimer(int flag, const char* name, std::function<void()> action)
        : IntervalTimer(flag, name), action_(std::move(action)) {}
    ~StartdIntervalTimer() override { stop(); }
    void IntervalAction() override {
        if (action_) {
            action_();
        }
    }

private:
    std::function<void()> action_;
};

class ContextTimer : public StartdIntervalTimer {
public:
    explicit ContextTimer(std::function<void()> poll)
        : StartdIntervalTimer(1, "ContextTimer", std::move(poll)) {}
};
class AcctTimer : public StartdIntervalTimer {
public:
    explicit AcctTimer(std::function<void()> a) : StartdIntervalTimer(0, "AcctTimer", std::move(a)) {}
};
class StatusTimer : public StartdIntervalTimer {
public:
    explicit StatusTimer(std::function<void()> a) : StartdIntervalTimer(0, "StatusTimer", std::move(a)) {}
};
class LimitTimer : public StartdIntervalTimer {
public:
    explicit LimitTimer(std::function<void()> a) : StartdIntervalTimer(0, "LimitTimer", std::move(a)) {}
};
class JobAcctLimitTimer : public StartdIntervalTimer {
public:
    explicit JobAcctLimitTimer(std::function<void()> a)
        : StartdIntervalTimer(0, "JobAcctLimitTimer", std::move(a)) {}
};
class TerminatedJobTimer : public StartdIntervalTimer {
public:
    explicit TerminatedJobTimer(std::function<void()> a)
        : StartdIntervalTimer(0, "TerminatedJobTimer", std::move(a)) {}
};

// The configured values the rule reads (0: not set).
struct TimerSettings {
    int polling_frequency = 0;
    int polls_per_update = 0;
    int job_acct_q_policy = 0;
    int job_limit_policy = 0;
    bool accounting = false;
};

// The intervals in milliseconds (0: stopped) and the polls per update the rule gives.
struct TimerIntervals {
    int context_ms = 0;
    int polls_per_update = 0;
    int acct_ms = 0;
    int limit_ms = 0;
    int acct_limit_ms = 0;
    int terminated_ms = 0;
    int status_ms = 0;
};

// The rule above; current_polls_per_update is the value in force. Logs its lines.
TimerIntervals computeTimerIntervals(const TimerSettings& settings, int current_polls_per_update);

class StartdTimers {
public:
    struct Actions {
        std::function<void()> poll;
        std::function<void()> accounting;
        std::function<void()> limits;
        std::function<void()> terminated;
        std::function<void()> status;
    };

    explicit StartdTimers(const Actions& actions);
    StartdTimers(const StartdTimers&) = delete;
    StartdTimers& operator=(const StartdTimers&) = delete;

    // Sets every interval of the rule; the caller holds the shutdown lock and the daemon is not shutting
    // down.
    void apply(const TimerIntervals& intervals);
    // Stops the context, accounting, limit, terminated-job and status timers, in this order, then waits
    // until each of the five is inactive, in the same order. The merged timer is left as it is.
    void cancelAllTimers();

    ContextTimer context;
    AcctTimer accounting;
    StatusTimer status;
    LimitTimer limit;
    JobAcctLimitTimer accountingAndLimit;
    TerminatedJobTimer terminated;
};
