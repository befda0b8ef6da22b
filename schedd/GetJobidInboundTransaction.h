// GetJobidInboundTransaction (30): the submit command asks for a job number. The answer is the job
// manager's host name and the next number, or "Drained" and -1 while the job manager drains.
#pragma once

#include "kzrapi/net/TransAction.h"

class JobArrival;

class GetJobidInboundTransaction : public InboundTransAction {
public:
    GetJobidInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(30, stream, peer) {}
    // The number comes from the arrival's job store, and none while its drain control says drained.
    using Component = JobArrival;
    void do_command() override;
};
