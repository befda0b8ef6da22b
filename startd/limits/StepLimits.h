// The limits the execution daemon watches on a running step, and the order that tells the step's starter
// that one was reached (JobLimit, 78).
//
// The per-node job CPU limits are checked on every pass of the limit timer against the step's measured
// usage (user + system seconds, +1 when the microseconds add up to more than a second); each of the two is
// reported once for the life of the step, hard before soft. A reached limit goes through redline_cpu: the
// usage is saved, frozen for a hard CPU or hard wall-clock limit, and the starter gets JobLimit with the
// limit's type and values; it decides what the tasks get (Kelda_starter: a hard limit kills them, a soft
// one sends them SIGXCPU).
//
// JobLimit body: type (int), resource kind (int), hard (64-bit), soft (64-bit), end of record; no answer.
// Resource kinds: 17 job CPU, 18 wall clock, 19 checkpoint time.
//
// Wall clock (on the step's primary node): one timer per wall-clock value of the step (soft, hard), armed
// when the step enters the starter table. An expired timer reports the step to the central manager
// (StepLimit, 90: step id, kind 2 hard or 3 soft, answered with one int), which answers with the step limit
// order (90 inbound: step id, limit type; answered 1 when the step is here, else 0): redline_cpu with the
// step's wall-clock values, the usage frozen and the local state 0x4000 for the hard limit. The job
// manager lengthens the limits (ExtendWallClockLimits, 35: step id, seconds (64-bit), hard flag, soft flag;
// no answer): the value grows, and a timer that has time left is lengthened (an expired one stays
// expired). While a step is stopped its timers can be held (ignore) and let go again (monitor).
#pragma once

#include <memory>
#include <mutex>

#include "kzrapi/net/TransAction.h"
#include "kzrapi/thread/Timer.h"
#include "startd/InboundStartd.h"
#include "startd/StartdStep.h"

class StarterTable;

namespace step_limits {

enum Type : int { CPU_HARD = 0, CPU_SOFT = 1, WALL_HARD = 2, WALL_SOFT = 3, CKPT_HARD = 4, CKPT_SOFT = 5 };
enum Resource : int { JOB_CPU = 17, WALL_CLOCK = 18, CKPT_TIME = 19 };

// The used CPU seconds of a usage as the limits count them.
long long used_cpu_seconds(const rusage64& usage);
// Whether a limit value is a real limit (1 .. the largest 64-bit value - 1).
bool real_limit(long long value);

// The per-step CPU check (the step lock held).
void job_limit_check(StartdStep& step);
// The common reaction to a reached limit (the step lock held).
void redline_cpu(StartdStep& step, int type, const char* label, long long value, int resource, long long hard,
                 long long soft);

// The wall-clock values and timers of one step (owned by the step; its timers end with it).
class WallClock {
public:
    WallClock() = default;
    WallClock(const WallClock&) = delete;
    WallClock& operator=(const WallClock&) = delete;

    // Takes the step's values (seconds; -1 none) and arms a timer for each value that is set (above 0).
    void setup(const string& step_id, long long hard, long long soft);
    // Lengthens the values named by the flags by seconds (the result kept within 32 bits) and the timers
    // that still have time left.
    void adjust(long long seconds, int inc_hard, int inc_soft);
    // Holds the timers for a reason (a bit; ignore) or lets go of that reason (monitor): the timers stop
    // at the first reason and count again when the last one goes. The limit value minus the seconds the
    // timer has counted, from the hard timer when it is held (ignore) or counting (monitor), else from the
    // soft one; else 0.
    int ignore(int reason);
    int monitor(int reason);

    long long hard() const;
    long long soft() const;
    // The timer of a kind (WALL_HARD or WALL_SOFT), null when none is armed.
    Timer* timer(int kind) const { return kind == WALL_HARD ? hard_timer_.get() : soft_timer_.get(); }

private:
    // Arms timer for value seconds; on expiry the step is reported to the central manager with kind.
    void arm(std::unique_ptr<Timer>& timer, int kind, long long value);
    int hold(int reason, bool held);

    mutable std::mutex lock_;
    string step_id_;
    long long hard_ = -1;
    long long soft_ = -1;
    int holds_ = 0;
    std::unique_ptr<Timer> hard_timer_;
    std::unique_ptr<Timer> soft_timer_;
};

// The label of a wall-clock limit type in the log.
const char* wall_clock_label(int type);

}  // namespace step_limits

// StepLimit to the central manager: an expired wall-clock timer (kind 2 or 3) of a step. Retried while it
// fails (the framework's default).
class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    StepLimitOutboundTransaction(int kind, const string& step_id);
    void do_command() override;

private:
    int kind_;
    string step_id_;
};

// The step limit order from the central manager (only a daemon on the central manager's host).
class StepLimitCommand : public InboundStartd {
public:
    using Component = StarterTable;
    StepLimitCommand(NetRecordStream* stream, Machine* peer) : InboundStartd(90, stream, peer) {}
    void do_command() override;
};

// The job manager lengthens a step's wall-clock limits (only a daemon on the host of the step's job
// manager; the step is found before the sender is judged).
class ExtendWallClockLimitsInboundTransaction : public InboundStartd {
public:
    using Component = StarterTable;
    ExtendWallClockLimitsInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundStartd(35, stream, peer) {}
    void do_command() override;
};

class JobLimitOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    JobLimitOutboundTransaction(StartdStep* step, int type, int resource, long long hard, long long soft);
    void do_command() override;
    int reInit(int attempts) override;

private:
    StepRef step_;
    int type_;
    int resource_;
    long long hard_;
    long long soft_;
    int retry_count_ = 0;
};
