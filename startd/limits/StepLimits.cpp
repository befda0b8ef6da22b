/*
 * Detects when a step reaches its CPU or wall clock limits and tells the step's starter. CPU use
 * is compared directly in job_limit_check, while an expired wall clock timer first reports to the
 * central manager, whose answer arrives as a StepLimitCommand. Both paths, and the checkpoint time
 * limits, meet in redline_cpu, which queues a JobLimitOutboundTransaction to the starter.
 * WallClock keeps the limits, timers and hold reasons under its own mutex; setup has to run before
 * there are timers to hold or move, and only the primary node runs it.
 */
#include "startd/limits/StepLimits.h"

#include <cerrno>
#include <climits>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/net/StarterWire.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"

namespace step_limits {

long long used_cpu_seconds(const rusage64& u) {
    long long seconds = static_cast<long long>(u.ru_utime_sec) + static_cast<long long>(u.ru_stime_sec);
    if (static_cast<long long>(u.ru_utime_usec) + static_cast<long long>(u.ru_stime_usec) > 999999) {
        ++seconds;
    }
    return seconds;
}

// Zero, negative values and LLONG_MAX all mean that there is no limit to enforce.
bool real_limit(long long value) {
    return value >= 1 && value < LLONG_MAX;
}

// Hard and soft are tested independently, so one call can report both: with limits 100 and 80, a
// use of 120 reaches each of them. Reaching a limit exactly counts.
void job_limit_check(StartdStep& step) {
    long long used =
        used_cpu_seconds(step.usage() != nullptr ? step.usage()->jobUsage().usage : step.jobRusage().usage);
    long long hard = step.jobCpuHardLimit();
    long long soft = step.jobCpuSoftLimit();
    if ((step.flagWord() & StartdStep::CPU_HARD_REACHED) == 0 && real_limit(hard) && used >= hard) {
        // The flag keeps later checks from reporting the same limit again, since the use stays
        // above it from now on.
        step.setFlag(StartdStep::CPU_HARD_REACHED);
        redline_cpu(step, CPU_HARD, "task cpu hard", hard, JOB_CPU, hard, soft);
    }
    if ((step.flagWord() & StartdStep::CPU_SOFT_REACHED) == 0 && real_limit(soft) && used >= soft) {
        step.setFlag(StartdStep::CPU_SOFT_REACHED);
        redline_cpu(step, CPU_SOFT, "task cpu soft", soft, JOB_CPU, hard, soft);
    }
}

// The common end of every reached limit: it saves the usage and queues the message to the starter,
// which is left to act on it. The label and value serve only the log; type, resource and both
// limits are what is sent.
void redline_cpu(StartdStep& step, int type, const char* label, long long value, int resource, long long hard,
                 long long soft) {
    dprintfx(D_ALWAYS, "startd: Children of starter %d exceeded the %s limit of %lld\n", step.starterPid(),
             label, value);
    if (step.starterPid() <= 0) {
        dprintfx(D_ALWAYS, "redline_cpu: no starter process active for step %s.\n", step.id().data());
        return;
    }
    step.save_usage();
    // Of the hard types only CPU and wall clock set this flag; a passed hard checkpoint limit does
    // not. The usage has been saved just before.
    if (type == CPU_HARD || type == WALL_HARD) {
        step.setFlag(StartdStep::USAGE_FROZEN);
    }
    step.unixStreamQueue()->enQueue(new JobLimitOutboundTransaction(&step, type, resource, hard, soft),
                                    StartdMachine::local());
}

}  // namespace step_limits

// The limits are copied in, so extending them later does not change a message that is already
// queued.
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

