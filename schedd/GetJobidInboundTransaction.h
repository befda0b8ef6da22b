// GetJobidInboundTransaction (30): the submit command asks for a job number. The answer is the job
// manager's host name and the next number, or "Drained" and -1 while the job manager drains.
#pragma once

#include "kzrapi/net/TransAction.h"

class GetJobidInboundTransaction : public InboundTransAction {
public:
    GetJobidInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(30, stream, peer) {}
    void do_command() override;
};
