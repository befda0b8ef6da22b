// JobArrivedInboundTransaction (34): the submit command sends a job, its executables and its job command
// file; the arrival (JobArrival::jobArrivedFromSubmit) takes it in.
#pragma once

#include "kzrapi/net/TransAction.h"

class JobArrival;

class JobArrivedInboundTransaction : public InboundTransAction {
public:
    JobArrivedInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(34, stream, peer) {}
    using Component = JobArrival;
    void do_command() override;
};
