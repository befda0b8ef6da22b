// StartdVacateOutboundTransaction (56): the vacate order of a step to the execution daemon of one machine.
// Body: the step id; answer: one int, -1 meaning the execution daemon refuses to vacate, which makes the
// step rejected on that machine. An order that cannot be delivered is retried up to 3 times (with the
// requeue flag; without it, for ever) and then gives the machine up as idle for the step, as a cancelled
// order does.
#pragma once

#include "schedd/dispatch/StartdStepTransaction.h"

class StartdVacateOutboundTransaction : public StartdStepTransaction {
public:
    StartdVacateOutboundTransaction(ScheddStep* step, int index, Dispatch& dispatch,
                                    Requeue requeue = REQUEUE);

    void do_command() override;
    int reInit(int attempts) override;
    void cancel_requeue() override;
};
