/*
 * Sends one event to one scheduler over a stream and waits for the answer, setting status to 0
 * when either half of the exchange fails. After failures the attempt count goes to reInit, which
 * either allows another attempt or disables the registration's queue and tells the registry.
 */
#include "kzrapi/net/RmEventOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/SchedulerRegistrationManager.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Thread.h"

namespace {

constexpr const char* kLabel = "RmEventOutboundTransaction";

}  // namespace

RmEventOutboundTransaction::RmEventOutboundTransaction(RmEvent* event, SchedulerRegistration* registration,
                                                       SchedulerRegistrationManager* registry)
    : OutboundTransAction(203, SOCKET_STREAM),
      event_(event, kLabel),
      registration_(registration, kLabel),
      registry_(registry) {}

void RmEventOutboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void RmEventOutboundTransaction::do_command() {
    static const char* fn = "virtual void RmEventOutboundTransaction::do_command()";
    // route takes its argument by reference, as the read into ack below shows, so the type needs a
    // local variable.
    int type = event_->sub_type();
    stream_->encode();
    if (!stream_->route(type) || !event_->routeFastPath(*stream_) || !stream_->endofrecord(1)) {
        dprintfx(D_SCHEDULER, "%s: unable to send event %s to %s port %d\n", fn, event_->name(),
                 registration_->host().data(), registration_->port());
        status = 0;
        return;
    }
    // Starts at a value that is not the accepted answer 0.
    int ack = -1;
    stream_->decode();
    if (!stream_->skiprecord() || !stream_->route(ack) || ack != 0) {
        dprintfx(D_SCHEDULER, "%s: no acknowledgement of event %s from %s port %d\n", fn, event_->name(),
                 registration_->host().data(), registration_->port());
        status = 0;
    }
}

int RmEventOutboundTransaction::reInit(int attempts) {
    // With a limit of 3, attempts 1 and 2 return 1, and attempt 3 disables the queue and returns
    // 0.
    if (attempts < SchedulerRegistrationManager::max_delivery_attempts) {
        return 1;
    }
    dprintfx(D_ALWAYS, "Event queue for scheduler %s on %s port %d is disabled after %d failed attempts.\n",
             registration_->id().data(), registration_->host().data(), registration_->port(), attempts);
    registration_->disableQueue();
    if (registry_ != nullptr) {
        registry_->eventQueueDisabled(registration_.get());
    }
    return 0;
}
