// MpichReadyInboundTransaction (164 "MpichReadyCmd"): the starter of an MPICH step's master task announces
// the port the master listens on. Wire: the step id, the port (int); nothing is answered. The port is kept
// in the step, and the master-port notice goes down the step's execution daemons once every machine is
// starting.
#pragma once

#include "schedd/dispatch/StarterRequest.h"

class MpichReadyInboundTransaction : public StarterRequest {
public:
    MpichReadyInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;

    int masterPort() const { return master_port_; }

private:
    int master_port_ = 0;
};
