// MpichTerminateStepInboundTransaction (166 "MpichTerminateStepCmd"): an MPICH process of a running step
// gives up: its message is added to the step's messages and the step is removed. Wire: step id (XDR string),
// the message (XDR string); no answer.
//
// Only a process on a machine of the step that runs as the job's owner (or as root) may end the step: the
// sender's host and user are the ones its credential proved.
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class MpichTerminateStepInboundTransaction : public InboundTransAction {
public:
    // The step lifecycle removes the step.
    using Component = StepLifecycle;
    MpichTerminateStepInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(166, stream, peer) {}

    void do_command() override;

private:
    string step_id_;
    string message_;
};
