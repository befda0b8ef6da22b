// SendAllAdaptersLocalTransaction: the second half of transaction 120, run inside the region manager on the
// sending machine's in-process queue. It decodes the received record into the machine and takes the node's
// interfaces into monitoring anew: every record of the machine leaves the adapter status path, every usable
// interface of the new list (address and netmask neither empty nor "0.0.0.0"; the members of an aggregate
// in its place) enters it in HB_UNKNOWN, the machine becomes HB_UNKNOWN, its heartbeat map goes to its
// execution daemon (190) and its name joins the region machine list.
//
// Locks: the node's machine, then the region manager's own (LockOrder.h), from before the decode until the
// region machine list is updated. A record that cannot be decoded changes nothing and is not tried again
// (it would not decode any better).
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/datum.h"

class RegMgrMachine;
struct RegMgrComponents;

class SendAllAdaptersLocalTransaction : public OutboundTransAction {
public:
    // Takes the buffer (freed with the transaction).
    SendAllAdaptersLocalTransaction(RegMgrComponents& components, RegMgrMachine* machine, datum buffer);
    ~SendAllAdaptersLocalTransaction() override;

    void set_thread_control() override;
    void do_command() override;
    int reInit(int) override { return 0; }

private:
    RegMgrComponents& components_;
    Ref<RegMgrMachine> machine_;
    datum buffer_;
};
