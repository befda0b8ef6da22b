/*
 * Asks the daemon behind the transaction's queue for one number in an empty request and hands the
 * answer to the shared JobKeys object.
 */
#include "schedd/ResetResMgrOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/JobKeys.h"

ResetResMgrOutboundTransaction::ResetResMgrOutboundTransaction(JobKeys* keys)
    : OutboundTransAction(22, SOCKET_STREAM), keys_(keys) {}

void ResetResMgrOutboundTransaction::do_command() {
    static const char* fn = "virtual void ResetResMgrOutboundTransaction::do_command()";
    MachineQueue* q = queue();
    string host = q != nullptr ? q->host() : string();
    dprintfx(D_STEP, "%s: Sending request for job key range to resource manager daemon on %s.\n", fn,
             host.data());
    stream_->encode();
    // Ending the record sends the empty request; it must succeed before the stream turns to
    // decoding for the answer.
    if (!stream_->endofrecord(1)) {
        status = 0;
        return;
    }
    unsigned int base = 0;
    stream_->decode();
    if (!stream_->skiprecord() || !stream_->route(base)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive job key range from resource manager daemon on %s.\n", fn,
                 host.data());
        status = 0;
        return;
    }
    dprintfx(D_STEP, "%s: Setting job key range to %08x.\n", fn, base);
    if (keys_ != nullptr) {
        // Widening from unsigned keeps large bases positive: ffffffff becomes 4294967295, not -1.
        keys_->base(static_cast<long long>(base));
    }
}
