// RmStartJobStepInboundTransaction (217 "RmJobStepStartCmd"): an external scheduler, which did its own
// placement, orders the job manager to start an idle step on the resources it chose. Wire: the
// RmStartJobStepParms Element (kzrapi/model/RmStartJobStepParms.h), then the end of the record. Answer: one
// XDR int and the end of the record: -2 no such step, -3 the step is not idle (nothing changed), -1 refused
// (a machine the configuration does not know, an order without machines, a sender that is not the job's
// scheduler, or initiateStepStart's refusal), -4 no job keys, 1 started. No answer when the parameters
// cannot be read.
//
// Who may send it: an administrator, or the job's registered scheduler (the identity the resource manager
// proved for the registration the job's scheduler id names). The filter refuses, before the body is read,
// every sender that is neither an administrator nor any registered scheduler; once the step is known, a
// registered scheduler that is not the job's own is refused (-1) with a log line.
//
// assign_resources builds the step's dispatch data from the order as takeDispatch does from the
// negotiator's, in the framework step model's placement operations (kzrapi/model/Step.h, Node.h):
// Step::saveNodes keeps the nodes as they were (the templates: the first node and its first task); a
// serial step (every job type but 1 and 5) has them replaced by the one node Step::expandStep(1, 1, ...)
// makes, its task the master task, on the first entry's machine (Node::addMachine) with the CPUs of that
// entry's first task entry. A parallel step (1 and 5) places each machine entry on the first node whose
// non-master task (Node::getAnyNonMasterTask) runs as many instances per machine as the entry has tasks:
// the entry's task ids are appended to that task's, and a node made by this order counts one machine and
// the entry's tasks more; an entry whose task count no node has gets a node of its own (expandStep(1,
// count, first node, its non-master task, the entry's ids or none), one machine, that many instances per
// machine; for a job not of the API whose step has the master-task flag, with a copy of the step's master
// task, Step::copyMasterTask: its variables and resource requirements, as nodes hold no task variables of
// their own, running one instance there). Each task entry's instance is bound to the CPUs of that entry
// alone (a CpuUsage each). Step::refreshMachineList then makes the machine list (a Status per machine) and
// the machine count, and Step::addTaskInstances the task instances: the ids the entries named (an entry
// without task entries numbers them on), the first node's master task once on the first machine.
// The machines are looked up as the configuration knows them (a machine stanza, then the process's object);
// each network entry becomes one of the step's KzNetworkUsage records (Step::addNetworkUsage; window mode
// 0 and 2 kept, any other stored as 1). A step of job type 4 takes the order's class text, when it has
// one, as its class; every started step keeps the order's start flag (1 or 0).
//
// A refused order leaves the step as it was: an unknown machine before anything is built, and a start
// initiateStepStart refuses puts the kept nodes back (Step::restoreNodes) and drops the order's dispatch
// data; an accepted one forgets the kept copy.
//
// The step's write lock is held from the lookup to the reply.
#pragma once

#include "kzrapi/net/TransAction.h"

class Dispatch;
class KwStep;
class RmStartJobStepParms;
class ScheddStep;

class RmStartJobStepInboundTransaction : public InboundTransAction {
public:
    using Component = Dispatch;
    RmStartJobStepInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(217, stream, peer) {}

    int commandFilter() override;
    void do_command() override;
    // False (logged, nothing changed) when an entry names a machine the configuration does not know or the
    // order has no machine.
    static bool assign_resources(KwStep* step, RmStartJobStepParms& parms);
    // assign_resources, the dispatch time and start flag, then initiateStepStart on the step (its write lock
    // held); its answer, or -1 when the order could not be placed. A refusal leaves the step's nodes as
    // they were before the order and drops its dispatch data.
    static int startStep(Dispatch& dispatch, ScheddStep* step, RmStartJobStepParms& parms);
};
