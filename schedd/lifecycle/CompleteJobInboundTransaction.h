// CompleteJobInboundTransaction (89 "CompleteJob"): the API process of an API job ends the job. Wire: job
// id (XDR string), the job's submission time (XDR int, seconds since the epoch). Answer: one XDR int and
// the end of the record: 0 the job is being completed, -1 refused or failed (no such job, a wrong or zero
// submission time, the job already completing, a sender that may not end it, a field that did not arrive).
//
// Only the job's owner (the uid the connection proved) or an administrator may end a job; the submission
// time must be the job's (0 is refused: only the job manager's own heartbeat completes a job unchecked).
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class CompleteJobInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    CompleteJobInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(89, stream, peer) {}

    void do_command() override;
};
