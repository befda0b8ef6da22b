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
#pragma once

#include "kzrapi/net/TransAction.h"
#include "startd/StartdStep.h"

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

}  // namespace step_limits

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
