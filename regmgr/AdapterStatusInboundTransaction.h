// AdapterStatusInboundTransaction (191, "AdapterStatus"): an execution daemon refreshes the region
// manager's record of its machine: the body is the machine record as an Element, decoded into the sending
// machine under its lock; nothing is answered. The region manager stays the authority on heartbeat states:
// the machine's state and the states of the interfaces it monitors are kept as they were, whatever the
// record carries. Only the node's execution daemon may send it (RegMgrCommands.cpp). Runs without the global
// control lock.
#pragma once

#include "regmgr/NodeInboundTransaction.h"

class AdapterStatusInboundTransaction : public NodeInboundTransaction {
public:
    AdapterStatusInboundTransaction(NetRecordStream* stream, Machine* peer);

    void do_command() override;
};
