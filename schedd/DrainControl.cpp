/*
 * Keeps the drain state that decides whether new work is taken, moved by the drain, resume and
 * flush commands. A drain or flush stores the finished state at once when no step is active, else
 * the in-progress one; checkDrainEnd later completes a drain. Each change wakes the context timer,
 * after the state is stored.
 */
#include "schedd/DrainControl.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/thread/IntervalTimer.h"
#include "schedd/ScheddHost.h"
#include "schedd/StepCounters.h"

bool DrainControl::hasActiveSteps() {
    return counters_.hasActiveSteps();
}

void DrainControl::checkDrainEnd() {
    int draining = DRAINING;
    // The exchange succeeds only if the state is still DRAINING, so a resume arriving during the
    // step check is not overwritten with DRAINED.
    if (drain_state_.load() == DRAINING && !hasActiveSteps() &&
        drain_state_.compare_exchange_strong(draining, DRAINED)) {
        context_timer_.wakeup();
    }
}

void DrainControl::drainCommand(bool from_spool_error) {
    dprintfx(D_TRANSACTION, "@@@ DrainSchedd\n");
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
    if (on_drain_) {
        on_drain_();
    }
    // With one step still active this gives DRAINING (2), with none DRAINED (1).
    bool busy = hasActiveSteps();
    drainState(busy ? DRAINING : DRAINED);
    drained_before_spool_error_ = !from_spool_error;
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : %s\n",
             drained_before_spool_error_ ? "true" : "false");
    context_timer_.wakeup();
}

void DrainControl::resumeCommand() {
    dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
    dprintfx(D_TRANSACTION, "@@@ ResumeSchedd\n");
    drained_before_spool_error_ = false;
    drainState(DRAIN_NONE);
    context_timer_.wakeup();
}

void DrainControl::flushCommand() {
    dprintfx(D_TRANSACTION, "@@@ FlushSchedd\n");
    dprintfx(D_STEP, "FLUSH_COMMAND: Schedd is flushing.\n");
    bool busy = hasActiveSteps();
    drainState(busy ? FLUSHING : FLUSHED);
    context_timer_.wakeup();
}

int DrainControl::queueToSelf(OutboundTransAction* t) {
    KzMachine* m = own_machine();
    // Returning 0 here still consumes the caller's transaction, so the caller must not touch it
    // afterwards.
    if (m == nullptr) {
        // Nobody takes the transaction: the holder deletes it.
        Ref<OutboundTransAction> dropped(t, "int KwDaemon::queueToSelf(OutboundTransAction*)");
        return 0;
    }
    return m->queues().queueLocal(t);
}
