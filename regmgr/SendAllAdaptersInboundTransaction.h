// SendAllAdaptersInboundTransaction (120, "SendAllAdapters"): an execution daemon's machine record with its
// adapter list, as one counted byte string (the record encoded into an in-memory record stream). Nothing
// is answered. Only the node's execution daemon may send it (RegMgrCommands.cpp). The bytes are handed to a
// SendAllAdaptersLocalTransaction on the sending machine's in-process queue, which takes the interfaces into
// monitoring; the connection's thread only reads. Runs without the global control lock.
#pragma once

#include "regmgr/NodeInboundTransaction.h"

class SendAllAdaptersInboundTransaction : public NodeInboundTransaction {
public:
    SendAllAdaptersInboundTransaction(NetRecordStream* stream, Machine* peer);

    void do_command() override;
};
