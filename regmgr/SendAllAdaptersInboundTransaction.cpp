/*
 * Reads one counted byte string from the connection and queues it undecoded as a local
 * transaction, so that decoding and locking happen on the machine's own queue.
 */
#include "regmgr/SendAllAdaptersInboundTransaction.h"

#include <cstdlib>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/MachineQueues.h"
#include "regmgr/RegMgrComponents.h"
#include "regmgr/SendAllAdaptersLocalTransaction.h"

SendAllAdaptersInboundTransaction::SendAllAdaptersInboundTransaction(NetRecordStream* stream, Machine* peer)
    : NodeInboundTransaction(120, stream, peer) {}

void SendAllAdaptersInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ SendAllAdaptersInboundTransaction\n");
    const char* name = peer_ != nullptr ? peer_->name().data() : "";
    datum buffer{nullptr, 0};
    stream_->decode();
    if (!stream_->route(&buffer)) {
        dprintfx(D_ALWAYS,
                 "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n", name);
        // A failed decode may leave a partly filled buffer, so the same route in XDR_FREE mode
        // releases it.
        stream_->xdrs()->x_op = XDR_FREE;
        stream_->route(&buffer);
        status = 0;
        return;
    }
    RegMgrComponents* c = nullptr;
    RegMgrMachine* machine = nullptr;
    if (!parts(c, machine)) {
        // Until the local transaction takes the buffer, an early exit has to free it.
        std::free(buffer.dptr);
        return;
    }
    machine->queues().queueLocal(new SendAllAdaptersLocalTransaction(*c, machine, buffer));
}
