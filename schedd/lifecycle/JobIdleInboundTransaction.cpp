/*
 * Puts the steps named by an id back to idle, one after another, and sends a single integer for
 * the whole request. The id is first expanded to a list of step ids; each step is then looked up,
 * checked against the sender, and requeued and stored under its own lock. A step that cannot be
 * stored is returned to its former state before the lock is released. The result variable both
 * carries the answer and decides whether the loop goes on.
 */
#include "schedd/lifecycle/JobIdleInboundTransaction.h"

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

// The states a step is made idle from: Reject Pending, Vacate Pending, Rejected, Vacated and Hold.
bool may_idle(int state) {
    // Idle itself is not accepted, so a request for a step that is already idle is answered with
    // -3.
    return state == Step::STATE_REJECT_PENDING || state == Step::STATE_VACATE_PENDING ||
           state == Step::STATE_REJECTED || state == Step::STATE_VACATED || state == Step::STATE_HOLD;
}

}  // namespace

void JobIdleInboundTransaction::do_command() {
    static const char* fn = "void KwDaemon::jobIdleCommand(KzStream&)";
    static const char* label = "jobIdleCommand->findStep";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    JobStore& store = lifecycle.store();
    dprintfx(D_STEP, "IDLE command received.\n");
    string id;
    string user;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "IDLE: Cannot receive stepid from API.\n");
        return;
    }
    if (!stream_->route(user)) {
        dprintfx(D_ALWAYS, "IDLE: Cannot receive user name from API.\n");
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ JobIdle stepid %s\n", id.data());
    dprintfx(D_STEP, "Got IDLE command for step %s.\n", id.data());
    const string sender = sender_user_name(stream_);
    int result = 1;
    Vector<string> ids(0, 5);
    switch (job_control::stepIds(store, id, fn, ids)) {
        case job_control::NOT_AN_ID:
            dprintfx(D_ALWAYS, "IDLE: Can not get proc id %s.\n", id.data());
            result = -4;
            break;
        case job_control::NO_JOB:
            dprintfx(D_STEP, "IDLE_STEP: No ScheddJob found for job %s.\n", id.data());
            dprintfx(D_STEP, "IDLE_STEP: Assuming job %s already removed.\n", id.data());
            result = -4;
            break;
        case job_control::STEPS:
            break;
    }
    // Results -2 and -3 stop the loop, while -4 lets it go on. With three steps of which the
    // second is unknown, the first and third can still become idle, yet the answer is -4 because
    // nothing sets result back to 1.
    for (int i = 0; result != -2 && result != -3 && i < ids.size(); ++i) {
        Ref<ScheddStep> step = Ref<ScheddStep>::adopt(store.findStep(ids[i], label), label);
        if (!step || step->step() == nullptr) {
            dprintfx(D_ALWAYS, "IDLE: Cannot find step %s. Sending Step::STATE_REMOVED to API.\n",
                     ids[i].data());
            lifecycle.reports().tellCMRemovedId(ids[i]);
            result = -4;
            continue;
        }
        KwStep* kw = step->step();
        const Job* job = kw->job();
        // This check comes before the lock is taken, so the break below has no lock to release.
        if (job == nullptr || !sender_may_control_job(stream_, *job, lifecycle.registrations())) {
            dprintfx(D_ALWAYS, "IDLE: User %s can not idle step %s\n", sender.data(), ids[i].data());
            result = -2;
            break;
        }
        step->Lock(fn, __LINE__);
        // Read under the lock, so the state that is tested is also the one restored if the write
        // fails.
        const int before = kw->state();
        if (!may_idle(before)) {
            dprintfx(D_STEP, "IDLE: Step %s not vacated, rejected or hold.  Unable to idle.\n",
                     ids[i].data());
            result = -3;
        } else {
            // Copied before it is cleared below, since the undo path needs the old value.
            const string preempting = kw->preemptingStepId();
            store.requeueStep(step.get(), Step::STATE_IDLE);
            kw->preemptingStepId(string());
            if (store.writeStepToJobQueue(kw, fn) < 0) {
                // Not stored: the step stays as it was, so the job queue and the daemon agree.
                dprintfx(D_ALWAYS, "IDLE: Cannot store step %s in the job queue; it stays as it was.\n",
                         ids[i].data());
                // Undoes both changes made above, the state and the preempting step id, while the
                // lock is still held.
                store.requeueStep(step.get(), before);
                kw->preemptingStepId(preempting);
                result = -3;
            }
        }
        step->UnLock(fn, __LINE__);
    }
    stream_->encode();
    status = stream_->route(result) && stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "IDLE: Error sending ack to API for step %s.\n", id.data());
    }
}
