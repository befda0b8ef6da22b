/*
 * Sends a step id to a Startd and acts on the one int that comes back. A negative answer vacates
 * the step as a whole, while a cancelled order rejects it only for the machine at index_. The
 * step's lock is taken just around the lifecycle calls, so neither the send nor the wait for the
 * answer holds it.
 */
#include "schedd/dispatch/InitiateExecOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/lifecycle/StepLifecycle.h"

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(ScheddStep* step, int index,
                                                                 Dispatch& dispatch)
    : StartdStepTransaction(64, step, index, dispatch) {}

void InitiateExecOutboundTransaction::do_command() {
    static const char* fn = "virtual void InitiateExecOutboundTransaction::do_command()";
    const char* id = step_->id().data();
    dprintfx(D_TRANSACTION | D_STEP, "EXEC_START: Step %s transmitting to Startd.\n", id);
    status = routeStepId() && stream_->endofrecord(1);
    if (!status) {
        return;
    }
    int answer = 0;
    status = readAnswer(answer);
    // Both tests matter: a failed read must not vacate the step, and a received -1 does while 0 or
    // 5 does not.
    if (status && answer < 0) {
        dprintfx(D_ALWAYS,
                 "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n", id,
                 machineName().data());
        step_->Lock(fn, __LINE__);
        dispatch_.lifecycle().vacateStep(step_, nullptr);
        step_->UnLock(fn, __LINE__);
    }
}

void InitiateExecOutboundTransaction::cancel_requeue() {
    static const char* fn = "virtual int InitiateExecOutboundTransaction::cancel_requeue()";
    dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", step_->id().data());
    step_->Lock(fn, __LINE__);
    dispatch_.lifecycle().purgeReject(step_, index_);
    step_->UnLock(fn, __LINE__);
}
