// Daemon control: drain, resume and flush.
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/MachineQueues.h"
#include "schedd/KwDaemon.h"

// Drain and flush read the step counters once through hasActiveSteps and pick either the
// in-between state or the finished one; resume goes back to DRAIN_NONE whatever the counters say.
// Each of the three sets its state first and wakes context_timer_ last. One step counted as
// running, pending, starting or remove-pending is enough to make the daemon busy, while held steps
// do not count.
bool KwDaemon::hasActiveSteps() {
    count_lock.p();
    bool busy = counters_[C_RUNNING] > 0 || counters_[C_PENDING] > 0 || counters_[C_STARTING] > 0 ||
                counters_[C_REMOVE_PENDING] > 0;
    count_lock.v();
    return busy;
}

void KwDaemon::drainCommand(bool from_spool_error) {
    dprintfx(D_TRANSACTION, "@@@ DrainSchedd\n");
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
    // Scale-across steps are withdrawn from the other clusters here once multicluster work is part of the
    // daemon.
    bool busy = hasActiveSteps();
    drainState(busy ? DRAINING : DRAINED);
    // True after a drain by command, false after one that a spool error caused; resumeCommand
    // clears it.
    drained_before_spool_error_ = !from_spool_error;
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : %s\n",
             drained_before_spool_error_ ? "true" : "false");
    context_timer_.wakeup();
}

void KwDaemon::resumeCommand() {
    dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
    dprintfx(D_TRANSACTION, "@@@ ResumeSchedd\n");
    drained_before_spool_error_ = false;
    drainState(DRAIN_NONE);
    context_timer_.wakeup();
}

void KwDaemon::flushCommand() {
    dprintfx(D_TRANSACTION, "@@@ FlushSchedd\n");
    dprintfx(D_STEP, "FLUSH_COMMAND: Schedd is flushing.\n");
    bool busy = hasActiveSteps();
    drainState(busy ? FLUSHING : FLUSHED);
    context_timer_.wakeup();
}

int KwDaemon::queueToSelf(OutboundTransAction* t) {
    KzMachine* m = ownMachine();
    // With no machine object there is no queue to take the transaction, so one reference is taken
    // and given back at once, and 0 is returned.
    if (m == nullptr) {
        t->get_ref("int KwDaemon::queueToSelf(OutboundTransAction*)");
        t->rel_ref("int KwDaemon::queueToSelf(OutboundTransAction*)");
        return 0;
    }
    return m->queues().queueLocal(t);
}
