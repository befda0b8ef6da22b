/*
 * Takes in a list of scheduler registrations with an action code, logs each entry, and passes both
 * to the ScheddRegistrations that data() points to.
 */
#include "schedd/SchedulerRegistrationInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/ScheddRegistrations.h"

SchedulerRegistrationInboundTransaction::SchedulerRegistrationInboundTransaction(NetRecordStream* stream,
                                                                                 Machine* peer)
    : InboundTransAction(210, stream, peer) {
    list_.ownsElements = 0;
    list_.refCounted = true;
}

void SchedulerRegistrationInboundTransaction::do_command() {
    static const char* fn = "virtual void SchedulerRegistrationInboundTransaction::do_command()";
    dprintfx(D_ALWAYS, "Receive SchedulerRegistrationInbound.\n");
    dprintfx(D_TRANSACTION, "@@@ SchedulerRegistrationCmd\n");
    stream_->decode();
    // The action follows the list on the stream, so it is read only after the list has decoded;
    // either failure sets status to 0.
    if (!list_.routeFastPath(*stream_)) {
        dprintfx(D_SCHEDULER, "%s: unable to receive the list of SchedulerRegistration objects\n", fn);
        status = 0;
    } else if (!stream_->route(action_)) {
        dprintfx(D_SCHEDULER, "%s: unable to receive _scheduler_registrations_action\n", fn);
        status = 0;
    }
    ContextList<SchedulerRegistration>::cursor_t cursor = nullptr;
    for (SchedulerRegistration* r = list_.next(cursor); r != nullptr; r = list_.next(cursor)) {
        dprintfx(D_ALWAYS, "SchedulerRegistration = <%s, %s, %d>, action = %s\n", r->id().data(),
                 r->host().data(), r->port(), ScheddRegistrations::actionName(action_));
    }
    // This return must stay ahead of apply: action_ starts at 0, replace all, so a failed read
    // would otherwise replace the registrations with whatever part of the list had arrived.
    if (status == 0) {
        return;
    }
    static_cast<ScheddRegistrations*>(data())->apply(list_, action_);
}
