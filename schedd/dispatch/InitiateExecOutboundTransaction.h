// InitiateExecOutboundTransaction (64): once every machine of a parallel or PVM step is starting, the
// order to the step's first machine to start the step's execution. Body: the step id; answer: one int, a
// negative one meaning that the execution daemon cannot start it, which vacates the step. A cancelled
// order rejects the step on that machine. Retried by its queue for as long as it fails to reach the
// execution daemon.
#pragma once

#include "schedd/dispatch/StartdStepTransaction.h"

class InitiateExecOutboundTransaction : public StartdStepTransaction {
public:
    InitiateExecOutboundTransaction(ScheddStep* step, int index, Dispatch& dispatch);

    void do_command() override;
    void cancel_requeue() override;
};
