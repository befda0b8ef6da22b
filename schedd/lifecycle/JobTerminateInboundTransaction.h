// JobTerminateInboundTransaction (133 "JobTerminate"): the negotiator ends, vacates or holds one step on an
// administrator's request; only the central manager may send it. Wire (XDR): step id (string), the
// canceller's user name (string, recorded in the step's messages), terminate type (int, as JobControlSigCmd's
// but without a signal: type 4 does nothing to the step). Answer, one XDR int and the end of the record: 1
// handled (also for a step the job manager does not hold, which is reported removed, 8); -1 a field did not
// arrive or the step id is empty.
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class JobTerminateInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    JobTerminateInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(133, stream, peer) {}

    void do_command() override;
};
