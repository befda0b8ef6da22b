/*
 * Acknowledges the request with 1 first and then, for any code but 182, lets the links to the
 * central manager send again.
 */
#include "schedd/EnableNegotiatorQueueInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ServedComponent.h"

// The code is the low 24 bits of the received command word, so 0x010000b6 gives 182; without a
// stream it is 118.
EnableNegotiatorQueueInboundTransaction::EnableNegotiatorQueueInboundTransaction(NetRecordStream* stream,
                                                                                 Machine* peer)
    : InboundTransAction(stream != nullptr ? static_cast<int>(stream->command() & 0xffffff) : 118, stream,
                         peer) {}

void EnableNegotiatorQueueInboundTransaction::do_command() {
    static const char* fn = "virtual void EnableNegotiatorQueueInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ EnableNegotiatorQueue\n");
    stream_->encode();
    int one = 1;
    // A failed acknowledgement is only logged; the negotiator queue is still enabled below.
    if (!stream_->route(one) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n", fn,
                 machine() != nullptr ? machine()->name().data() : "(unknown)");
    }
    if (code_ == 182) {
        // The queues to other clusters join the daemon with the multicluster services.
        return;
    }
    served<ManagerLinks>(*this).enableNegotiator();
}
