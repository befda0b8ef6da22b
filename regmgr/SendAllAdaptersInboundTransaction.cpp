#include "regmgr/SendAllAdaptersInboundTransaction.h"

#include <cstdlib>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/thread/Thread.h"
#include "regmgr/RegMgrComponents.h"
#include "regmgr/SendAllAdaptersLocalTransaction.h"
#include "regmgr/SenderRules.h"

SendAllAdaptersInboundTransaction::SendAllAdaptersInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(120, stream, peer) {}

int SendAllAdaptersInboundTransaction::commandFilter() {
    return execution_daemon_only(stream_);
}

void SendAllAdaptersInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void SendAllAdaptersInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ SendAllAdaptersInboundTransaction\n");
    auto* components = static_cast<RegMgrComponents*>(data());
    auto* machine = dynamic_cast<RegMgrMachine*>(peer_);
    const char* name = peer_ != nullptr ? peer_->name().data() : "";
    datum buffer{nullptr, 0};
    stream_->decode();
    if (!stream_->route(&buffer)) {
        dprintfx(D_ALWAYS,
                 "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n", name);
        stream_->xdrs()->x_op = XDR_FREE;
        stream_->route(&buffer);
        status = 0;
        return;
    }
    if (components == nullptr || machine == nullptr) {
        std::free(buffer.dptr);
        status = 0;
        return;
    }
    machine->queues().queueLocal(new SendAllAdaptersLocalTransaction(*components, machine, buffer));
}
