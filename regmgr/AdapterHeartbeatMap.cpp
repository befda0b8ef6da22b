/*
 * Sends one heartbeat map to an execution daemon and waits for its reply. Each stage of do_command
 * puts its outcome in status and returns at the first failure, so a nonzero status at the end
 * means that the map was sent and a reply arrived.
 */
#include "regmgr/AdapterHeartbeatMap.h"

#include "kzrapi/base/dprintf.h"

AdapterHeartbeatMap::AdapterHeartbeatMap(KzAdapterHeartbeat* map)
    : OutboundTransAction(190, SOCKET_STREAM), map_(map, "AdapterHeartbeatMap OutboundTransaction") {
    source_kind = KIND_REGION_MANAGER;
    destination_kind = KIND_STARTD;
}

AdapterHeartbeatMap::~AdapterHeartbeatMap() = default;

void AdapterHeartbeatMap::do_command() {
    dprintfx(D_TRANSACTION, "AdapterHeartbeatMap OutboundTransaction\n");
    stream_->encode();
    // A null map sends nothing and counts as a failed send.
    status = map_ ? map_->routeFastPath(*stream_) : 0;
    if (!status) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send heartbeat map to startd.\n");
        return;
    }
    status = stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send endofrecord to startd.\n");
        return;
    }
    int ack = -1;
    stream_->decode();
    status = stream_->skiprecord() && stream_->route(ack);
    if (!status) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to receive acknowledgement.\n");
    }
}
