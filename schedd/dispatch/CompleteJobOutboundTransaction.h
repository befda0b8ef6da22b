// CompleteJobOutboundTransaction (89): the order to the execution daemon of one machine to complete a step
// of an API job. Body: the step id; answer: one int, 0 meaning the execution daemon does not have the step,
// which forces the machine removed for it. An order that cannot be delivered six times forces it removed
// too.
#pragma once

#include "schedd/dispatch/StartdStepTransaction.h"

class CompleteJobOutboundTransaction : public StartdStepTransaction {
public:
    CompleteJobOutboundTransaction(ScheddStep* step, int index, Dispatch& dispatch);

    void do_command() override;
    int reInit(int attempts) override;
};
