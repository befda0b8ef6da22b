// StepOrderSender: the orders the step lifecycle and the step reports give a step's execution daemons. The
// dispatch component implements it; the lifecycle holds only this interface, so that it does not depend on
// dispatch (dispatch builds on the lifecycle, never the other way round). Every call runs with the caller
// holding the step's write lock (ScheddStep::Lock), as Dispatch's own operations do.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/Vector.h"

class HierarchicalCommunique;
class KwStep;
class ScheddMachine;
class ScheddStep;

class StepOrderSender {
public:
    virtual ~StepOrderSender() = default;

    // A job order to every machine of the step that still needs it; machines already at rest move to their
    // final state at once. 1 when no machine needed the order, 0 when at least one order went out.
    virtual int sendCommands(ScheddStep* step, KwStep* kw, int command, int* value) = 0;
    // A job order to the listed machines (list form), or through a communique whose destinations the caller
    // added (communique form).
    virtual void sendHierJobCmd(const string& step_id, int command, Vector<string>& destinations,
                                Vector<string>* machines, long long dispatch_time, int* value) = 0;
    virtual void sendHierJobCmd(HierarchicalCommunique* hc, const string& step_id, int command,
                                Vector<string>* machines, long long dispatch_time, int preempt,
                                int* value) = 0;
    // The preempt (95) or resume (96) order to every machine of the step's machine table.
    virtual void sendPreemptOrResume(ScheddStep* step, int command, int preempt) = 0;
    // The master-port notice of a parallel step once every machine is starting.
    virtual void tryToSendMasterPort(ScheddStep* step) = 0;
    // When every machine is starting: the step becomes starting, and a parallel step's first machine gets
    // the initiate-execution order.
    virtual void tryToEnqueue(ScheddStep* step) = 0;
    // The direct complete order (CompleteJobOutboundTransaction) to the step's machine at index.
    virtual void sendCompleteJob(ScheddMachine* machine, ScheddStep* step, int index) = 0;
    // The direct preempt order (StartdPreemptOutboundTransaction) to the step's machine at index.
    virtual void sendStartdPreempt(ScheddMachine* machine, ScheddStep* step, int index) = 0;
    // The direct wall-clock limit extension (ExtendWallClockLimitsOutboundTransaction) to the step's
    // primary machine.
    virtual void sendExtendWallClockLimits(ScheddMachine* primary, ScheddStep* step, long long seconds,
                                           int hard, int soft) = 0;
};
