/*
 * Reads a scheduler's registration from the connection and passes it to the registry, which tries
 * to reach that scheduler again. Nothing is written back to the sender, so a failed read shows
 * only in the log and in the status.
 */
#include "resmgr/EventQueueDisabledInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/security/PeerIdentity.h"
#include "resmgr/ResMgrComponents.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"

EventQueueDisabledInboundTransaction::EventQueueDisabledInboundTransaction(NetRecordStream* stream,
                                                                           Machine* peer)
    : InboundTransAction(225, stream, peer) {}

void EventQueueDisabledInboundTransaction::do_command() {
    static const char* fn = "virtual void EventQueueDisabledInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ EventQueueDisabledInboundTransaction transaction received from %s\n",
             stream_->sender_host().data());
    stream_->decode();
    // A registration that was read only in part must not reach the registry, so the command ends
    // here.
    if (!registration_.routeFastPath(*stream_)) {
        dprintfx(D_ALWAYS, "%s: unable to receive scheduler_registration data\n", fn);
        status = 0;
        return;
    }
    components_of(*this).registry->reestablishContact(registration_, fn);
}
