/*
 * Gives the direct transactions to an execution daemon their shared parts: finding the machine by
 * its index, sending the step id and reading an int answer. A derived do_command calls routeStepId
 * first, ends the record itself, and calls readAnswer only if it expects a reply.
 */
#include "schedd/dispatch/StartdStepTransaction.h"

#include "kzrapi/stream/KzStream.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"

StartdStepTransaction::StartdStepTransaction(int code, ScheddStep* step, int index, Dispatch& dispatch,
                                             Requeue requeue)
    : OutboundStepTransAction(code, SOCKET_STREAM, step, requeue), index_(index), dispatch_(dispatch) {
    source_kind = KIND_SCHEDD;
    destination_kind = KIND_STARTD;
}

ScheddMachine* StartdStepTransaction::tableMachine() const {
    return step_ != nullptr ? step_->machine(index_) : nullptr;
}

string StartdStepTransaction::machineName() const {
    ScheddMachine* m = tableMachine();
    return m != nullptr ? m->name() : string();
}

bool StartdStepTransaction::routeStepId() {
    stream_->encode();
    string id = step_ != nullptr ? step_->id() : string();
    return stream_->route(id) != 0;
}

// When skiprecord fails, route is not called and answer keeps the caller's value, so a caller can
// preset a marker.
bool StartdStepTransaction::readAnswer(int& answer) {
    stream_->decode();
    return stream_->skiprecord() && stream_->route(answer);
}
