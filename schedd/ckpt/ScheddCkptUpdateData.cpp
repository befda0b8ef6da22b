#include "schedd/ckpt/ScheddCkptUpdateData.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/StepVars.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/ckpt/ScheddCkptParms.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

namespace {

constexpr const char* kLookup = "ScheddCkptUpDate";

bool api_job(ScheddStep* step) {
    return step != nullptr && step->job() != nullptr && step->job()->job() != nullptr &&
           step->job()->job()->apiFlag() == 1;
}

}  // namespace

int ScheddCkptUpdateData::requestCkpt(Step* s) {
    int result = 1;
    string reason;
    if (s->stepVars() == nullptr || s->stepVars()->checkpoint() == StepVars::CKPT_NOT_ENABLED) {
        dprintfx(
            D_ALWAYS,
            "Request to checkpoint job step %s is ignored because checkpointing is not enabled for the job "
            "step.\n",
            stepId().data());
        reason = "checkpointing is not enabled for the job step";
        result = 0;
    }
    if (s->checkpointing() == 1) {
        dprintfx(D_ALWAYS, "Request to checkpoint job step %s is ignored because the job is checkpointing.\n",
                 stepId().data());
        reason = "the job is checkpointing";
        result = 0;
    }
    if (result == 0) {
        dprintfx(D_STEP, "%s Request to checkpoint failed for the following reason: %s\n", stepId().data(),
                 reason.data());
    }
    response(result);
    reply_flag_ = 1;
    return result;
}

int ScheddCkptUpdateData::processCkptStart(Step* s) {
    KwStep* kw = step_ != nullptr ? step_->step() : nullptr;
    if (kw == nullptr) {
        return 1;
    }
    // The primary node repeats the state of a checkpoint after its status reports: a start already
    // recorded changes nothing.
    if (kw->checkpointing() == 1 && kw->ckptNotifyNegotiator() == 1) {
        // The execution daemon starts a step's checkpoint only after the previous one ended, and gives
        // each a later start second than the one before: a later start means the checkpoint under way has
        // ended and its end, on a connection of its own, is still on its way. The new one is the one under
        // way; that end, when it comes, names the earlier start and is passed over.
        if (startTime() > 0 && kw->ckptStartTime > 0 && startTime() > kw->ckptStartTime) {
            dprintfx(D_ALWAYS,
                     "%s Checkpoint started at %lld before the end of the one started at %lld came in.\n",
                     stepId().data(), startTime(), kw->ckptStartTime);
            kw->ckptStartTime = startTime();
            return 1;
        }
        dprintfx(D_STEP, "%s Checkpoint start already recorded; the repeated start is ignored.\n",
                 stepId().data());
        return 1;
    }
    int result = CkptUpdateData::processCkptStart(s);
    kw->ckptStartTime = startTime();
    kw->ckptAwaitingStart = false;
    kw->ckptNotifyNegotiator(1);
    dprintfx(D_ALWAYS, "%s Checkpoint started.\n", stepId().data());
    lifecycle_.reports().tellCMCkpt(this);
    lifecycle_.store().storeCompleteStepStatus(kw, kw->state());
    return result;
}

void ScheddCkptUpdateData::tellRequester(KwStep* kw) {
    static const char* fn = "void ScheddCkptUpdateData::tellRequester(KwStep*)";
    if (kw->ckptApiPort() < 0) {
        return;
    }
    Ref<CkptUpdateData> copy(new CkptUpdateData(), fn);
    copy->assign(*this);
    if (kw->ckptRemote() != nullptr) {
        // The command of another cluster hears of it through the job manager that handed its order on;
        // the step forgets the routing once it is sent.
        Ref<RemoteCmdParms> routing(kw->ckptRemote(), fn);
        kw->ckptRemote(nullptr);
        const string destination = routing->remoteInboundSchedd;
        dprintfx(D_SCALEACROSS, "(ZIDORA) ScheddCkptUpdateData::%s: for remote ckpt command. sname = %s.\n",
                 event() == START_FAILED ? "processCkptStartFail" : "processCkptEnd", destination.data());
        copy->remote(routing.get());
        if (!queue_remote_ckpt_update(destination, copy.get())) {
            dprintfx(D_ALWAYS,
                     "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                     stepId().data(), destination.data());
        }
        return;
    }
    if (!queue_ckpt_update_to_api(kw->ckptRequesterHost(), kw->ckptApiPort(), copy.get())) {
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                 stepId().data(), kw->ckptRequesterHost().data());
    }
}

void ScheddCkptUpdateData::tellNegotiator() {
    lifecycle_.reports().tellCMCkpt(this);
}

