/*
 * Ties the forced removal of a step to the destruction of its notice, so the removal follows
 * however the sending ended.
 */
#include "schedd/lifecycle/APINotifyOutboundTransaction.h"

#include "kzrapi/model/Machine.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/StepLifecycle.h"

APINotifyOutboundTransaction::APINotifyOutboundTransaction(ScheddStep* step, StepLifecycle& lifecycle)
    : ZolEventOutboundTransaction(step), lifecycle_(lifecycle) {}

APINotifyOutboundTransaction::~APINotifyOutboundTransaction() {
    if (step_ == nullptr || job_ == nullptr || job_->job() == nullptr) {
        return;
    }
    // The queue's machine is the submitting host's: the step is removed there when it is one of the step's.
    string submit_host = host();
    // With no matching machine the loop runs out, and the completing mark and the heartbeat stay
    // as they were.
    for (int i = 0; i < step_->machineTableSize(); ++i) {
        ScheddMachine* m = step_->machine(i);
        if (m == nullptr || Machine::nameCompare(m->name().data(), submit_host.data()) != 0) {
            continue;
        }
        // Once this is set, completeJobCommand refuses the job with -1.
        job_->completing = 1;
        job_->stopHeartbeat();
        lifecycle_.forceRemove(step_, i);
        break;
    }
}
