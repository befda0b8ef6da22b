/*
 * Sends an empty record under the caller's code; status keeps whether that send succeeded.
 */
#include "schedd/ResetCMOutboundTransaction.h"

#include "kzrapi/stream/KzStream.h"

ResetCMOutboundTransaction::ResetCMOutboundTransaction(int code) : OutboundTransAction(code, SOCKET_STREAM) {}

void ResetCMOutboundTransaction::do_command() {
    stream_->encode();
    status = stream_->endofrecord(1);
}
