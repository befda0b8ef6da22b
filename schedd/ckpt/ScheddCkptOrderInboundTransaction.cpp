/*
 * Takes one checkpoint order from a connection, decides whether its sender may give it and whether
 * the step can follow it now, and then starts the checkpoint or sends back a start error. Orders
 * arrive from users, from an execution daemon of the step, or from another cluster through a job
 * manager of this one, and each route has its own permission test. The step stays locked from the
 * checks to the answer. What an accepted order leaves on the step, such as port, host and routing
 * data, is what ApiNotices::tellCkptAPI later uses when the step ends before the outcome is known.
 */
#include "schedd/ckpt/ScheddCkptOrderInboundTransaction.h"

#include <ctime>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/stream/RouteWord.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/SenderChecks.h"
#include "schedd/ServedComponent.h"
#include "schedd/ckpt/ScheddCkptParms.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/lifecycle/StepLifecycle.h"

namespace {

constexpr const char* kLookup = "ScheddCkptOrder";

bool vars_flag(const KwStep* kw, int mask) {
    // A step without variables counts as having the flag clear.
    return kw->stepVars() != nullptr && kw->stepVars()->flagIsSet(mask);
}

// The owner of the step's job is the sender (its proved uid and name are the job credential's).
bool sender_is_owner(const NetRecordStream& stream, const Job& job) {
    // This only sets the order's administrator mark. Permission has been decided before by
    // sender_may_control_job, so a false result here does not refuse anything.
    PeerIdentity who = PeerIdentity::of(stream);
    const Credential* owner = job.credential();
    return owner != nullptr && who.authenticated() && !PeerIdentity::isDaemonKind(who.kind()) &&
           !who.userName().empty() && who.uid() == owner->uid() && who.userName() == owner->userName();
}

// The cancel note of a checkpoint and cancel: the API's text, or the canceller's name alone (the mail
// reads it as a name).
void note_canceller(KwStep* kw, bool api_job, const string& user) {
    if (!api_job) {
        // Older messages are cleared so that the name stands alone; the API form below leaves them
        // in place.
        kw->clearMessages();
        kw->messages(user);
        return;
    }
    time_t now = kz_time();
    char when[64];
    char text[256];
    // ctime_r needs at least 26 bytes, which when covers. A very long user name cuts the text at
    // 255 characters, losing the time first.
    std::snprintf(text, sizeof text, "The job step was cancelled by %s at: %s\n", user.data(),
                  ctime_r(&now, when) != nullptr ? when : "");
    kw->messages(string(text));
}

// The user of another cluster's order, as the inbound job manager that handed it on mapped it to an
// account of this cluster, is the owner of the step's job or an administrator.
bool mapped_user_may_control(const CkptParms& order, const Job& job) {
    const Credential* owner = job.credential();
    // A mapped uid of 0 or less is refused before the administrator test, so an order mapped to
    // root does not pass by either way.
    if (order.uid() <= 0 || order.userName().empty()) {
        return false;
    }
    if (owner != nullptr && owner->uid() == order.uid() && owner->userName() == order.userName()) {
        return true;
    }
    // An identity is built from the mapped uid and name with the kind of an API client, so the
    // administrator test judges the mapped user and not the job manager on the connection.
    return PeerIdentity(order.uid(), -1, string(), KIND_API, order.userName()).isConfiguredAdministrator();
}

}  // namespace

