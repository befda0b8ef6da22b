/*
 * Addresses the notice to the region manager kind and sends a bare end of record, whose result
 * alone decides the status.
 */
#include "startd/links/RemoveStartdMonitoringOutboundTransaction.h"

#include "kzrapi/stream/KzStream.h"

RemoveStartdMonitoringOutboundTransaction::RemoveStartdMonitoringOutboundTransaction(const string& old_regmgr)
    : OutboundTransAction(201, SOCKET_STREAM), old_(old_regmgr) {
    destination_kind = KIND_REGION_MANAGER;
}

void RemoveStartdMonitoringOutboundTransaction::do_command() {
    stream_->encode();
    status = stream_->endofrecord(1);
}
