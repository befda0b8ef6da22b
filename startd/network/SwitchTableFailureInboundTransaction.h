// SwitchTableFailureInboundTransaction (92, "SwitchTableFailureCmd"): a starter could not unload the switch
// table of some windows of an adapter. Body: the adapter's name, then the window ids (a routed vector of
// int); answered with int 0. The adapter of this machine of that name, when it is a switch adapter, takes
// the failed windows. Only the starters send it: root on this host.
#pragma once

#include "startd/InboundStartd.h"

class SwitchTableFailureInboundTransaction : public InboundUserCmd {
public:
    SwitchTableFailureInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundUserCmd(92, stream, peer) {}

    void do_command() override;

protected:
    bool senderAllowed() override;
};
