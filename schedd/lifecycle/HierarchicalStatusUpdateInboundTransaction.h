// HierarchicalStatusUpdateInboundTransaction (158 "HierarchicalStatusCmd"): an execution daemon whose parent
// in the tree of execution daemons cannot be reached sends the statuses it holds for a step, several
// machines at once, straight to the job manager. Wire: step id (XDR string), dispatch time (XDR int, 0
// unknown), the routed AttributedSet<KzMachine, Status> of the machines the report covers; the answer and
// the number of networks follow as for JobStatus (63).
//
// The sender must be an authenticated execution daemon (root) on a machine of the step; only pairs that
// name machines of the step are applied. A report for a step this job manager does not hold (or for an
// older dispatch of it) is refused, and every machine it names is told to drop the step (tree order 161);
// so is each machine of a report that the step does not have.
#pragma once

#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/model/AttributedList.h"

class HierarchicalCommunique;
class ScheddStep;

class StepLifecycle;

class HierarchicalStatusUpdateInboundTransaction : public InboundTransAction {
public:
    // The step lifecycle applies the statuses.
    using Component = StepLifecycle;
    using StatusSet = AttributedSet<KzMachine, Status>;

    HierarchicalStatusUpdateInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(158, stream, peer) {}

    // Works without the framework's global control: the step's write lock orders it against every other
    // operation on the step.
    void set_thread_control() override;
    void do_command() override;

    // Tells every machine of the received set to drop the step (tree order 161 with the received dispatch
    // time).
    void stepNotFound();

private:
    string step_id_;
    StatusSet set_;
    long long dispatch_time_ = 0;
};
