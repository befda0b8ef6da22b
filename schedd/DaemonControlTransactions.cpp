/*
 * Carries drain, resume and flush to DrainControl with the configuration lock held exclusively.
 * The transactions get that hold from their start and end hooks, which trade the shared hold for
 * it and back; the local commands take and release it themselves.
 */
#include "schedd/DaemonControlTransactions.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/SemaphoreConfig.h"
#include "schedd/DrainControl.h"
#include "schedd/SenderChecks.h"
#include "schedd/ServedComponent.h"

DrainControl& DaemonControlInboundTransaction::drain() const {
    return served<DrainControl>(*this);
}

void DaemonControlInboundTransaction::log_trans_start() {
    SemaphoreConfig& lock = drain().configLock();
    // The shared hold must go first: p() would otherwise wait for this thread's own hold.
    lock.v();
    lock.p();
    InboundTransAction::log_trans_start();
}

void DaemonControlInboundTransaction::log_trans_end() {
    InboundTransAction::log_trans_end();
    SemaphoreConfig& lock = drain().configLock();
    lock.v();
    lock.pr();
}

void DrainInboundTransaction::do_command() {
    drain().drainCommand(false);
}

void ResumeInboundTransaction::do_command() {
    drain().resumeCommand();
}

void FlushInboundTransaction::do_command() {
    drain().flushCommand();
}

void DrainLocalScheddCommand::do_command() {
    SemaphoreConfig& lock = drain_.configLock();
    // The caller must not hold this lock already, as no shared hold is given up here.
    lock.p();
    drain_.drainCommand(true);
    lock.v();
    status = 1;
}

void ResumeLocalScheddCommand::do_command() {
    SemaphoreConfig& lock = drain_.configLock();
    lock.p();
    drain_.resumeCommand();
    lock.v();
    status = 1;
}
