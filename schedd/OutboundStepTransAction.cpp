/*
 * Ties a transaction to its step: the reference taken at construction is dropped at destruction,
 * queue events reach both the base class and the step, and a null step is allowed throughout.
 */
#include "schedd/OutboundStepTransAction.h"

#include "schedd/ScheddStep.h"

OutboundStepTransAction::OutboundStepTransAction(int code, SocketType type, ScheddStep* step, Requeue requeue)
    : OutboundTransAction(code, type), step_(step), requeue_(requeue) {
    if (step_ != nullptr) {
        step_->get_stepRef(
            "OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)");
    }
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (step_ != nullptr) {
        step_->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
    }
}

void OutboundStepTransAction::enqueued(MachineQueue* queue) {
    OutboundTransAction::enqueued(queue);
    if (step_ != nullptr) {
        step_->enqueued(this);
    }
}

// Mirrors enqueued(): the step is told first, the base class last.
void OutboundStepTransAction::dequeued() {
    if (step_ != nullptr) {
        step_->dequeued(this);
    }
    OutboundTransAction::dequeued();
}
