/*
 * Sends a notice with an empty body: do_command only ends the record, and the result of that
 * becomes the status.
 */
#include "resmgr/RESDnotifyTxOut.h"

#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Thread.h"

RESDnotifyTxOut::RESDnotifyTxOut() : OutboundTransAction(193, SOCKET_STREAM) {
    source_kind = KIND_RESOURCE_MANAGER;
    destination_kind = KIND_MASTER;
}

void RESDnotifyTxOut::set_thread_control() {
    Thread::loseControl();
}

void RESDnotifyTxOut::do_command() {
    status = stream_->endofrecord(1);
}
