/*
 * Sends one fence change as a single record and reads nothing back, so a good status means only
 * that the stream accepted the record.
 */
#include "resmgr/FenceNoticeOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"

FenceNoticeOutboundTransaction::FenceNoticeOutboundTransaction(int action, const string& host,
                                                               int destination)
    : OutboundTransAction(320, SOCKET_STREAM), action_(action), host_(host) {
    source_kind = KIND_RESOURCE_MANAGER;
    destination_kind = destination;
}

void FenceNoticeOutboundTransaction::do_command() {
    // The chain stops at the first failure, so a record lacking its host is never closed.
    status = stream_->route(action_) && stream_->route(host_) && stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "The fence notice on the Kelda_schedd of %s cannot be sent.\n", host_.data());
    }
}
