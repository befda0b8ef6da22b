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
    // Works without the framework's global control: the decode of the body, the spool files and the job
    // queue's syncs of concurrent arrivals overlap. The job's trees, its first step, the job queue, the
    // spool and the queues to the managers each have locks of their own.
    void set_thread_control() override;
    void do_command() override;
};
