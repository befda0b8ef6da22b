/*
 * Sends a vacate order to one machine and deals with refusal, repeated failure and cancellation.
 * do_command sends the id and reads the answer, reInit decides whether a failed order is tried
 * again, and cancel_requeue cleans up when it is withdrawn. The ways of giving up all end in
 * StepLifecycle, for the machine at index_.
 */
#include "schedd/dispatch/StartdVacateOutboundTransaction.h"

#include <cerrno>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/lifecycle/StepLifecycle.h"

StartdVacateOutboundTransaction::StartdVacateOutboundTransaction(ScheddStep* step, int index,
                                                                 Dispatch& dispatch, Requeue requeue)
    : StartdStepTransaction(56, step, index, dispatch, requeue) {
    retryLimit = 3;
}

void StartdVacateOutboundTransaction::do_command() {
    static const char* fn = "virtual void StartdVacateOutboundTransaction::do_command()";
    const char* id = step_->id().data();
    string machine = machineName();
    dprintfx(D_STEP, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", id, machine.data());
    if (!(status = routeStepId() && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n", id, machine.data(),
                 errno);
        return;
    }
    // The preset -2 marks an answer that was not filled in, which keeps it apart from the refusal
    // -1.
    int answer = -2;
    status = readAnswer(answer);
    if (!status || answer == -2) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n", id,
                 machine.data());
        return;
    }
    if (answer == -1) {
        // Both calls run under one hold of the step's lock, so no other holder sees the step
        // requeued but not yet rejected. Answers other than -1 need no further work here.
        step_->Lock(fn, __LINE__);
        step_->requeueStep(index_, Status::STATE_REQUEUE);
        dispatch_.lifecycle().rejectStep(step_, index_);
        step_->UnLock(fn, __LINE__);
    }
}

// Returns 1 to try again and 0 to drop the order. With REQUEUE and a limit of 3, the first three
// calls raise retryCount to 1, 2 and 3 and return 1; the fourth makes it 4, forces the machine
// idle and returns 0. Without REQUEUE the count does not move and the result is 1 each time.
int StartdVacateOutboundTransaction::reInit(int) {
    const char* id = step_->id().data();
    string machine = machineName();
    if (requeue_ == REQUEUE) {
        ++retryCount;
        if (retryCount > retryLimit) {
            dprintfx(D_ALWAYS,
                     "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n", id,
                     machine.data());
            dispatch_.lifecycle().forceIdle(step_, index_);
            return 0;
        }
    }
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n", id, machine.data());
    return 1;
}

void StartdVacateOutboundTransaction::cancel_requeue() {
    static const char* fn = "virtual int StartdVacateOutboundTransaction::cancel_requeue()";
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", step_->id().data());
    step_->Lock(fn, __LINE__);
    dispatch_.lifecycle().purgeIdle(step_, index_);
    step_->UnLock(fn, __LINE__);
}
