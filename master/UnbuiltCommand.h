// UnbuiltCommand: the entry of a transaction that the master's table names but this master does not carry
// out yet (the manager elections and heartbeats, checkpoint orders). It reads nothing, logs the refusal with
// the sender and what is missing, and ends the connection, so that the sender sees a failure at once instead
// of an answer that pretends the work was done. The table entry's data pointer is the text naming what is
// missing.
#pragma once

#include "kzrapi/net/TransAction.h"

class UnbuiltCommand : public InboundTransAction {
public:
    UnbuiltCommand(NetRecordStream* stream, Machine* peer) : InboundTransAction(0, stream, peer) {}
    void do_command() override;
};