void ScheddCkptUpdateData::afterCkpt(KwStep* kw, bool api_ending) {
    const bool ckpt_flag = kw->stepVars() != nullptr && kw->stepVars()->flagIsSet(StepVars::CHECKPOINT);
    // A cancel that came during the checkpoint removes the step at any end of it: left set, it would be
    // lost and remove the step at some later checkpoint's end instead.
    if (ckpt_flag && kw->terminateAfterCkpt) {
        kw->terminateAfterCkpt = false;
        const int state = kw->state();
        if (state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED || state == Step::STATE_NOT_RUN) {
            return;
        }
        dprintfx(D_ALWAYS, "%s The cancel that came during the checkpoint removes the step.\n",
                 stepId().data());
        lifecycle_.removeStep(step_, nullptr);
        return;
    }
    if (ckpt_flag && api_ending) {
        if (kw->vacateAfterCkpt) {
            lifecycle_.vacateStep(step_, nullptr);
            return;
        }
    }
    // The completion that came while the requester waited is applied now that nobody waits.
    if (kw->completionDeferred) {
        kw->completionDeferred = false;
        dprintfx(D_ALWAYS, "%s The completion deferred during the checkpoint is applied (%s).\n",
                 stepId().data(),
                 Step::stateName(static_cast<Step::state_code>(kw->deferredCompletionState)));
        lifecycle_.completeStep(step_, kw->deferredCompletionState);
    }
}

int ScheddCkptUpdateData::processCkptStartFail(Step* s) {
    KwStep* kw = step_ != nullptr ? step_->step() : nullptr;
    if (kw == nullptr) {
        return 0;
    }
    CkptUpdateData::processCkptStartFail(s);
    if (message().length() > 0) {
        kw->messages(message());
    }
    dprintfx(D_ALWAYS, "%s Checkpoint failed to start: %s\n", stepId().data(), message().data());
    tellRequester(kw);
    kw->clearCkptOrder();
    kw->ckptStartTime = 0;
    kw->ckptAwaitingStart = false;
    if (kw->ckptNotifyNegotiator() == 1) {
        tellNegotiator();
        kw->ckptNotifyNegotiator(0);
    }
    lifecycle_.store().storeCompleteStepStatus(kw, kw->state());
    kw->holdAfterCkpt = false;
    afterCkpt(kw, true);
    return 0;
}

int ScheddCkptUpdateData::processCkptEnd(Step* s) {
    KwStep* kw = step_ != nullptr ? step_->step() : nullptr;
    if (kw == nullptr) {
        return 1;
    }
    // The primary node repeats the state of a checkpoint after its status reports: an end with no
    // checkpoint under way changes nothing.
    if (kw->checkpointing() == 0 && kw->ckptApiPort() < 0) {
        dprintfx(D_STEP, "%s Checkpoint end with no checkpoint under way is ignored.\n", stepId().data());
        return 1;
    }
    // ... and an end that names another start than the checkpoint under way (or comes while a new order
    // waits for its start) is the end of an earlier checkpoint.
    if (startTime() > 0 && ((kw->ckptStartTime > 0 && kw->ckptStartTime != startTime()) ||
                            (kw->ckptStartTime == 0 && kw->ckptAwaitingStart))) {
        dprintfx(D_STEP, "%s Checkpoint end of an earlier checkpoint (started at %lld) is ignored.\n",
                 stepId().data(), startTime());
        return 1;
    }
    kw->ckptStartTime = 0;
    kw->ckptAwaitingStart = false;
    const int kind = kw->ckptOrderKind();
    int result = CkptUpdateData::processCkptEnd(s);
    const bool ok = returnCode() == 0;
    dprintfx(D_ALWAYS, "%s Checkpoint ended (%s), return code %d.\n", stepId().data(), eventName(),
             returnCode());
    if (ok && kw->stepVars() != nullptr) {
        kw->stepVars()->flags(kw->stepVars()->flags() | StepVars::CKPT_EXISTS);
    }
    if (message().length() > 0) {
        kw->messages(message());
    }
    if (ok && kind == ScheddCkptParms::CKPT_AND_HOLD) {
        // The user hold with its time: a later vacate reports the step vacated and held.
        kw->setFlags(kw->flags() | Step::USER_HOLD, static_cast<long long>(kz_time()), kw->flagValue(1),
                     kw->flagValue(2));
    }
    if (kw->ckptApiPort() >= 0) {
        tellRequester(kw);
        if (step_ != nullptr) {
            send_ckpt_accounting(lifecycle_, step_, 216);
        }
    }
    kw->clearCkptOrder();
    kw->ckptNotifyNegotiator(0);
    tellNegotiator();
    lifecycle_.store().storeCompleteStepStatus(kw, kw->state());
    afterCkpt(kw, api_job(step_) && (!ok || kind == CkptParms::CKPT));
    return result;
}

void ScheddCkptUpdateData::runProcessData() {
    static const char* fn = "void ScheddCkptUpdateData::runProcessData()";
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle_.store().findStep(stepId(), kLookup), fn);
    if (!step || step->step() == nullptr) {
        dprintfx(D_ALWAYS, "%s Checkpoint update (%s) for a step this job manager does not hold.\n",
                 stepId().data(), eventName());
        return;
    }
    step_ = step.get();
    step->Lock(fn, __LINE__);
    processData(step->step());
    step->UnLock(fn, __LINE__);
    step_ = nullptr;
}
