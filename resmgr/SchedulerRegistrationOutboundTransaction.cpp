/*
 * Sends a job manager a list of registrations and the action to take with them. The list and the
 * action must be set before the transaction runs; do_command then writes list, action and end of
 * record in that order, and the first write that fails sets status to 0 and ends the attempt.
 */
#include "resmgr/SchedulerRegistrationOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Thread.h"

SchedulerRegistrationOutboundTransaction::SchedulerRegistrationOutboundTransaction()
    : OutboundTransAction(210, SOCKET_STREAM) {
    source_kind = KIND_RESOURCE_MANAGER;
    destination_kind = KIND_SCHEDD;
    // The list must not delete registrations that others share; its counted reference keeps each
    // one alive until the send.
    list_.ownsElements = 0;
    list_.refCounted = true;
}

void SchedulerRegistrationOutboundTransaction::addSchedulerRegistration(SchedulerRegistration* registration) {
    ContextList<SchedulerRegistration>::cursor_t cursor = nullptr;
    list_.insert_last(registration, cursor);
}

void SchedulerRegistrationOutboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void SchedulerRegistrationOutboundTransaction::do_command() {
    static const char* fn = "virtual void SchedulerRegistrationOutboundTransaction::do_command()";
    stream_->encode();
    if (!list_.routeFastPath(*stream_)) {
        dprintfx(D_SCHEDULER, "%s: unable to send the list of SchedulerRegistration objects\n", fn);
        status = 0;
        return;
    }
    if (!stream_->route(action_)) {
        dprintfx(D_SCHEDULER, "%s: unable to send _scheduler_registration_action\n", fn);
        status = 0;
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D_SCHEDULER, "%s: unable to send endofrecord\n", fn);
        status = 0;
    }
}