// Fields go out as type, resource, hard, soft, and the starter has to read them in that order. The
// first failure ends the sending and leaves status at 0; no reply is read.
void JobLimitOutboundTransaction::do_command() {
    stream_->encode();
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

// Gives 1 while another attempt is allowed. If kRetryLimit were 3, the first three failures would
// give 1 and the fourth 0. During shutdown it gives 0 at once, without counting.
int JobLimitOutboundTransaction::reInit(int) {
    StepHost* d = StepHost::host();
    if (d == nullptr || d->isShuttingDown()) {
        return 0;
    }
    ++retry_count_;
    dprintfx(D_ALWAYS, "JobLimit outbound transaction failed, retry_count=%d.\n", retry_count_);
    return retry_count_ <= kRetryLimit ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------
// Wall clock

namespace step_limits {

namespace {

// About 24.8 days; longer limits need the extra step in arm.
constexpr int kMaxDelayMs = INT_MAX;

// Clamps to the 32-bit range but keeps the wide type: 3000000000 becomes 2147483647.
long long to_int32(long long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v;
}

}  // namespace

std::shared_ptr<WallClock> make_wall_clock() {
    return std::make_shared<WallClock>();
}

const char* wall_clock_label(int type) {
    return type == WALL_HARD ? "Hard Wall Clock" : "Soft Wall Clock";
}

// The caller holds lock_. A timer that already exists is left running, and a limit of zero or less
// gets none.
void WallClock::arm(std::unique_ptr<Timer>& timer, int kind, long long value) {
    if (timer || value <= 0) {
        return;
    }
    timer = std::make_unique<Timer>(kind == WALL_HARD ? "hard wall clock" : "soft wall clock");
    // The callback takes copies of the id and kind and nothing of this object, so it neither needs
    // lock_ nor depends on the WallClock still existing when it fires.
    const string id = step_id_;
    auto expired = [id, kind] {
        StepHost* d = StepHost::host();
        if (d == nullptr || d->isShuttingDown()) {
            return;
        }
        // Expiry does not touch the step here; the limit is acted on when the central manager
        // sends it back to StepLimitCommand.
        d->queueNegotiator(new StepLimitOutboundTransaction(kind, id));
        dprintfx(D_ALWAYS, "%s: %s exceeded for step %s\n", dprintf_command(),
                 kind == WALL_SOFT   ? "WALL_CLOCK_LIMIT_SOFT"
                 : kind == WALL_HARD ? "WALL_CLOCK_LIMIT_HARD"
                                     : "Unknown",
                 id.data());
    };
    // The timer takes an int of milliseconds: a longer limit is armed for the most it takes and moved on.
    const long long ms = value > LLONG_MAX / 1000 ? LLONG_MAX : value * 1000;
    timer->enable(static_cast<int>(ms > kMaxDelayMs ? kMaxDelayMs : ms), expired);
    if (ms > kMaxDelayMs) {
        timer->adjust(ms - kMaxDelayMs);
    }
    dprintfx(D_FULLDEBUG, "%s: Waiting on %s limit\n", step_id_.data(), kind == WALL_HARD ? "hard" : "soft");
}

void WallClock::setup(const string& step_id, long long hard, long long soft) {
    std::lock_guard<std::mutex> lk(lock_);
    step_id_ = step_id;
    hard_ = hard;
    // The id and limits are stored before arming, because arm copies the id into the timer
    // callback.
    soft_ = soft;
    arm(soft_timer_, WALL_SOFT, soft);
    arm(hard_timer_, WALL_HARD, hard);
}

// Moves the limits chosen by the two flags by the given seconds, which may be negative. The table
// holds references, so writing to an entry's value changes hard_ or soft_ itself.
void WallClock::adjust(long long seconds, int inc_hard, int inc_soft) {
    std::lock_guard<std::mutex> lk(lock_);
    struct Which {
        int flag;
        long long& value;
        std::unique_ptr<Timer>& timer;
        const char* name;
        const char* timer_name;
    };
    const Which both[] = {{inc_hard, hard_, hard_timer_, "Hard", "_hard_wall_clock_timer"},
                          {inc_soft, soft_, soft_timer_, "Soft", "_soft_wall_clock_timer"}};
    for (const Which& w : both) {
        if (w.flag == 0) {
            continue;
        }
        const long long old = w.value;
        // Tests for overflow before adding, because signed overflow is undefined; the result
        // saturates at the end it would have crossed.
        const long long sum = seconds > 0 && old > LLONG_MAX - seconds   ? LLONG_MAX
                              : seconds < 0 && old < LLONG_MIN - seconds ? LLONG_MIN
                                                                         : old + seconds;
        // The value is changed even if there is no timer or it has run out. An old value of
        // 2147483600 plus 100 is clamped to 2147483647, so the timer below moves by 47 seconds.
        w.value = to_int32(sum);
        dprintfx(D_ALWAYS, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", w.name, old,
                 w.value);
        if (!w.timer) {
            continue;
        }
        // A timer with less than a second left counts as expired and is not moved, so its report
        // goes ahead.
        if (w.timer->remaining_ms() < 1000) {
            dprintfx(D_ALWAYS, "%s is already expired.\n", w.timer_name);
        } else {
            // The timer moves by what the value moved (the value is kept within 32 bits).
            w.timer->adjust((w.value - old) * 1000);
            dprintfx(D_ALWAYS, "%s prolonged by %lld sec.\n", w.timer_name, seconds);
        }
    }
}

// Reasons are bits, and the timers change only with the first hold and the last release. The
// result is the seconds left on the hard limit, or on the soft one if no hard timer is in the
// wanted state: a limit of 3600 with 600000 ms elapsed gives 3000. Releasing one of two reasons
// gives 0, because the timers are still suspended.
int WallClock::hold(int reason, bool held) {
    std::lock_guard<std::mutex> lk(lock_);
    const int before = holds_;
    holds_ = held ? (holds_ | reason) : (holds_ & ~reason);
    const bool change = held ? before == 0 && holds_ != 0 : before != 0 && holds_ == 0;
    const int wanted = held ? Timer::SUSPENDED : Timer::ARMED;
    int soft_rc = -1;
    int hard_rc = -1;
    if (soft_timer_) {
        // Without a change the timer is only asked for its state, so a second hold still gets the
        // remaining time but does not suspend twice.
        soft_rc = !change ? soft_timer_->state() : held ? soft_timer_->suspend() : soft_timer_->resume();
    }
    if (hard_timer_) {
        hard_rc = !change ? hard_timer_->state() : held ? hard_timer_->suspend() : hard_timer_->resume();
    }
    if (change) {
        dprintfx(D_STEP, held ? "%s: Wall clock timers held.\n" : "%s: Wall clock timers count again.\n",
                 step_id_.data());
    }
    if (hard_rc == wanted) {
        return static_cast<int>(to_int32(hard_ - hard_timer_->elapsed_ms() / 1000));
    }
    if (soft_rc == wanted) {
        return static_cast<int>(to_int32(soft_ - soft_timer_->elapsed_ms() / 1000));
    }
    return 0;
}

int WallClock::ignore(int reason) {
    return hold(reason, true);
}

int WallClock::monitor(int reason) {
    return hold(reason, false);
}

// Takes the mutex because adjust may change the value from another thread. The mutex is not
// recursive, so this must not be called from a method that already holds lock_.
long long WallClock::hard() const {
    std::lock_guard<std::mutex> lk(lock_);
    return hard_;
}

long long WallClock::soft() const {
    std::lock_guard<std::mutex> lk(lock_);
    return soft_;
}

}  // namespace step_limits

// Other nodes never arm a wall clock, which is why ignoreWallClock and monitorWallClock give 0
// there.
void StartdStep::setupWallClock() {
    StepVars* vars = stepVars();
    if (vars == nullptr || isPrimaryNode() != 1) {
        return;
    }
    wall_clock_->setup(id(), vars->wallClockHard(), vars->wallClockSoft());
}

int StartdStep::ignoreWallClock(int reason) {
    return isPrimaryNode() == 1 ? wall_clock_->ignore(reason) : 0;
}

int StartdStep::monitorWallClock(int reason) {
    return isPrimaryNode() == 1 ? wall_clock_->monitor(reason) : 0;
}

StepLimitOutboundTransaction::StepLimitOutboundTransaction(int kind, const string& step_id)
    : OutboundTransAction(90, SOCKET_STREAM), kind_(kind), step_id_(step_id) {
    source_kind = KIND_STARTD;
    destination_kind = KIND_CENTRAL_MANAGER;
}

void StepLimitOutboundTransaction::do_command() {
    MachineQueue* q = queue();
    const string host = q != nullptr ? q->host() : string();
    dprintfx(D_FULLDEBUG, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", 90,
             step_limits::wall_clock_label(kind_), step_id_.data(), host.data());
    stream_->encode();
    string id = step_id_;
    int kind = kind_;
    if (!(status = stream_->route(id) && stream_->route(kind) && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", host.data());
        return;
    }
    // The stream turns round to read the central manager's acknowledgement. Status depends on its
    // arrival; the number itself is not examined.
    stream_->decode();
    int ack = 0;
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", host.data());
    }
}

// Handles a wall clock limit sent by the central manager: it reads the step id and then the type,
// has the starter told, and acknowledges with 1 for a known step or 0 for an unknown one.
void StepLimitCommand::do_command() {
    static const char* fn = "virtual void StepLimitCommand::do_command()";
    string id;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ StepLimitCmd stepid %s\n", id.data());
    int type = 0;
    if (!stream_->route(type)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        status = 0;
        return;
    }
    // Only the two wall-clock types come this way: any other number stands for the soft one.
    if (type != step_limits::WALL_HARD) {
        type = step_limits::WALL_SOFT;
    }
    const char* label = step_limits::wall_clock_label(type);
    dprintfx(D_ALWAYS, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n",
             label, id.data());
    StepRef step = component<StarterTable>()->getEntryRef(id, fn);
    if (!step) {
        dprintfx(D_ALWAYS, "StepLimit: Unable to locate job data for step %s.\n", id.data());
    } else {
        // Read from the clock rather than the step's variables, so that an extension made since
        // setup is reported with the new value.
        const long long hard = step->wallClock().hard();
        const long long soft = step->wallClock().soft();
        NamedWriteLock lock(step->stepLock(), fn, "Step");
        step_limits::redline_cpu(*step, type, label, type == step_limits::WALL_HARD ? hard : soft,
                                 step_limits::WALL_CLOCK, hard, soft);
        // Only the hard limit moves the step on to ended tasks, after the starter's message has
        // been queued; a soft limit leaves the state alone.
        if (type == step_limits::WALL_HARD) {
            step->change_state(StartdStep::STARTD_JOB_TASKS_ENDED);
        }
    }
    // The step lock went out of scope with the block above, so a slow connection does not keep the
    // step locked while the acknowledgement is sent.
    stream_->encode();
    int ack = step ? 1 : 0;
    if (!stream_->route(ack) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
    }
}

// Reads id, seconds and the two flags in that order before looking at the step, and changes
// nothing unless all four arrive. No reply is sent.
void ExtendWallClockLimitsInboundTransaction::do_command() {
    static const char* fn = "virtual void ExtendWallClockLimitsInboundTransaction::do_command()";
    string id;
    long long seconds = 0;
    int inc_hard = 0;
    int inc_soft = 0;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read step_id\n");
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ ExtendWallClockLimits stepid %s\n", id.data());
    if (!stream_->route(seconds)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_sec\n");
        status = 0;
        return;
    }
    if (!stream_->route(inc_hard)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_hard\n");
        status = 0;
        return;
    }
    if (!stream_->route(inc_soft)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_soft\n");
        status = 0;
        return;
    }
    StepRef step = component<StarterTable>()->getEntryRef(id, fn);
    if (!step) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step %s.\n", id.data());
        return;
    }
    // The sender can only be checked after the lookup, because the permitted host is the step's
    // own job manager host.
    if (!fromDaemonOn(step->scheddHost())) {
        refuseSender("the wall-clock limits of a step are lengthened only by the step's job manager");
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: received modify order for %s\n", id.data());
    dprintfx(D_FULLDEBUG, "Calling StartdStep::adjustWallClock: inc_sec=%lld, inc_hard=%d, inc_soft=%d.\n",
             seconds, inc_hard, inc_soft);
    // On other nodes the order is accepted without effect, since their wall clock was never set
    // up.
    if (step->isPrimaryNode() == 1) {
        step->wallClock().adjust(seconds, inc_hard, inc_soft);
    }
}