void ScheddCkptOrderInboundTransaction::do_command() {
    static const char* fn = "virtual void ScheddCkptOrderInboundTransaction::do_command()";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    Ref<ScheddCkptParms> order(new ScheddCkptParms(lifecycle), fn);
    // A status of 0 is set where the stream itself failed, here and at the acknowledgement below;
    // refused orders leave status alone.
    if (receiveData(*order) == 0) {
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ CkptOrder\n");
    PeerIdentity who = PeerIdentity::of(*stream_);
    // The outcome goes to the host the connection proved, whatever host the order names.
    order->requesterHost(who.host());
    RemoteCmdParms* routing = order->remote();
    if (routing != nullptr) {
        // Another cluster's order comes only from the inbound job manager of this cluster that took it,
        // which mapped its user and is answered at once.
        if (!who.isDaemon() || who.kind() != KIND_SCHEDD || who.fromOtherCluster()) {
            // The refused sender gets no acknowledgement; the refusal is only logged.
            dprintfx(D_ALWAYS,
                     "%s Checkpoint order of cluster %s from %s refused: such an order comes only from a job "
                     "manager of this cluster.\n",
                     order->stepId().data(), routing->issuingCluster.data(), who.describe().data());
            return;
        }
        // The acknowledgement says only that the order arrived. It goes out before the step is
        // looked up, so later refusals travel through sendStartError.
        stream_->encode();
        int one = 1;
        if (!stream_->route(one) || !stream_->endofrecord(1)) {
            dprintfx(D_ALWAYS, "%s Cannot acknowledge the checkpoint order of cluster %s.\n",
                     order->stepId().data(), routing->issuingCluster.data());
            status = 0;
            return;
        }
        // Someone waits only when the outcome goes back to the command.
        order->originPort(order->remoteAnswer() == 1 && routing->socketPort >= 0 ? routing->socketPort : -1);
        // A routed order loses its type, so it cannot count as an execution daemon's own order
        // below and skip the permission test.
        order->cmdType(0);
    }
    const string& id = order->stepId();
    const bool abort = order->kind() == CkptParms::CKPT_ABORT;
    const char* kind_name = ScheddCkptParms::kindName(order->kind());
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(id, kLookup), fn);
    // The whole chain down to the job is checked here because the code below follows these
    // pointers without testing them again.
    if (!step || step->step() == nullptr || step->job() == nullptr || step->job()->job() == nullptr) {
        dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", kind_name, id.data());
        // An abort gets no error reply, here or in the refusals below.
        if (!abort) {
            order->sendStartError(ckpt_order_error(11, id));
        }
        return;
    }
    // The lock is released by hand at the end, and nothing between returns. A new early return
    // would have to unlock first.
    step->Lock(fn, __LINE__);
    KwStep* kw = step->step();
    const Job& job = *step->job()->job();
    // An empty text at the end means no error reply. Besides aborts, that happens when a daemon's
    // flush joins a running checkpoint or vacates the step at once.
    string error;
    // An execution daemon's own order (type 3) comes from a machine of the step; from anyone else it is
    // taken as that sender's user order.
    const bool from_startd =
        who.isDaemon() && who.kind() == KIND_STARTD && Dispatch::senderRunsStep(*stream_, step.get());
    if (order->cmdType() == 3 && !from_startd) {
        dprintfx(D_ALWAYS,
                 "%s Checkpoint order (%s) of type 3 from %s, not an execution daemon of the step: "
                 "taken as a user's order.\n",
                 id.data(), kind_name, who.describe().data());
        order->cmdType(0);
    }
    const bool daemon_order = order->cmdType() == 3;
    bool accepted = false;
    // For a routed order the name is the mapped account from the order, since the connection's
    // sender is a job manager.
    string user = routing != nullptr ? order->userName() : sender_user_name(stream_);
    if (routing != nullptr && !mapped_user_may_control(*order, job)) {
        dprintfx(D_ALWAYS,
                 "%s User %s of cluster %s is not authorized to request checkpoint operation for this job.\n",
                 id.data(), user.data(), routing->issuingCluster.data());
        if (!abort) {
            error = ckpt_order_error(10, id, user);
        }
    } else if (routing == nullptr && !daemon_order && initialize_for_usercommand(order.get()) != 0) {
        dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", id.data(), user.data());
        if (!abort) {
            error = ckpt_order_error(29, id, user, KzConfig::local_host_name());
        }
    } else if (routing == nullptr && !daemon_order &&
               !sender_may_control_job(stream_, job, lifecycle.registrations())) {
        dprintfx(D_ALWAYS, "%s User %s is not authorized to request checkpoint operation for this job.\n",
                 id.data(), user.data());
        if (!abort) {
            error = ckpt_order_error(10, id, user);
        }
    } else {
        // The order is permitted from here on; the remaining tests ask whether the step can follow
        // it.
        if (routing != nullptr) {
            const Credential* owner = job.credential();
            // The mark is 0 for the owner and 1 for anyone else, who can have passed
            // mapped_user_may_control only as a configured administrator.
            order->administrator(owner != nullptr && owner->userName() == order->userName() ? 0 : 1);
            dprintfx(D_ALWAYS, "%s Checkpoint order (%s) of cluster %s invoked by user = %s.\n", id.data(),
                     kind_name, routing->issuingCluster.data(), user.data());
        } else if (!daemon_order) {
            order->administrator(sender_is_owner(*stream_, job) ? 0 : 1);
            dprintfx(D_ALWAYS, "%s Checkpoint order (%s) invoked by user = %s.\n", id.data(), kind_name,
                     user.data());
        }
        // Only a flush that comes from an execution daemon of the step may lead to a vacate. Each
        // use also needs the CHECKPOINT flag; without it the order is handled like a user's.
        const bool flush_of_startd = daemon_order && order->kind() == CkptParms::CKPT_AND_FLUSH;
        const bool ckpt_flag = vars_flag(kw, StepVars::CHECKPOINT);
        if (abort) {
            // An accepted abort changes no field of the step here; it goes straight to startCkpt.
            if (kw->checkpointing() == 0) {
                dprintfx(D_ALWAYS,
                         "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n",
                         id.data());
            } else {
                accepted = true;
            }
        } else if (kw->ckptApiPort() != -1 || kw->checkpointing() == 1) {
            // A step counts as busy while a port is still set, even with checkpointing at 0. A
            // first flush only marks the running checkpoint; a second one finds vacateAfterCkpt
            // set and gets error 12.
            if (ckpt_flag && flush_of_startd && !kw->vacateAfterCkpt) {
                // The running checkpoint is followed by the vacate.
                kw->vacateAfterCkpt = true;
            } else {
                dprintfx(D_ALWAYS,
                         "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, "
                         "checkpointing = %d).\n",
                         id.data(), kw->ckptApiPort(), kw->checkpointing());
                error = ckpt_order_error(12, id);
            }
        } else if (kw->stepVars() == nullptr || kw->stepVars()->checkpoint() == StepVars::CKPT_NOT_ENABLED) {
            // Tested before the state, so a step that is neither enabled nor running gets error 15
            // and not 13.
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n",
                     id.data());
            error = ckpt_order_error(15, id);
        } else if (order->kind() == ScheddCkptParms::CKPT_AND_HOLD && vars_flag(kw, StepVars::COSCHEDULE)) {
            dprintfx(
                D_ALWAYS,
                "%s Checkpoint request is ignored, checkpoint and hold is not supportted for a coschedule "
                "step.\n",
                id.data());
            error = ckpt_order_error(22, id);
        } else if (kw->state() != Step::STATE_RUNNING) {
            if (flush_of_startd && ckpt_flag) {
                // With no running step there is nothing to checkpoint, so the vacate happens at
                // once; accepted stays false and startCkpt is not called.
                lifecycle.vacateStep(step.get(), nullptr);
            } else {
                dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id.data(),
                         kw->stateName());
                error = ckpt_order_error(13, id, kw->stateName());
            }
        } else {
            // These fields must be set before startCkpt. checkpointing and the port make the next
            // order count as a duplicate, and the host is the one the connection proved.
            kw->ckptRequesterHost(order->requesterHost());
            kw->checkpointing(1);
            kw->ckptApiPort(order->originPort());
            kw->ckptOrderKind(order->kind());
            if (routing != nullptr && order->remoteAnswer() == 1) {
                // The step gets its own copy of the routing data instead of sharing the order's
                // object.
                Ref<RemoteCmdParms> copy(new RemoteCmdParms(), fn);
                copy->assign(*routing);
                kw->ckptRemote(copy.get());
            } else {
                // Clears what an earlier order may have left; otherwise tellCkptAPI would attach
                // that order's routing to this one's outcome.
                kw->ckptRemote(nullptr);
            }
            if (order->kind() == ScheddCkptParms::CKPT_AND_CANCEL) {
                note_canceller(kw, job.apiFlag() == 1, user);
            }
            if (ckpt_flag && flush_of_startd) {
                kw->vacateAfterCkpt = true;
            }
            if (ckpt_flag && order->kind() == ScheddCkptParms::CKPT_AND_HOLD) {
                kw->holdAfterCkpt = true;
            }
            accepted = true;
        }
    }
    if (accepted) {
        // Called with the step still locked and its fields complete, for aborts as well as for new
        // checkpoints.
        order->startCkpt(step.get());
    } else if (error.length() > 0) {
        order->sendStartError(error);
    }
    step->UnLock(fn, __LINE__);
}
