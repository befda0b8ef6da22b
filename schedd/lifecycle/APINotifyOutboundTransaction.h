// APINotifyOutboundTransaction (29): the notice of ZolEventOutboundTransaction that starts the removal of a
// step through its API process (a step that allocates no machines, a step being removed). When the queue
// lets go of it (sent, or given up after its attempts) and the submitting host is one of the step's
// machines, the job is marked completing, its heartbeat stopped, and the step forced removed on that
// machine.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "schedd/lifecycle/ZolEventOutboundTransaction.h"

class StepLifecycle;

class APINotifyOutboundTransaction : public ZolEventOutboundTransaction {
public:
    APINotifyOutboundTransaction(ScheddStep* step, StepLifecycle& lifecycle);
    ~APINotifyOutboundTransaction() override;

private:
    StepLifecycle& lifecycle_;
};
