// JobRemoveInboundTransaction (6 "JobRemove"): the negotiator removes a step on a user's request. Wire: step
// id (XDR string), the name of the user who removes it (XDR string). Answer: one XDR int and the end of the
// record: 1 the removal is under way, or the job manager holds no such step (it is taken as removed, and the
// negotiator gets a removed report carrying only the id); -1 a field did not arrive or the step id is empty.
// Only the central manager may send it.
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class JobRemoveInboundTransaction : public InboundTransAction {
public:
    // The step lifecycle removes the step.
    using Component = StepLifecycle;
    JobRemoveInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(6, stream, peer) {}

    void do_command() override;
};
