/*
 * Carries out the negotiator's preempt and resume requests for a single step. Both handlers read
 * their fields, send the acknowledgement, and then hand the step action to on_step as a callback.
 * on_step finds the step, holds its lock while the action runs, and reports to the negotiator when
 * the step is unknown or its new state could not be stored. Since the acknowledgement precedes the
 * lookup, it says nothing about the outcome; these state reports do.
 */
#include "schedd/lifecycle/JobPreemptTransactions.h"

#include <functional>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/JobControl.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

namespace {

// The acknowledgement the negotiator gets before the step is looked at.
bool ack(NetRecordStream* stream) {
    // route reads into or writes from its argument depending on the stream's direction, so the
    // constant needs a variable.
    int one = 1;
    stream->encode();
    return stream->route(one) && stream->endofrecord(1);
}

// Runs act on the step under its write lock; an unknown step is reported removed, one that kept its state
// because it could not be stored is reported in that state.
void on_step(StepLifecycle& lifecycle, const string& id, const char* tag, const char* label,
             const std::function<job_control::Outcome(ScheddStep*)>& act) {
    static const char* fn = "void JobPreemptTransactions::on_step()";
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(id, label), label);
    if (!step || step->step() == nullptr) {
        dprintfx(D_ALWAYS, "%s: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", tag, id.data());
        lifecycle.reports().tellCMRemovedId(id);
        return;
    }
    // The lock covers the action and the report after it, so the state sent is the one the action
    // left, with no other holder of the lock changing it in between.
    step->Lock(fn, __LINE__);
    if (act(step.get()) == job_control::NOT_STORED) {
        lifecycle.reports().tellCM(step.get(), step->step()->state());
    }
    step->UnLock(fn, __LINE__);
}

}  // namespace

void JobPreemptInboundTransaction::do_command() {
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    dprintfx(D_STEP, "PREEMPT command received.\n");
    string id;
    string preempting;
    int adapter = 0;
    if (!job_control::readPreempt(*stream_, id, preempting, adapter, "CM")) {
        return;
    }
    // status records only whether the acknowledgement was sent. A failed send is logged and the
    // preemption still goes ahead.
    status = ack(stream_);
    if (!status) {
        dprintfx(D_ALWAYS, "PREEMPT: Error sending ack to CM for step %s.\n", id.data());
    }
    dprintfx(D_STEP, "Got PREEMPT command for step %s, preempting step %s.\n", id.data(), preempting.data());
    on_step(lifecycle, id, "PREEMPT", "jobPreemptCommand->findStep", [&](ScheddStep* step) {
        return job_control::preemptStep(lifecycle, step, preempting, adapter, false);
    });
}

void JobResumeInboundTransaction::do_command() {
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    dprintfx(D_STEP, "RESUME command received.\n");
    string id;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ JobResume stepid %s\n", id.data());
    status = ack(stream_);
    if (!status) {
        dprintfx(D_ALWAYS, "RESUME: Error sending ack to CM for step %s.\n", id.data());
    }
    dprintfx(D_STEP, "Got RESUME command for step %s.\n", id.data());
    on_step(lifecycle, id, "RESUME", "jobResumeCommand->findStep",
            [&](ScheddStep* step) { return job_control::resumeStep(lifecycle, step); });
}
