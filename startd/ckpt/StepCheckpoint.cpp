// The checkpoint timers of a step: the interval queue and the soft and hard checkpoint time limit queues
// (CkptQueues.h), the step's operations on them, and the checkpoint-and-vacate order.
#include <climits>
#include <csignal>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/thread/TimerMgr.h"
#include "startd/ckpt/CkptTransactions.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/StepHost.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/limits/StepLimits.h"

namespace {

// Every NamedWriteLock on a step in this source passes this one name, so the step lock is named
// alike wherever it is taken here.
constexpr const char* kStepLock = "Step";

// Dereferences the host without a test, so this and queues() need a StepHost in place.
// endCkptTimers looks the host up itself because it has to cope with there being none.
StepHost& daemon() {
    return *StepHost::host();
}

long long now() {
    return TimerMgr::instance().now();
}

// Gives null for an element that is not a step; callers test for that before they touch any
// checkpoint field.
StartdStep* step_of(Context* element) {
    return StartdStep::of(dynamic_cast<Step*>(element));
}

// Orders by time, earliest first, and by step id where the times are equal, so two different steps
// due in the same second do not compare as equal. Elements that are not steps sort last and are
// equal among themselves. Times 100 and 200 give -1; times 100 and 100 leave it to the ids.
int by_time_then_id(Context* left, Context* right, int (*time_of)(StartdStep&)) {
    StartdStep* l = step_of(left);
    StartdStep* r = step_of(right);
    if (l == nullptr || r == nullptr) {
        return l == r ? 0 : (l == nullptr ? 1 : -1);
    }
    int lt = time_of(*l);
    int rt = time_of(*r);
    if (lt != rt) {
        return lt < rt ? -1 : 1;
    }
    int c = strcmpx(l->id().data(), r->id().data());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int interval_time(StartdStep& s) {
    return s.ckpt().next_interval_time;
}
int soft_time(StartdStep& s) {
    return s.ckpt().soft_deadline;
}
int hard_time(StartdStep& s) {
    return s.ckpt().hard_deadline;
}

CkptQueues& queues() {
    return daemon().starterTableRef().ckptQueues();
}

// The cluster's checkpoint interval bounds.
void interval_bounds(int& minimum, int& maximum) {
    // These bounds, 15 minutes and 2 hours, hold only while there is no cluster stanza; with one,
    // both are replaced by its values as they stand.
    minimum = 900;
    maximum = 7200;
    if (const KzStanza* c = KzConfig::this_cluster) {
        minimum = c->get_int(KW_MIN_CKPT_INTERVAL);
        maximum = c->get_int(KW_MAX_CKPT_INTERVAL);
    }
}

// A passed checkpoint time limit (hard or soft) reported as a reached limit.
void limit_passed(Context* element, TimeDelayQueue& queue, bool hard) {
    static const char* fn = "CkptLimitQueue::process(Context*)";
    StartdStep* s = step_of(element);
    if (s == nullptr) {
        queue.dequeue(element);
        return;
    }
    // The reference is declared before the lock, so on return the lock is released first and the
    // step is still held while that happens.
    StepRef step(s, fn);
    queue.dequeue(element);
    NamedWriteLock lock(step->stepLock(), fn, kStepLock);
    // The limit is copied under the step lock, because an order or the end of a checkpoint can
    // replace it. The hard and soft values reported below therefore belong together.
    CkptTimeLimit limit = step->ckpt().limit;
    if (hard) {
        step_limits::redline_cpu(*step, step_limits::CKPT_HARD, "CHECKPOINT TIME", limit.hard,
                                 step_limits::CKPT_TIME, limit.hard, limit.soft);
        return;
    }
    // The soft limit of a parallel step checkpointed by the master of its master host aborts the
    // checkpoint there.
    Job* job = step->job();
    if (job != nullptr && job->apiFlag() == 1 && step->ckptWithVirtualMaster() &&
        step->jobType() == Step::PARALLEL_JOB) {
        send_ckpt_abort(*step, true);
        return;
    }
    step_limits::redline_cpu(*step, step_limits::CKPT_SOFT, "CHECKPOINT TIME", limit.soft,
                             step_limits::CKPT_TIME, limit.hard, limit.soft);
}

}  // namespace

// The sum is made in 64 bits and only then narrowed: 2147483000 plus 1000 would be 2147484000, so
// the result is 2147483647. With seconds 0 it serves to narrow a 64-bit time, as recordCkptStart
// does.
int ckpt_deadline(long long when, long long seconds) {
    long long sum = when + seconds;
    return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

// Doubles the interval each time, so a long-running step is checkpointed less and less often. With
// bounds 900 and 7200 the sequence from 0 is 900, 1800, 3600, 7200 and then 7200 for good, since
// 14400 is above the maximum. The doubling is done in 64 bits so that a large interval cannot
// overflow.
int next_ckpt_interval(int current, int minimum, int maximum) {
    long long next = current == 0 ? minimum : 2LL * current;
    if (next > maximum || next < minimum) {
        next = maximum;
    }
    return static_cast<int>(next);
}

// The comparators read the time fields live from the step, so a field has to be set before the
// step is enqueued, as the start and resume methods do.
int ckptIntervalCompare(Context* left, Context* right) {
    return by_time_then_id(left, right, interval_time);
}
int ckptSoftDateCompare(Context* left, Context* right) {
    return by_time_then_id(left, right, soft_time);
}
int ckptHardDateCompare(Context* left, Context* right) {
    return by_time_then_id(left, right, hard_time);
}

// Returns the same field the queue is ordered by, so the first element is also the one due first.
// An element that is not a step gives 0.
int CkptIntervalQueue::get_timestamp(Context* element) {
    StartdStep* s = step_of(element);
    return s != nullptr ? s->ckpt().next_interval_time : 0;
}

int CkptSoftLimitQueue::get_timestamp(Context* element) {
    StartdStep* s = step_of(element);
    return s != nullptr ? s->ckpt().soft_deadline : 0;
}

int CkptHardLimitQueue::get_timestamp(Context* element) {
    StartdStep* s = step_of(element);
    return s != nullptr ? s->ckpt().hard_deadline : 0;
}

int CkptIntervalQueue::process(Context* element) {
    static const char* fn = "int CkptIntervalQueue::process(Context*)";
    StartdStep* s = step_of(element);
    if (s == nullptr) {
        dequeue(element);
        return 0;
    }
    StepRef step(s, fn);
    NamedWriteLock lock(step->stepLock(), fn, kStepLock);
    dequeue(element);
    dprintfx(D_CKPT, "Checkpoint interval occured for step %s.\n", step->id().data());
    // Nothing is queued again here: the end of the running checkpoint starts the next interval.
    if (step->checkpointing() == 1) {
        dprintfx(D_CKPT, "Checkpoint interval for step %s is ignored, checkpoint is already in progress.\n",
                 step->id().data());
        return 0;
    }
    // The flag goes up under the step lock before the order is queued, so that a second interval
    // or a suspend arriving meanwhile already sees a checkpoint in progress.
    step->checkpointing(1);
    // An interval checkpoint runs under the step's own limit, so values left by an earlier order's
    // override must not carry over.
    step->copyCkptLimit();
    Ref<StartdCkptParms> order(new StartdCkptParms(0), fn);
    order->stepId(step->id());
    order->kind(CkptParms::CKPT);
    // The order names this machine as its requester, because sendStartError reports a failed start
    // to the host in the order.
    order->host(StartdMachine::local() != nullptr ? StartdMachine::local()->name() : string());
    order->protect(CkptOrderOutboundTransaction::kOrderCode);
    dprintfx(D_CKPT, "CKPT: Step %s: checkpoint order queued to its starter.\n", step->id().data());
    step->unixStreamQueue()->enQueue(new CkptOrderOutboundTransaction(order.get(), KIND_STARTD, KIND_STARTER),
                                     StartdMachine::local());
    return 0;
}

int CkptSoftLimitQueue::process(Context* element) {
    limit_passed(element, *this, false);
    return 0;
}

int CkptHardLimitQueue::process(Context* element) {
    limit_passed(element, *this, true);
    return 0;
}

// ---- The step's operations.

int StartdStep::checkpointsAtIntervals() const {
    return stepVars() != nullptr && stepVars()->checkpoint() == StepCkptState::kAtIntervals ? 1 : 0;
}

bool StartdStep::ckptWithVirtualMaster() const {
    return stepVars() != nullptr && stepVars()->flagIsSet(StepVars::CKPT_VIRTUAL_MASTER);
}

string StartdStep::ckptMasterHost() const {
    // The step's checkpoints run on its primary node, whose own master runs them.
    StartdMachine* m = StartdMachine::local();
    return m != nullptr ? m->name() : string();
}

string StartdStep::ckptStepString() const {
    return polyfoldJobId().empty() ? id() : polyfoldJobId();
}

// Starts from a default limit so that nothing of the previous one survives when the step has no
// variables. This is also how an order's override is undone after its checkpoint.
void StartdStep::copyCkptLimit() {
    ckpt_.limit = CkptTimeLimit();
    if (stepVars() != nullptr) {
        ckpt_.limit.hard = stepVars()->ckptTimeHard();
        ckpt_.limit.soft = stepVars()->ckptTimeSoft();
    }
}

// Moves on to the next, longer interval and queues it. The due time and interval_left are set even
// when the interval is held, so that resumeCkptInterval can later count the whole interval from
// the resume.
void StartdStep::startCkptInterval() {
    if (!isPrimaryNode() || !checkpointsAtIntervals()) {
        return;
    }
    int minimum = 0;
    int maximum = 0;
    interval_bounds(minimum, maximum);
    ckpt_.interval = next_ckpt_interval(ckpt_.interval, minimum, maximum);
    ckpt_.next_interval_time = ckpt_deadline(now(), ckpt_.interval);
    ckpt_.interval_left = ckpt_.interval;
    if (ckpt_.interval_holds != 0) {
        // A stopped or suspended step gets no checkpoint order: the interval counts from its resume.
        ckpt_.interval_waiting = true;
        dprintfx(D_CKPT, "Ckpt interval of step %s waits for the step's resume, interval = %d.\n",
                 id().data(), ckpt_.interval);
        return;
    }
    queues().interval.enqueue(this);
    dprintfx(D_CKPT, "Step %s added to ckpt interval queue, interval = %d.\n", id().data(), ckpt_.interval);
}

// Clears the waiting mark too, or a later resume would queue an interval that was stopped. The
// holds and the interval length stay: the next start still respects a suspension and goes on
// doubling.
void StartdStep::stopCkptInterval() {
    if (!isPrimaryNode() || !checkpointsAtIntervals()) {
        return;
    }
    ckpt_.interval_waiting = false;
    queues().interval.dequeue(this);
    dprintfx(D_CKPT, "Step %s removed from ckpt interval queue.\n", id().data());
}

// Each reason is a bit, and the timer stops only with the first one. If the next checkpoint is due
// at 1600 and the suspend comes at 1000, interval_left becomes 600; a resume at 5000 makes it due
// at 5600.
void StartdStep::suspendCkptInterval(int reason) {
    if (!isPrimaryNode() || !checkpointsAtIntervals()) {
        return;
    }
    const int before = ckpt_.interval_holds;
    // Recorded before the early return, so that an interval started while the step is held finds
    // the hold and waits.
    ckpt_.interval_holds |= reason;
    // A running checkpoint has no interval queued: its end starts the next one, which then waits.
    if (before != 0 || checkpointing() == 1 || ckpt_.next_interval_time <= 0 || ckpt_.interval_waiting) {
        return;
    }
    queues().interval.dequeue(this);
    const long long left = ckpt_.next_interval_time - now();
    // An interval already due keeps 0 seconds, which makes it due at once on resume.
    ckpt_.interval_left = left > 0 ? static_cast<int>(left) : 0;
    ckpt_.interval_waiting = true;
    dprintfx(D_CKPT, "Ckpt interval timer suspended for step %s, interval left = %d.\n", id().data(),
             ckpt_.interval_left);
}

// Only the removal of the last reason restarts the timer: with reasons 1 and 2 held, resuming 1
// leaves 2 and the interval goes on waiting. A resume with no waiting interval changes nothing but
// the holds.
void StartdStep::resumeCkptInterval(int reason) {
    if (!isPrimaryNode() || !checkpointsAtIntervals()) {
        return;
    }
    ckpt_.interval_holds &= ~reason;
    if (ckpt_.interval_holds != 0 || !ckpt_.interval_waiting) {
        return;
    }
    ckpt_.interval_waiting = false;
    ckpt_.next_interval_time = ckpt_deadline(now(), ckpt_.interval_left);
    queues().interval.enqueue(this);
    dprintfx(D_CKPT, "Ckpt interval timer resumed for step %s, interval left = %d.\n", id().data(),
             ckpt_.interval_left);
}

void StartdStep::startCkptTimers() {
    if (!isPrimaryNode()) {
        return;
    }
    long long t = now();
    // An unset hard limit lets the checkpoint take as long as it takes.
    long long hard = ckpt_.limit.hard >= 0 ? ckpt_.limit.hard : static_cast<long long>(INT_MAX);
    // Even an unset limit gets a queue entry, with its deadline saturated at the largest time, so
    // stopCkptTimers can dequeue the hard timer without asking.
    ckpt_.hard_deadline = ckpt_deadline(t, hard);
    queues().hard.enqueue(this);
    dprintfx(D_CKPT, "%s Timer for hard checkpoint time limit started, hard limit = %d.\n", id().data(),
             static_cast<int>(std::min<long long>(hard, INT_MAX)));
    // Zero tells stopCkptTimers that no soft timer was queued for this checkpoint.
    ckpt_.soft_deadline = 0;
    // A soft limit at or above the hard one could not pass first, so it gets no timer. Started at
    // 1000 with hard 600 and soft 300, the deadlines are 1600 and 1300; with soft 600 there is
    // only the hard one.
    if (ckpt_.limit.soft >= 0 && ckpt_.limit.soft < hard) {
        ckpt_.soft_deadline = ckpt_deadline(t, ckpt_.limit.soft);
        queues().soft.enqueue(this);
        dprintfx(D_CKPT, "%s Timer for soft checkpoint time limit started, soft limit = %d.\n", id().data(),
                 static_cast<int>(std::min<long long>(ckpt_.limit.soft, INT_MAX)));
    }
}

void StartdStep::stopCkptTimers() {
    if (!isPrimaryNode()) {
        return;
    }
    queues().hard.dequeue(this);
    dprintfx(D_CKPT, "Step %s removed from ckpt hard limit queue.\n", id().data());
    if (ckpt_.soft_deadline > 0) {
        queues().soft.dequeue(this);
        dprintfx(D_CKPT, "Step %s removed from ckpt soft limit queue.\n", id().data());
    }
    // Cleared after the dequeue, since the hard queue's comparator reads this field.
    ckpt_.hard_deadline = 0;
    copyCkptLimit();
}

// Takes the step out of all three queues whatever its node or checkpoint setting, and leaves the
// deadlines, limit and holds as they are.
void StartdStep::endCkptTimers() {
    StepHost* d = StepHost::host();
    if (d == nullptr) {
        return;
    }
    CkptQueues& q = d->starterTableRef().ckptQueues();
    q.soft.dequeue(this);
    q.hard.dequeue(this);
    q.interval.dequeue(this);
}

// A start time with an end of 0 is what marks a checkpoint as still running, in memory and in the
// status file; processStatusFinal relies on it.
void StartdStep::recordCkptStart(long long start_time) {
    const int start = ckpt_deadline(start_time, 0);
    ckpt_.last_start = start;
    ckpt_.last_end = 0;
    ckpt_.last_rc = 0;
    if (StatusFile* f = statusFile()) {
        f->save(StatusFile::CKPT_START_TIME, start);
        f->save(StatusFile::CKPT_END_TIME, 0);
        f->save(StatusFile::CKPT_RETURN_CODE, 0);
    }
}

void StartdStep::recordCkptEnd(long long end_time, int return_code) {
    ckpt_.last_end = ckpt_deadline(end_time, 0);
    ckpt_.last_rc = return_code;
    if (StatusFile* f = statusFile()) {
        f->save(StatusFile::CKPT_END_TIME, ckpt_.last_end.load());
        f->save(StatusFile::CKPT_RETURN_CODE, return_code);
    }
}

// Repeats the latest checkpoint to the job manager, with the update rebuilt from the recorded
// times. A step that never started a checkpoint, or has terminated, sends nothing.
void StartdStep::processStatusFinal() {
    static const char* fn = "void StartdStep::processStatusFinal()";
    // Read once into a local, so the value tested is also the value sent even if a new checkpoint
    // is recorded meanwhile.
    const int start = ckpt_.last_start;
    if (status() == nullptr || isTerminated() != 0 || start <= 0 || !isPrimaryNode()) {
        return;
    }
    Ref<CkptUpdateData> update(new CkptUpdateData(), fn);
    update->stepId(id());
    update->startTime(start);
    // A checkpoint whose end has not been recorded still runs (the step's checkpointing flag is the step
    // lock's to read).
    if (ckpt_.last_end == 0) {
        update->event(CkptUpdateData::STARTED);
    } else {
        update->event(CkptUpdateData::ENDED);
        update->endTime(ckpt_.last_end);
        update->returnCode(ckpt_.last_rc);
    }
    send_ckpt_update_to_schedd(*this, update.get());
}

// Two routes lead to the same end. A parallel step checkpointed through the virtual master asks
// its job manager, which sends the request back as an order; any other step has its starter
// signalled directly.
void StartdStep::ckpt_and_vacate_order() {
    if (ckptWithVirtualMaster() && jobType() == PARALLEL_JOB && stepVars() != nullptr &&
        stepVars()->checkpoint() != kCheckpointDisabled) {
        send_ckpt_and_flush(*this);
        return;
    }
    dprintfx(D_ALWAYS, "Called ckpt_and_vacate_order() for step %s.\n", id().data());
    kill_starter(SIGUSR2);
}
