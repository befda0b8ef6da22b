/*
 * Ends, vacates or holds a step as the negotiator asks, by passing the terminate type and the user
 * name to terminate_step under the step's lock. All three fields are read before an empty id is
 * refused, and the answer is sent once the step is unlocked. A step that is not held is answered
 * with 1, and its removed report follows the answer.
 */
#include "schedd/lifecycle/JobTerminateInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"
#include "schedd/lifecycle/TerminateStep.h"

void JobTerminateInboundTransaction::do_command() {
    static const char* fn = "virtual void JobTerminateInboundTransaction::do_command()";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    string id;
    string user;
    int type = 0;
    int result = -1;
    bool unknown = false;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from CM.\n");
    } else {
        dprintfx(D_TRANSACTION, "@@@ TERMINATE_JOB from CM stepid %s\n", id.data());
        if (!stream_->route(user)) {
            dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving user name from CM.\n");
        } else if (!stream_->route(type)) {
            dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
        } else if (id.empty()) {
            dprintfx(D_SCHEDULER, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        } else {
            // The log shows the type as received; the call below turns 4 into 5 and passes other
            // types, such as 2, unchanged.
            dprintfx(D_STEP, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.data(),
                     terminate_type_name(type));
            Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(id, fn), fn);
            if (!step || step->step() == nullptr) {
                dprintfx(D_STEP, "TERMINATE_STEP: No ScheddStep found for step %s.\n", id.data());
                dprintfx(D_STEP, "TERMINATE_STEP: Assuming step %s already removed.\n", id.data());
                unknown = true;
            } else {
                step->Lock(fn, __LINE__);
                // The negotiator sends no signal: a signal request does nothing to the step.
                terminate_step(lifecycle, step.get(), type == 4 ? 5 : type, nullptr, user);
                step->UnLock(fn, __LINE__);
            }
            // Says that the request was handled; nothing that terminate_step does to the step
            // changes this answer.
            result = 1;
        }
    }
    stream_->encode();
    status = stream_->route(result) && stream_->endofrecord(1);
    if (unknown) {
        lifecycle.reports().tellCMRemovedId(id);
    }
}
