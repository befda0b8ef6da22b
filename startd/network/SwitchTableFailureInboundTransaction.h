// SwitchTableFailureInboundTransaction (92, "SwitchTableFailureCmd"): a starter could not unload the switch
// table of some windows of an adapter. Body: the adapter's name, then the window ids (a routed vector of
// int); answered with int 0. The adapter of this machine of that name, when it is a switch adapter, takes
// the failed windows that the sender's step holds on it; other windows it names are logged and left alone.
// Only a step's own starter sends it: root on this host whose pid, as the kernel gives it for the Unix
// socket, is the starter pid of a step of the starter table.
#pragma once

#include "startd/InboundStartd.h"

class StarterTable;

class SwitchTableFailureInboundTransaction : public InboundUserCmd {
public:
    using Component = StarterTable;
    SwitchTableFailureInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundUserCmd(92, stream, peer) {}

    // Any authenticated sender is read; only a step's own starter is heard (do_command), as for the
    // starters' other reports.
    void do_command() override;
};
