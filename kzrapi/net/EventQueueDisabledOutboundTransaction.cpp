/*
 * Encodes a scheduler registration for the resource manager without the control lock, and reads no
 * answer.
 */
#include "kzrapi/net/EventQueueDisabledOutboundTransaction.h"

#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Thread.h"

EventQueueDisabledOutboundTransaction::EventQueueDisabledOutboundTransaction(
    SchedulerRegistration* registration)
    : OutboundTransAction(225, SOCKET_STREAM),
      registration_(registration, "EventQueueDisabledOutboundTransaction") {
    destination_kind = KIND_RESOURCE_MANAGER;
}

void EventQueueDisabledOutboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void EventQueueDisabledOutboundTransaction::do_command() {
    stream_->encode();
    // A failed routeFastPath skips endofrecord, so a partly encoded record is not ended here;
    // success leaves status untouched.
    if (!registration_->routeFastPath(*stream_) || !stream_->endofrecord(1)) {
        status = 0;
    }
}
