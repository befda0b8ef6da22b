// JobDeleteInboundTransaction (204 "DeleteJob"): a job is taken out of the job manager for good (an external
// scheduler's job, which stays queued after its steps ended so that the scheduler can read it). Wire: job id
// (XDR string), the requester's user name (XDR string; not trusted, only logged). Answer: one XDR int and the
// end of the record: 0 deleted (job queue record, spool files and job tree), 1 no such job, 2 the sender may
// not delete it, 3 a step of the job is in a running-like state (nothing deleted). No answer when a field
// does not arrive.
//
// Who may delete: the job's owner (the uid the connection proved) or an administrator; the name in the body
// does not count, an empty one is no pass. The steps of a built-in scheduler's job that are still idle or
// held are reported removed to the negotiator, which would otherwise keep them.
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class JobDeleteInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    JobDeleteInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(204, stream, peer) {}

    void do_command() override;
};
