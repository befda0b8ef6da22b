/*
 * Sends transaction 208 as a bare end of record, so the result of endofrecord alone becomes the
 * transaction's status.
 */
#include "regmgr/RegMgrInfoOutboundTransAction.h"

#include "kzrapi/thread/Thread.h"

RegMgrInfoOutboundTransAction::RegMgrInfoOutboundTransAction() : OutboundTransAction(208, SOCKET_STREAM) {
    source_kind = KIND_REGION_MANAGER;
    destination_kind = KIND_RESOURCE_MANAGER;
}

void RegMgrInfoOutboundTransAction::set_thread_control() {
    Thread::loseControl();
}

void RegMgrInfoOutboundTransAction::do_command() {
    status = stream_->endofrecord(1);
}
