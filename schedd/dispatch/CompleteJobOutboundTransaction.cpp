/*
 * Sends one machine's startd the id of a step, reads back one integer and acts on it through the
 * step lifecycle. do_command runs the exchange and leaves the transport result in status; an
 * answer of 0 removes the step for that machine only. reInit counts the attempts, allows another
 * while the limit is not passed, and otherwise removes the step by its machine index.
 */
#include "schedd/dispatch/CompleteJobOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/lifecycle/StepLifecycle.h"

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(ScheddStep* step, int index,
                                                               Dispatch& dispatch)
    : StartdStepTransaction(89, step, index, dispatch) {
    // Counting from 0, reInit returns 1 for counts 1 to 5 and gives up when the count reaches 6.
    retryLimit = 5;
}

void CompleteJobOutboundTransaction::do_command() {
    const char* id = step_->id().data();
    string machine = machineName();
    dprintfx(D_STEP, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", id, machine.data());
    if (!(status = routeStepId())) {
        dprintfx(D_STEP, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n", id, machine.data());
        return;
    }
    int answer = 1;
    if (!(status = stream_->endofrecord(1) && readAnswer(answer))) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n", id,
                 machine.data());
        return;
    }
    if (answer == 0) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n",
                 id, machine.data());
        dispatch_.lifecycle().forceRemoveByMachine(step_, tableMachine());
    }
}

int CompleteJobOutboundTransaction::reInit(int) {
    ++retryCount;
    if (retryCount <= retryLimit) {
        return 1;
    }
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n",
             step_->id().data(), machineName().data(), retryCount);
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Removing job step.\n");
    dispatch_.lifecycle().forceRemove(step_, index_);
    return 0;
}
