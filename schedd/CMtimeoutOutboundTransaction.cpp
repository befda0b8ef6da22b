/*
 * Sends the stored name as one record; status is true only if both the name and the record's end
 * went out.
 */
#include "schedd/CMtimeoutOutboundTransaction.h"

#include "kzrapi/stream/KzStream.h"

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const string& cm)
    : OutboundTransAction(66, SOCKET_STREAM), cm_(cm) {
    destination_kind = KIND_MASTER;
}

void CMtimeoutOutboundTransaction::do_command() {
    stream_->encode();
    status = stream_->route(cm_) && stream_->endofrecord(1);
}
