// StartdPreemptOutboundTransaction (95) and StartdResumeOutboundTransaction (96): the preempt and resume
// orders of a step to the execution daemon of one machine. Body: the step id; nothing is answered. Retried
// until they are delivered or cancelled with the step's other transactions.
#pragma once

#include "schedd/dispatch/StartdStepTransaction.h"

class StartdPreemptOutboundTransaction : public StartdStepTransaction {
public:
    StartdPreemptOutboundTransaction(ScheddStep* step, int index, Dispatch& dispatch);
    void do_command() override;
};

class StartdResumeOutboundTransaction : public StartdStepTransaction {
public:
    StartdResumeOutboundTransaction(ScheddStep* step, int index, Dispatch& dispatch);
    void do_command() override;
};
