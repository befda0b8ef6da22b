/*
 * Sends a single name to a daemon over a stream connection, with the destination kind chosen by
 * the caller.
 */
#include "kzrapi/net/NameNoticeOutboundTransaction.h"

#include "kzrapi/stream/KzStream.h"

NameNoticeOutboundTransaction::NameNoticeOutboundTransaction(int code, const string& name, int destination)
    : OutboundTransAction(code, SOCKET_STREAM), name_(name) {
    destination_kind = destination;
}

void NameNoticeOutboundTransaction::do_command() {
    stream_->encode();
    // If the name can't be written, the record isn't ended.
    status = stream_->route(name_) && stream_->endofrecord(1);
}
