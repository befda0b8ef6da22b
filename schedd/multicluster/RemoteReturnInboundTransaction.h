// RemoteReturnInboundTransaction (136 "RemoteReturnCmd"): return data for a command of this cluster, from
// an inbound job manager of another cluster over the link, or from a job manager of this cluster. It is
// acknowledged (1 received, 0 not readable) and delivered to the command's listener when that is a
// machine of this cluster (RemoteJobs::deliverReturnData). Wire: the return data as an element; the
// acknowledgement in a record of its own.
#pragma once

#include "kzrapi/net/TransAction.h"

class JobArrival;

class RemoteReturnInboundTransaction : public InboundTransAction {
public:
    using Component = JobArrival;
    RemoteReturnInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(136, stream, peer) {}

    void do_command() override;
};
