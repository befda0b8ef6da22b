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
// negotiator's: the machine list with a Status per machine and the machine count, the task instances on
// their machines, each with the CPUs of its own task entry. A serial step takes the first machine entry
// only: one instance of its task there. A parallel step places each machine entry on the first node whose
// non-master task runs as many instances per machine as the entry has tasks; an entry whose task count no
// node has gets a node of its own (a copy of the first node without its master task, running that many
// instances per machine; for a job not of the API whose step has the master-task flag, with a copy of the
// master task running one instance on that node's machine). The entry's task ids name the instances (an
// entry without task entries numbers them on). A master task runs one instance on the first machine. Each
// network entry becomes one of the step's KzNetworkUsage records (window mode 0 and 2 kept, any other stored
// as 1). A step of job type 4 takes the order's class text, when it has one, as its class; every started step
// keeps the order's start flag (1 or 0). Job types 1 and 5 are placed as parallel steps, the others as serial
// ones.
//
// The step's write lock is held from the lookup to the reply.
#pragma once

#include "kzrapi/net/TransAction.h"

class Dispatch;
class KwStep;
class RmStartJobStepParms;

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
};
