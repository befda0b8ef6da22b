/*
 * Gives derived transactions one shared exchange, sendParms, which reports the step that failed so
 * that each can react in its own way.
 */
#include "schedd/multicluster/RemoteParmsOutboundTransaction.h"

#include "kzrapi/stream/KzStream.h"

RemoteParmsOutboundTransaction::RemoteParmsOutboundTransaction(int code, CmdParms* parms, int destination)
    : OutboundTransAction(code, SOCKET_STREAM), parms_(parms, "RemoteParmsOutboundTransaction") {
    source_kind = KIND_SCHEDD;
    // A negative destination leaves destination_kind as the base class set it.
    if (destination >= 0) {
        destination_kind = destination;
    }
}

// ack is meaningful only with SENT; status is zero after each other result.
RemoteParmsOutboundTransaction::Exchange RemoteParmsOutboundTransaction::sendParms(int& ack) {
    stream_->encode();
    Element* e = parms_.get();
    if (!(status = stream_->route(e))) {
        return NOT_ROUTED;
    }
    if (!(status = stream_->endofrecord(1))) {
        return NO_END_OF_RECORD;
    }
    stream_->decode();
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        return NO_ACK;
    }
    return SENT;
}
