#include "schedd/lifecycle/JobControlSignalInboundTransaction.h"

#include <ctime>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/SenderChecks.h"
#include "schedd/ServedComponent.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/lifecycle/JobControl.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"
#include "schedd/lifecycle/StepStates.h"

namespace {

const char* kLabel = "virtual void JobControlSignalInboundTransaction::do_command()";

const char* type_name(int type) {
    switch (type) {
        case 0:
            return "TERMINATE_REMOVE";
        case 1:
            return "TERMINATE_VACATE";
        case 2:
            return "TERMINATE_VACATE_HOLD";
        case 3:
            return "TERMINATE_SYSTEM_HOLD";
        case 4:
            return "TERMINATE_SIGNAL";
        default:
            return "TERMINATE_UNKNOWN";
    }
}

// Who ended the step, in its message text: the completion mail names them.
void cancel_note(KwStep* kw, const string& user) {
    const Job* job = kw->job();
    if (job != nullptr && job->apiFlag() == 1) {
        time_t now = kz_time();
        char when[64];
        kw->messages(step_states::catalog_text(20, 47, "The job step was cancelled by %s at: %s\n",
                                               user.data(), ctime_r(&now, when) != nullptr ? when : ""));
    } else if (!user.empty()) {
        kw->messages(user);
    } else {
        dprintfx(D_STEP, "TERMINATE_STEP: No user name stored for terminated step %s.\n", kw->id().data());
    }
}

}  // namespace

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
    dprintfx(D_STEP, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.data(), type_name(type));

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
            lifecycle.reports().tellCMRemovedId(ids[i]);
            if (!sent) {
                return;
            }
            continue;
        }
        KwStep* kw = step->step();
        const Job* job = kw->job();
        bool allowed = job != nullptr && sender_may_control_job(stream_, *job) &&
                       (verify.empty() || verify == job->owner()) &&
                       (type != 3 || sender_is_administrator_command(stream_));
        if (!allowed) {
            dprintfx(D_ALWAYS, "TERMINATE: User %s can not terminate step %s\n", sender.data(),
                     ids[i].data());
            reply(-3);
            return;
        }
        step->Lock(fn, __LINE__);
        cancel_note(kw, sender);
        int act = type;
        if (job->apiFlag() == 1 && act != 0) {
            dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n",
                     ids[i].data());
            act = 0;
        }
        int* sig = signal_from_user != 0 ? &signal : nullptr;
        switch (act) {
            case 0:
                // The checkpoint abort of an API job's checkpointing step comes with the checkpoint orders;
                // until then the step is removed.
                lifecycle.doJobRemoveCommand(step.get(), sig);
                break;
            case 1:
                lifecycle.vacateStep(step.get(), sig);
                break;
            case 2:
                kw->flags(kw->flags() | Step::USER_HOLD);
                lifecycle.vacateStep(step.get(), nullptr);
                break;
            case 3:
                kw->flags(kw->flags() | Step::SYSTEM_HOLD);
                lifecycle.vacateStep(step.get(), nullptr);
                break;
            case 4:
                if (sig != nullptr) {
                    lifecycle.dispatch().sendCommands(step.get(), kw, 219, sig);
                } else {
                    dprintfx(D_STEP, "SIGNAL_STEP: Can not get signal value for step %s.\n", ids[i].data());
                    result = -4;
                }
                break;
            default:
                break;
        }
        step->UnLock(fn, __LINE__);
        step.reset();
        if (!reply(result)) {
            return;
        }
    }
}
