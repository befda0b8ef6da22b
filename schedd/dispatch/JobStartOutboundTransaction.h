// JobStartOutboundTransaction (3): the start of a step on one machine, for a step restarted on a node. The
// body is the step's job cut down to what that machine runs (its own machine, the nodes that use it, the
// master task only on the step's first machine); the answer is one int: -1 the step was already dispatched
// there, 0 the execution daemon cannot start it, any other value started. A refusal rejects the step on
// that machine at once; an order that cannot be delivered is tried 3 times more and then rejects it too,
// as a cancelled one does. While it lives, the machine's order flags carry the direct-start bit.
#pragma once

#include "schedd/dispatch/StartdStepTransaction.h"

class JobStartOutboundTransaction : public StartdStepTransaction {
public:
    JobStartOutboundTransaction(ScheddStep* step, int index, Dispatch& dispatch);
    ~JobStartOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempts) override;
    void cancel_requeue() override;
};
