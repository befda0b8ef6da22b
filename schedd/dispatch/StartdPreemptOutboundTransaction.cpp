/*
 * Sends the preempt and resume orders of a step to one machine's execution daemon. The two classes
 * differ only in their transaction code and log prefix: each do_command writes the step id with
 * routeStepId and leaves the rest to send_step_order, whose result becomes the transaction's
 * status. Nothing is read back, so status 1 means written, not carried out.
 */
#include "schedd/dispatch/StartdPreemptOutboundTransaction.h"

#include <cerrno>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/ScheddStep.h"

namespace {

// The body both orders share: the step id and the end of the record, with the order's log texts.
int send_step_order(const char* prefix, const string& id, const string& machine, bool id_sent,
                    KzStream& stream) {
    // The caller routes the id and passes in the outcome, since routeStepId is a protected member
    // that this free function cannot call.
    dprintfx(D_STEP, "%s: Step %s enqueued to Startd on %s.\n", prefix, id.data(), machine.data());
    if (!id_sent) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot send id to %s.  errno = %d.\n", prefix, id.data(),
                 machine.data(), errno);
        return 0;
    }
    if (!stream.endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord to %s. errno = %d.\n", prefix, machine.data(), errno);
        return 0;
    }
    return 1;
}

}  // namespace

// No requeue argument is given, so the base constructor's default, NO_REQUEUE, applies.
StartdPreemptOutboundTransaction::StartdPreemptOutboundTransaction(ScheddStep* step, int index,
                                                                   Dispatch& dispatch)
    : StartdStepTransaction(95, step, index, dispatch) {}

void StartdPreemptOutboundTransaction::do_command() {
    string machine = machineName();
    bool sent = routeStepId();
    status = send_step_order("PREEMPT_JOB", step_->id(), machine, sent, *stream_);
}

StartdResumeOutboundTransaction::StartdResumeOutboundTransaction(ScheddStep* step, int index,
                                                                 Dispatch& dispatch)
    : StartdStepTransaction(96, step, index, dispatch) {}

void StartdResumeOutboundTransaction::do_command() {
    string machine = machineName();
    bool sent = routeStepId();
    status = send_step_order("RESUME_JOB", step_->id(), machine, sent, *stream_);
}
