/*
 * Compares a step's used CPU seconds with its hard and soft job limits and tells the starter when
 * one is reached. job_limit_check sets the step's flag for a limit before calling redline_cpu, so
 * later passes skip that limit. redline_cpu saves the usage and queues a transaction that carries
 * both limits, whichever was reached.
 */
#include "startd/StepLimits.h"

#include <cerrno>
#include <climits>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/StarterWire.h"
#include "startd/Startd.h"

namespace step_limits {

long long used_cpu_seconds(const rusage64& u) {
    long long seconds = static_cast<long long>(u.ru_utime_sec) + static_cast<long long>(u.ru_stime_sec);
    // User 10.6 s and system 5.5 s give 15 whole seconds and 1100000 microseconds, so 16 is
    // returned; 10.2 s and 5.3 s give 15, the rest being dropped.
    if (static_cast<long long>(u.ru_utime_usec) + static_cast<long long>(u.ru_stime_usec) > 999999) {
        ++seconds;
    }
    return seconds;
}

bool real_limit(long long value) {
    return value >= 1 && value < LLONG_MAX;
}

void job_limit_check(StartdStep& step) {
    // The step's own usage record stands in when it has no usage object.
    long long used =
        used_cpu_seconds(step.usage() != nullptr ? step.usage()->jobUsage().usage : step.jobRusage().usage);
    long long hard = step.jobCpuHardLimit();
    long long soft = step.jobCpuSoftLimit();
    // With hard 100, soft 80 and 100 seconds used, one pass reports both limits.
    if ((step.flagWord() & StartdStep::CPU_HARD_REACHED) == 0 && real_limit(hard) && used >= hard) {
        step.setFlag(StartdStep::CPU_HARD_REACHED);
        redline_cpu(step, CPU_HARD, "task cpu hard", hard, JOB_CPU, hard, soft);
    }
    if ((step.flagWord() & StartdStep::CPU_SOFT_REACHED) == 0 && real_limit(soft) && used >= soft) {
        step.setFlag(StartdStep::CPU_SOFT_REACHED);
        redline_cpu(step, CPU_SOFT, "task cpu soft", soft, JOB_CPU, hard, soft);
    }
}

void redline_cpu(StartdStep& step, int type, const char* label, long long value, int resource, long long hard,
                 long long soft) {
    dprintfx(D_ALWAYS, "startd: Children of starter %d exceeded the %s limit of %lld\n", step.starterPid(),
             label, value);
    if (step.starterPid() <= 0) {
        dprintfx(D_ALWAYS, "redline_cpu: no starter process active for step %s.\n", step.id().data());
        return;
    }
    step.save_usage();
    // The flag is set after save_usage, so the saved figures are those at the moment the limit was
    // reached.
    if (type == CPU_HARD || type == WALL_HARD) {
        step.setFlag(StartdStep::USAGE_FROZEN);
    }
    step.unixStreamQueue()->enQueue(new JobLimitOutboundTransaction(&step, type, resource, hard, soft),
                                    Startd::theStartd->localMachine());
}

}  // namespace step_limits

JobLimitOutboundTransaction::JobLimitOutboundTransaction(StartdStep* step, int type, int resource,
                                                         long long hard, long long soft)
    : OutboundTransAction(StarterWire::JOB_LIMIT, SOCKET_STREAM),
      step_(step, "JobLimitOutboundTransaction"),
      type_(type),
      resource_(resource),
      hard_(hard),
      soft_(soft) {
    source_kind = KIND_STARTD;
    destination_kind = KIND_STARTER;
}

void JobLimitOutboundTransaction::do_command() {
    stream_->encode();
    // Each part is sent only if the one before it went out, and status keeps the result of the
    // last attempt.
    if (!(status = stream_->route(type_))) {
        dprintfx(D_ALWAYS, "%s: Could not send limit type to Starter, errno=%d.\n", dprintf_command(), errno);
        return;
    }
    if (!(status = stream_->route(resource_) && stream_->route(hard_) && stream_->route(soft_))) {
        dprintfx(D_ALWAYS, "%s: Could not send limit to Starter, errno=%d.\n", dprintf_command(), errno);
        return;
    }
    status = stream_->endofrecord(1);
}

// Failures one to three return 1 and the fourth returns 0; during shutdown the answer is 0 without
// counting. The argument is not used.
int JobLimitOutboundTransaction::reInit(int) {
    Startd* d = Startd::theStartd;
    if (d == nullptr || d->isShuttingDown()) {
        return 0;
    }
    ++retry_count_;
    dprintfx(D_ALWAYS, "JobLimit outbound transaction failed, retry_count=%d.\n", retry_count_);
    return retry_count_ <= kRetryLimit ? 1 : 0;
}
