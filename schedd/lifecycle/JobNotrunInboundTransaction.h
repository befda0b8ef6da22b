// JobNotrunInboundTransaction (65 "JobNotRun"): the negotiator says that a step cannot run at all. The
// negotiator's explanation is appended to the step's messages and the step ends Not Run (13); the step of an
// API job goes to Not Run in place and its API process ends the job.
//
// Wire: step id (XDR string), the explanation (XDR string). Answer: one XDR int, 1 when both fields were
// read (also for a step the job manager does not hold, which is left alone), -1 otherwise, and the end of
// the record. Only the central manager may send it (the central-manager rule on the authenticated sender).
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class JobNotrunInboundTransaction : public InboundTransAction {
public:
    // The step lifecycle ends the step.
    using Component = StepLifecycle;
    JobNotrunInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(65, stream, peer) {}

    void do_command() override;
};
