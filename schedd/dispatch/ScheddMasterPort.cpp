/*
 * Rejects a parallel step when its master-port notice could not be delivered. reportFailure looks
 * the step up by the notice's id and leaves the choice of machine to
 * reject_on_first_failed_machine, which gets the notice itself and a callback that words the
 * reason.
 */
#include "schedd/dispatch/ScheddMasterPort.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/dispatch/TreeFailures.h"

void ScheddMasterPort::reportFailure() {
    static const char* label = "MasterPortFailed";
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(dispatch_.store().findStep(stepId(), label), label);
    if (!step) {
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", stepId().data());
        return;
    }
    // The local Ref holds the step for the length of this call, so the raw pointer passed here
    // stays valid.
    reject_on_first_failed_machine(dispatch_.lifecycle(), *this, stepId(), step.get(), label,
                                   [this](const string& error, const string& name) {
                                       return string("Sending Master Port Hierarchically for Job (") +
                                              stepId() + ") is failed due to error (" + error + ") on (" +
                                              name + ").\n";
                                   });
}
