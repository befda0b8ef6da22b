// The negotiator's preempt and resume of one step; only the central manager may send them.
//
// JobPreemptInboundTransaction (95 "JobPreempt"). Wire (XDR): step id (string), preempting step id
// (string), adapter preemptable (int). JobResumeInboundTransaction (96 "JobResume"). Wire: step id
// (string). Both answer one XDR int 1 and the end of the record as soon as the fields are read; a refusal
// is only logged. A step the job manager does not hold is reported removed (8), and a step that could not be
// stored in its new state is reported in the state it keeps, so the negotiator's copy stays true.
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class JobPreemptInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    JobPreemptInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(95, stream, peer) {}

    void do_command() override;
};

class JobResumeInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    JobResumeInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(96, stream, peer) {}

    void do_command() override;
};
