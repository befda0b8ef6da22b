// OutboundStepTransAction: the base of the job manager's outbound transactions about a step (reports,
// notifications, orders to execution daemons). It holds a step reference while it lives, and keeps the
// step's list of transactions in flight: the queue's enqueued/dequeued go to the step as well, so that a
// step returning to idle or removed can purge what is still queued for it.
#pragma once

#include "kzrapi/net/TransAction.h"

class ScheddStep;

class OutboundStepTransAction : public OutboundTransAction {
public:
    enum Requeue { NO_REQUEUE = 0, REQUEUE = 1 };

    OutboundStepTransAction(int code, SocketType type, ScheddStep* step, Requeue requeue = NO_REQUEUE);
    ~OutboundStepTransAction() override;

    void enqueued(MachineQueue* queue) override;
    void dequeued() override;
    void cancel() override { cancel_requeue(); }
    virtual void cancel_requeue() {}

    ScheddStep* step() const { return step_; }
    Requeue requeueFlag() const { return requeue_; }
    int retryCount = 0;
    int retryLimit = 0;

protected:
    ScheddStep* step_;
    Requeue requeue_;
};
