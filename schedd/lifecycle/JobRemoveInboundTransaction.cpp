/*
 * Removes a step on the negotiator's request and records who asked for it. The canceller is
 * written to the step's messages first, then StepLifecycle is told to remove the step, both under
 * the step's lock. The answer is sent after the lock is released. For a step that is not held the
 * answer is still 1, and a separate removed report follows it.
 */
#include "schedd/lifecycle/JobRemoveInboundTransaction.h"

#include <ctime>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"
#include "schedd/lifecycle/StepStates.h"

void JobRemoveInboundTransaction::do_command() {
    static const char* fn = "void KwDaemon::jobRemoveCommand(KzStream&)";
    static const char* label = "jobRemoveCommand->findStep";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    string id;
    string user;
    int ack = -1;
    bool unknown = false;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving step id from CM.\n");
    } else {
        dprintfx(D_TRANSACTION, "@@@ JobRemove stepid %s\n", id.data());
        // The user name is read before the id is tested, so an empty id gets its -1 after both
        // fields were taken from the stream.
        if (!stream_->route(user)) {
            dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving user name from CM.\n");
        } else if (id.empty()) {
            dprintfx(D_ALWAYS, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        } else {
            dprintfx(D_STEP, "REMOVE_STEP: Step %s queueing remove.\n", id.data());
            Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(id, label), label);
            if (!step || step->step() == nullptr) {
                dprintfx(D_ALWAYS, "REMOVE_STEP: No ScheddStep found for step %s.\n", id.data());
                dprintfx(D_ALWAYS, "REMOVE_STEP: Assuming step %s already removed.\n", id.data());
                unknown = true;
            } else {
                step->Lock(fn, __LINE__);
                KwStep* kw = step->step();
                const Job* job = kw->job();
                // A step of an API job gets a full sentence with name and time, and gets it even
                // when the user name is empty; other steps get the bare name.
                if (job != nullptr && job->apiFlag() == 1) {
                    time_t now = kz_time();
                    // ctime_r needs room for at least 26 characters and ends its text with a
                    // newline of its own.
                    char when[64];
                    string text =
                        step_states::catalog_text(20, 47, "The job step was cancelled by %s at: %s\n",
                                                  user.data(), ctime_r(&now, when) != nullptr ? when : "");
                    kw->messages(text);
                } else if (!user.empty()) {
                    // Who removed the step: the completion mail names them.
                    kw->messages(user);
                } else {
                    dprintfx(D_ALWAYS, "REMOVE_STEP: No user name stored for cancelled step %s.\n",
                             id.data());
                }
                lifecycle.doJobRemoveCommand(step.get(), nullptr);
                step->UnLock(fn, __LINE__);
            }
            ack = 1;
        }
    }
    stream_->encode();
    status = stream_->route(ack) && stream_->endofrecord(1);
    if (unknown) {
        lifecycle.reports().tellCMRemovedId(id);
    }
}
