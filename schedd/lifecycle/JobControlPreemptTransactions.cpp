/*
 * Serves the resume and preempt commands, which differ only in the fields they read, their words
 * and numbers, and the change made to a step. Each do_command reads its fields, hands
 * for_each_step a Words table and a function that changes one step, and sends back the single
 * result for the whole request. The loop resolves the id, checks the sender and holds the step's
 * write lock around the change, as the job_control functions require.
 */
#include "schedd/lifecycle/JobControlPreemptTransactions.h"

#include <functional>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/SenderChecks.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/JobControl.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

namespace {

// The words of one of the two commands in its log lines and answers.
struct Words {
    const char* tag;       // "RESUME", "PREEMPT"
    const char* step_tag;  // "RESUME_STEP", "PREEMPT_STEP"
    const char* label;     // the findStep label
    const char* verb;      // "resume", "preempt"
    int not_found;         // the answer for no such id, job or step
    int not_allowed;       // the answer for a sender who may not
    int refused_step;      // the answer for a step the command does not apply to
};

// Resolves id, checks the sender for each step and runs act on it under its write lock; the answer.
int for_each_step(StepLifecycle& lifecycle, NetRecordStream* stream, const string& id, const Words& w,
                  const std::function<job_control::Outcome(ScheddStep*)>& act) {
    static const char* fn = "int JobControlPreemptTransactions::for_each_step()";
    JobStore& store = lifecycle.store();
    Vector<string> ids(0, 5);
    switch (job_control::stepIds(store, id, w.label, ids)) {
        case job_control::NOT_AN_ID:
            dprintfx(D_ALWAYS, "%s: Can not get proc id %s.\n", w.tag, id.data());
            return w.not_found;
        case job_control::NO_JOB:
            dprintfx(D_STEP, "%s: No ScheddJob found for job %s.\n", w.step_tag, id.data());
            dprintfx(D_STEP, "%s: Assuming job %s already removed.\n", w.step_tag, id.data());
            return w.not_found;
        case job_control::STEPS:
            break;
    }
    const string sender = sender_user_name(stream);
    int result = 1;
    for (int i = 0; i < ids.size(); ++i) {
        // The Ref takes over the reference findStep returned and releases it at the end of each
        // pass, also on the early returns.
        Ref<ScheddStep> step = Ref<ScheddStep>::adopt(store.findStep(ids[i], w.label), w.label);
        if (!step || step->step() == nullptr) {
            dprintfx(D_ALWAYS, "%s: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", w.tag,
                     ids[i].data());
            // A missing step does not end the request. With three steps of which the second is
            // gone, the first and third are still handled, and the answer is not_found if both
            // succeed.
            lifecycle.reports().tellCMRemovedId(ids[i]);
            result = w.not_found;
            continue;
        }
        const Job* job = step->step()->job();
        // Checked before the lock is taken, so a refused sender never holds up the step. A step
        // without a job counts as not allowed.
        if (job == nullptr || !sender_may_control_job(stream, *job, lifecycle.registrations())) {
            dprintfx(D_ALWAYS, "%s: User %s can not %s step %s\n", w.tag, sender.data(), w.verb,
                     ids[i].data());
            return w.not_allowed;
        }
        step->Lock(fn, __LINE__);
        job_control::Outcome outcome = act(step.get());
        step->UnLock(fn, __LINE__);
        // The lock is already released here, so the return leaves nothing locked. If the second of
        // three steps is refused, the third is not tried.
        if (outcome != job_control::DONE) {
            return w.refused_step;
        }
    }
    return result;
}

void answer(InboundTransAction& t, NetRecordStream* stream, int result, const char* tag, const string& id) {
    // Switches the stream from receiving to sending; without it route would try to read the result
    // instead of writing it.
    stream->encode();
    t.status = stream->route(result) && stream->endofrecord(1);
    if (!t.status) {
        dprintfx(D_ALWAYS, "%s: Error sending ack to API for step %s.\n", tag, id.data());
    }
}

}  // namespace

void JobControlResumeInboundTransaction::do_command() {
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    dprintfx(D_STEP, "RESUME command received.\n");
    string id;
    string user;
    // The user name is read only to take it off the stream; permission rests on the authenticated
    // sender.
    if (!stream_->route(id) || !stream_->route(user)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from API.\n");
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ JobResume stepid %s\n", id.data());
    dprintfx(D_STEP, "Got RESUME command for step %s.\n", id.data());
    static const Words w{"RESUME", "RESUME_STEP", "jobControlResumeCommand->findStep", "resume", -2, -3, -4};
    int result = for_each_step(lifecycle, stream_, id, w,
                               [&](ScheddStep* step) { return job_control::resumeStep(lifecycle, step); });
    answer(*this, stream_, result, "RESUME", id);
}

void JobControlPreemptInboundTransaction::do_command() {
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    dprintfx(D_STEP, "PREEMPT command received.\n");
    string id;
    string preempting;
    int adapter = 0;
    if (!job_control::readPreempt(*stream_, id, preempting, adapter, "API")) {
        return;
    }
    dprintfx(D_STEP, "Got PREEMPT command for step %s, preempting step %s.\n", id.data(), preempting.data());
    // Both refusals answer -3, so unlike resume, with its -4, the caller cannot tell a forbidden
    // sender from an unsuitable step; the log line can.
    static const Words w{"PREEMPT", "PREEMPT_STEP", "jobControlPreemptCommand->findStep", "preempt", -2, -3,
                         -3};
    // The final true turns on the checks for a user's request. Capturing by reference works
    // because for_each_step runs the function before it returns.
    int result = for_each_step(lifecycle, stream_, id, w, [&](ScheddStep* step) {
        return job_control::preemptStep(lifecycle, step, preempting, adapter, true);
    });
    answer(*this, stream_, result, "PREEMPT", id);
}
