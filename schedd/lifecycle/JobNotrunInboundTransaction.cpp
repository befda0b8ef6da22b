/*
 * Takes the negotiator's notice that a step cannot run, ends the step through StepLifecycle, and
 * answers. The id and the explanation are read first, then the step is looked up and notRun is
 * called under its lock. The answer goes out last, after the lock is released, so it follows the
 * work instead of preceding it.
 */
#include "schedd/lifecycle/JobNotrunInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

void JobNotrunInboundTransaction::do_command() {
    static const char* fn = "void KwDaemon::jobNotrunCommand(KzStream&)";
    static const char* label = "jobNotrunCommand";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    string id;
    string messages;
    int ack = -1;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
    } else {
        dprintfx(D_TRANSACTION, "@@@ JobNotRun stepid %s\n", id.data());
        if (!stream_->route(messages)) {
            dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
        } else {
            dprintfx(D_SCHEDULER, "NOT_RUN: Received messages: %s", messages.data());
            dprintfx(D_STEP, "NOT_RUN: Marking step %s \"not runnable\".\n", id.data());
            Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(id, label), label);
            if (step && step->step() != nullptr) {
                step->Lock(fn, __LINE__);
                static_cast<StepLifecycle*>(data())->notRun(step.get(), messages);
                step->UnLock(fn, __LINE__);
            }
            // Reached with or without a step found, so an id that is not held is not answered as
            // an error.
            ack = 1;
        }
    }
    stream_->encode();
    status = stream_->route(ack) && stream_->endofrecord(1);
}
