// ScheddMachine: every machine object of the job manager (the machine factory makes them). Besides the
// framework's KzMachine it keeps the queue of the steps active on the machine, so that the steps to vacate
// on a purged machine can be found; each entry holds a step reference.
#pragma once

#include <functional>

#include "kzrapi/model/KzMachine.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/lib/UiList.h"

class ScheddStep;

class ScheddMachine : public KzMachine {
public:
    explicit ScheddMachine(const string& name = string());
    ~ScheddMachine() override;

    // Calls fn for every queued step, in order. The steps are taken from the queue under the queue lock,
    // each with a reference held for the call, and fn runs without that lock: fn may lock the step, and a
    // step's holder takes the queue lock while it holds the step (enqueueStep, dequeueStep).
    virtual void scanQueuedSteps(const std::function<void(ScheddStep*)>& fn);
    // Appends the step (a step may stand in the queue more than once), with a step reference.
    virtual void enqueueStep(ScheddStep* step);
    // Takes the first occurrence of the step off the queue and releases its reference.
    virtual void dequeueStep(ScheddStep* step);

    // The number of queued entries (for tests and dumps).
    int queuedStepCount();
    // Whether the step stands in the queue.
    bool isQueued(ScheddStep* step);
    // The position of the step's first entry (0 first), -1 when absent.
    int queuePosition(ScheddStep* step);

private:
    Semaphore queue_lock_;
    UiList<ScheddStep> queued_steps_;
};
