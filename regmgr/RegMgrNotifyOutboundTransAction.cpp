/*
 * Sends transaction 189 to the master with no body, so status depends solely on whether
 * endofrecord succeeds.
 */
#include "regmgr/RegMgrNotifyOutboundTransAction.h"

#include "kzrapi/thread/Thread.h"

RegMgrNotifyOutboundTransAction::RegMgrNotifyOutboundTransAction() : OutboundTransAction(189, SOCKET_STREAM) {
    source_kind = KIND_REGION_MANAGER;
    destination_kind = KIND_MASTER;
}

void RegMgrNotifyOutboundTransAction::set_thread_control() {
    Thread::loseControl();
}

void RegMgrNotifyOutboundTransAction::do_command() {
    status = stream_->endofrecord(1);
}
