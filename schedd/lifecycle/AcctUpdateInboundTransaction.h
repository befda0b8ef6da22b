// AcctUpdateInboundTransaction (60 "AcctUpdate"): an execution daemon sends the usage of a step on its
// machine. Wire: step id (XDR string), the machine's Status (routed Element) whose dispatch usage carries
// the usage; the answer (1 the step is known, 0 it is not) is sent only when the Status arrived.
//
// HierarchicalAcctUpdateInboundTransaction (160 "HierarchicalAcctCmd"): the same for several machines at
// once, gathered up the tree: step id, then a routed AttributedSet<KzMachine, Status>; the answer is 1 for
// a known step, -1 otherwise.
//
// Both take usage only from an authenticated execution daemon (root), and only for machines of the step:
// a machine's usage goes into the step's Status of that machine, and once as many reports as the step has
// machines arrived the step's usage totals are recomputed.
#pragma once

#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/model/AttributedList.h"

class KwStep;
class ScheddStep;

class StepLifecycle;

class AcctUpdateInboundTransaction : public InboundTransAction {
public:
    // The step lifecycle takes the usage.
    using Component = StepLifecycle;
    AcctUpdateInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(60, stream, peer) {}

    void do_command() override;

    // The received usage of a machine into the step (under the step's write lock): the step's Status of the
    // machine takes it, the report is counted, and the totals are recomputed once every machine reported.
    // False when the step has no Status for the machine.
    static bool takeUsage(ScheddStep* step, KzMachine& machine, Status& received);

private:
    string step_id_;
};

class HierarchicalAcctUpdateInboundTransaction : public InboundTransAction {
public:
    // The step lifecycle takes the usage.
    using Component = StepLifecycle;
    using StatusSet = AttributedSet<KzMachine, Status>;

    HierarchicalAcctUpdateInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(160, stream, peer) {}

    // Works without the framework's global control, under the step's write lock.
    void set_thread_control() override;
    void do_command() override;

private:
    string step_id_;
    StatusSet set_;
};
