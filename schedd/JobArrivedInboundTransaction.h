// JobArrivedInboundTransaction (34): the submit command sends a job, its executables and its job command
// file; KwDaemon::jobArrivedFromSubmit takes it in.
#pragma once

#include "kzrapi/net/TransAction.h"

class JobArrivedInboundTransaction : public InboundTransAction {
public:
    JobArrivedInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(34, stream, peer) {}
    void do_command() override;
};
