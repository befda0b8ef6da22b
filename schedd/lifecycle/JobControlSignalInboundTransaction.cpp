/*
 * Serves a request to terminate a step or all steps of a job. The fields are read in a fixed order
 * and checked first, and a failure there gets one answer and ends the request. The id is then
 * resolved to step ids, and each step is looked up, checked against the sender, and terminated
 * under its write lock. Answers go out inside the loop, one per step handled, so a job of three
 * steps can bring three answers.
 */
#include "schedd/lifecycle/JobControlSignalInboundTransaction.h"

#include <ctime>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/StepVars.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/SenderChecks.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/JobControl.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"
#include "schedd/lifecycle/TerminateStep.h"

namespace {

const char* kLabel = "virtual void JobControlSignalInboundTransaction::do_command()";

}  // namespace

// Also reports whether the answer went out, which the step loop uses to decide whether to go on.
bool JobControlSignalInboundTransaction::reply(int value) {
    stream_->encode();
    status = stream_->route(value) && stream_->endofrecord(1);
    return status != 0;
}

void JobControlSignalInboundTransaction::do_command() {
    static const char* fn = "void JobControlSignalInboundTransaction::do_command()";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    string id;
    string user;
    int type = 0;
    string verify;
    int signal = 0;
    int signal_from_user = 0;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from API.\n");
        reply(-1);
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ TERMINATE_JOB from API stepid %s\n", id.data());
    const char* failure = nullptr;
    // The chain stops at the first field that does not arrive, so later ones are not read and the
    // message names the field that failed.
    if (!stream_->route(user)) {
        failure = "TERMINATE_STEP: Error receiving user name from API.\n";
    } else if (!stream_->route(type)) {
        failure = "TERMINATE_STEP: Error receiving terminate type from API.\n";
    } else if (!stream_->route(verify)) {
        failure = "TERMINATE_STEP: Error receiving verify user name from API.\n";
    } else if (!stream_->route(signal)) {
        failure = "TERMINATE_STEP: Error receiving signal from API.\n";
    } else if (!stream_->route(signal_from_user)) {
        failure = "TERMINATE_STEP: Error receiving sig_from_user from API.\n";
    }
    if (failure != nullptr) {
        dprintfx(D_ALWAYS, "%s", failure);
        reply(-1);
        return;
    }
    if (id.empty()) {
        dprintfx(D_SCHEDULER, "TERMINATE_STEP: Step id sent by API was NULL. Sending API -1 ack.\n");
        reply(-1);
        return;
    }
    // The canceller is the authenticated sender, whatever name the body carries.
    const string sender = sender_user_name(stream_);
    dprintfx(D_STEP, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.data(),
             terminate_type_name(type));

    Vector<string> ids(0, 5);
    switch (job_control::stepIds(lifecycle.store(), id, kLabel, ids)) {
        case job_control::NOT_AN_ID:
            dprintfx(D_ALWAYS, "TERMINATE: Can not get proc id %s.\n", id.data());
            reply(-2);
            return;
        case job_control::NO_JOB:
            dprintfx(D_STEP, "TERMINATE_STEP: No ScheddJob found for job %s.\n", id.data());
            dprintfx(D_STEP, "TERMINATE_STEP: Assuming job %s already removed.\n", id.data());
            reply(-2);
            return;
        case job_control::STEPS:
            break;
    }
    if (ids.size() == 0) {
        // A job without steps: nothing to do, and the caller still gets its answer.
        reply(-2);
        return;
    }
    int result = 1;
    for (int i = 0; i < ids.size(); ++i) {
        Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(ids[i], kLabel), kLabel);
        if (!step || step->step() == nullptr) {
            dprintfx(D_STEP, "TERMINATE_STEP: No ScheddStep found for step %s.\n", ids[i].data());
            dprintfx(D_STEP, "TERMINATE_STEP: Assuming step %s already removed.\n", ids[i].data());
            result = -2;
            bool sent = reply(result);
            // Sent even when the answer could not be delivered, so the removal is reported before
            // the failed reply ends the loop.
            lifecycle.reports().tellCMRemovedId(ids[i]);
            if (!sent) {
                return;
            }
            continue;
        }
        KwStep* kw = step->step();
        const Job* job = kw->job();
        // All three conditions must hold: the sender may control the job, a verify name, if given,
        // equals the job's owner, and type 3 comes from an administrator's command. The null test
        // stands first because the later terms dereference job.
        bool allowed = job != nullptr && sender_may_control_job(stream_, *job, lifecycle.registrations()) &&
                       (verify.empty() || verify == job->owner()) &&
                       (type != 3 || sender_is_administrator_command(stream_));
        if (!allowed) {
            dprintfx(D_ALWAYS, "TERMINATE: User %s can not terminate step %s\n", sender.data(),
                     ids[i].data());
            reply(-3);
            return;
        }
        step->Lock(fn, __LINE__);
        // The signal is passed by pointer so that null can mean the user gave none; a signal of 0
        // with signal_from_user set is still passed on. A negative return gives -4, and unlike -3
        // it does not end the loop.
        if (terminate_step(lifecycle, step.get(), type, signal_from_user != 0 ? &signal : nullptr, sender) <
            0) {
            result = -4;
        }
        step->UnLock(fn, __LINE__);
        // Gives up the reference before the answer is sent, so a slow receiver does not keep the
        // step held; the lock is released already.
        step.reset();
        // Once an answer cannot be sent, the remaining steps are left as they are; those already
        // handled are not undone.
        if (!reply(result)) {
            return;
        }
    }
}
