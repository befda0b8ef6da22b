// FenceScheddInboundTransaction (320): the resource manager tells this job manager that it is fenced
// (action 1: its spool was moved to another job manager; it discarded this job manager's reset) or that the
// fence is lifted (0). Body: int action, string host (this host); no answer. Only the resource manager (a
// daemon of its kind, as the connection's credential proved) is heard. A fenced job manager starts no step
// for an external scheduler (217 answers -5).
#pragma once

#include "kzrapi/net/TransAction.h"

class ManagerLinks;

class FenceScheddInboundTransaction : public InboundTransAction {
public:
    FenceScheddInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(320, stream, peer) {}
    using Component = ManagerLinks;
    void do_command() override;
};
