/*
 * Sends a step's checkpoint order to the execution daemon of its first machine and gets the news
 * of a refused or failed order back to whoever asked. startCkpt queues the order, marks the step
 * as awaiting a start and arms a timeout. A queue refusal goes straight to orderFailed, while a
 * later delivery failure reaches it through ckptOrderFailure, which first finds and locks the
 * step. Failure texts come from ckpt_order_error and leave through sendStartError, either to the
 * requester's API port or to another job manager. The order's progress is kept in the KwStep, so
 * the code that changes it runs under the step's lock.
 */
#include "schedd/ckpt/ScheddCkptParms.h"

#include <climits>
#include <cstdio>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/Keyword.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/CkptTransactions.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/stream/RouteWord.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/ckpt/ScheddCkptUpdateData.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepOrderSender.h"
#include "schedd/lifecycle/TerminateStep.h"

namespace {

constexpr const char* kLookup = "ScheddCkptOrder";

// An order whose checkpoint has not reported within its bound ends as a failed start: the requester hears
// of it, the order is forgotten and what waited for it (a completion) is carried out.
void ckpt_silence_passed(StepLifecycle& lifecycle, const string& id, int serial, int seconds) {
    static const char* fn = "ckpt_silence_passed";
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(id, kLookup), fn);
    // The timer knows the step only by its id, because the step may have left the store by the
    // time the timer fires; then there is nothing to end.
    if (!step || step->step() == nullptr) {
        return;
    }
    step->Lock(fn, __LINE__);
    KwStep* kw = step->step();
    // Each order that arms a timer raises ckptOrderSerial, so a timer armed for order 4 that finds
    // 5 belongs to an earlier order and must not end the newer one. The second half checks that
    // the order is still open: the step is checkpointing or a requester still waits.
    if (kw->ckptOrderSerial == serial && (kw->checkpointing() == 1 || kw->ckptApiPort() >= 0)) {
        char text[512];
        std::snprintf(text, sizeof text, "%s: The checkpoint of job step %s did not end within %d seconds.\n",
                      dprintf_command(), id.data(), seconds);
        dprintfx(D_ALWAYS, "%s", text);
        Ref<ScheddCkptUpdateData> update(new ScheddCkptUpdateData(lifecycle), fn);
        update->stepId(id);
        update->event(CkptUpdateData::START_FAILED);
        update->message(string(text));
        // processCkptStartFail returns at once unless the update has a step, so it is set first.
        // It is taken back before the lock is released, so the update keeps no pointer to a step
        // it no longer has locked.
        update->step(step.get());
        update->processCkptStartFail(kw);
        update->step(nullptr);
    }
    step->UnLock(fn, __LINE__);
}

}  // namespace

// The meaning of word1 and word2 depends on the number: a user for 10 and 29, the step's state for
// 13, the daemon's name for 14; word2 is the node for 14 and the host for 29. Text beyond 1023
// characters is cut off.
string ckpt_order_error(int number, const string& step_id, const string& word1, const string& word2) {
    const char* program = dprintf_command();
    char buf[1024];
    switch (number) {
        case 10:
            std::snprintf(buf, sizeof buf, "%s: User %s is not authorized to checkpoint the job.\n", program,
                          word1.data());
            break;
        case 11:
            std::snprintf(buf, sizeof buf,
                          "%s: Request to checkpoint job step %s is ignored, job step not found.\n", program,
                          step_id.data());
            break;
        case 12:
            std::snprintf(buf, sizeof buf,
                          "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or "
                          "already in progress.\n",
                          program, step_id.data());
            break;
        case 13:
            std::snprintf(buf, sizeof buf,
                          "%s: Request to checkpoint job step %s is ignored because the job step is not "
                          "running, current state = %s.\n",
                          program, step_id.data(), word1.data());
            break;
        case 14:
            std::snprintf(buf, sizeof buf,
                          "%s: Request to checkpoint job step %s failed because the checkpoint order cannot "
                          "be sent to the %s on node %s.\n",
                          program, step_id.data(), word1.data(), word2.data());
            break;
        case 15:
            std::snprintf(buf, sizeof buf,
                          "%s: Request to checkpoint job step %s is ignored because checkpointing is not "
                          "enabled for the job step.\n",
                          program, step_id.data());
            break;
        case 22:
            std::snprintf(buf, sizeof buf,
                          "%s: Request to checkpoint job step %s is ignored because the checkpoint and hold "
                          "option is not allowed for a coschedule step.\n",
                          program, step_id.data());
            break;
        case 29:
            std::snprintf(buf, sizeof buf, "%s: User %s is not valid on host %s.\n", program, word1.data(),
                          word2.data());
            break;
        // An unknown number gives an empty text, which sendStartError takes as nothing to send.
        default:
            buf[0] = '\0';
            break;
    }
    return string(buf);
}

bool queue_remote_ckpt_update(const string& host, CkptUpdateData* update) {
    static const char* fn = "queue_remote_ckpt_update";
    // The host must have a machine stanza in the configuration before a machine object is looked
    // up, so a routing that names an unconfigured host ends here.
    if (host.length() == 0 || KzConfig::get_stanza(host, KZ_MACHINE_STANZA) == nullptr) {
        return false;
    }
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), fn);
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr) {
        return false;
    }
    auto* t = new RemoteCkptUpdateOutboundTransaction(update);
    Ref<OutboundTransAction> held(t, fn);
    return km->queues().queueSchedd(t) != 0;
}

bool queue_ckpt_update_to_api(const string& host, int port, CkptUpdateData* update) {
    static const char* fn = "queue_ckpt_update_to_api";
    if (host.length() == 0) {
        return false;
    }
    Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(host.data()), fn);
    // The cast gives null both when no machine came back and when it is not a KzMachine, so one
    // test covers both cases.
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr) {
        return false;
    }
    return km->queueTransaction(MachineQueues::kApi, port,
                                new CkptUpdateOutboundTransaction(update, KIND_SCHEDD, KIND_API),
                                SOCKET_STREAM, 0) != 0;
}

void send_ckpt_accounting(StepLifecycle& lifecycle, ScheddStep* step, int command) {
    static const char* fn = "send_ckpt_accounting(StepLifecycle&, ScheddStep*, int)";
    const string id = step->step()->id();
    auto* hc = new HierarchicalCommunique(KIND_SCHEDD, KIND_STARTD, 0);
    dprintfx(D_HIERARCHICAL, "H_ACCOUNTING: %s: Instantiated Hierachical Communique for step %s.\n", fn,
             id.data());
    for (int i = 0; i < step->machineTableSize(); ++i) {
        if (ScheddMachine* m = step->machine(i)) {
            hc->destination(m->name());
            dprintfx(D_HIERARCHICAL, "H_ACCOUNTING: %s: Added destination machine %s for step %s.\n", fn,
                     m->name().data(), id.data());
        }
    }
    // Empty slots of the machine table are skipped above, so even a table with entries can leave
    // no destination. The communique is then still owned here and must be deleted; otherwise it is
    // handed to sendHierJobCmd and not touched again.
    if (hc->destinationCount() == 0) {
        delete hc;
        return;
    }
    lifecycle.orders().sendHierJobCmd(hc, id, command, nullptr, 0, 1, nullptr);
}

const char* ScheddCkptParms::kindName(int kind) {
    switch (kind) {
        case CKPT:
            return "CKPT";
        case CKPT_AND_CANCEL:
            return "CKPT_AND_CANCEL";
        case CKPT_AND_HOLD:
            return "CKPT_AND_HOLD";
        case CKPT_AND_FLUSH:
            return "CKPT_AND_FLUSH";
        case CKPT_ABORT:
            return "CKPT_ABORT";
        default:
            return "UNKNOWN";
    }
}

void ScheddCkptParms::startCkpt(ScheddStep* step) {
    KwStep* kw = step->step();
    ScheddMachine* first = step->machineTableSize() > 0 ? step->machine(0) : nullptr;
    if (first == nullptr) {
        dprintfx(D_ALWAYS,
                 "%s Unable to send checkpoint order transaction to start, step has no machines assigned.\n",
                 stepId().data());
        kw->clearCkptOrder();
        return;
    }
    auto* order = new CkptOrderOutboundTransaction(this, KIND_SCHEDD, KIND_STARTD);
    protect(CkptOrderOutboundTransaction::kOrderCode);
    // Recorded before queueing, because orderFailed names this machine in the text of error 14.
    queued_to_ = first->name();
    if (first->queues().queueStartd(order) == 0) {
        dprintfx(D_ALWAYS, "%s Unable to queue the checkpoint order to Startd on machine %s.\n",
                 stepId().data(), first->name().data());
        // The caller already holds the step's lock, so orderFailed is called directly;
        // ckptOrderFailure would look the step up and lock it again.
        orderFailed(step);
        return;
    }
    dprintfx(D_ALWAYS, "%s Queuing checkpoint order to Startd on machine %s.\n", stepId().data(),
             first->name().data());
    send_ckpt_accounting(lifecycle_, step, 215);
    // An abort starts no checkpoint of its own: the start time, the awaiting mark and the timer of
    // the checkpoint under way must stay as they are.
    if (kind() != CKPT_ABORT) {
        // A zero start time together with the awaiting mark lets processCkptEnd recognise an end
        // that names a start time as that of an earlier checkpoint, and pass it over.
        kw->ckptStartTime = 0;
        kw->ckptAwaitingStart = true;
        // Nothing but this bound ends a checkpoint that never reports.
        long long hard = limit().hard > 0 ? limit().hard
                                          : (kw->stepVars() != nullptr ? kw->stepVars()->ckptTimeHard() : -1);
        // An order limit of 600 gives 600 seconds; with no order limit and a step limit of 7200 it
        // is 7200; with neither above zero it is kCkptSilenceBound, 3600. A limit of 3000000 is
        // cut to INT_MAX / 1000 = 2147483, so the value still fits an int when multiplied by 1000.
        const int seconds =
            hard > 0 ? static_cast<int>(hard < INT_MAX / 1000 ? hard : INT_MAX / 1000) : kCkptSilenceBound;
        const int serial = ++kw->ckptOrderSerial;
        StepLifecycle* lifecycle = &lifecycle_;
        const string id = stepId();
        // The callback captures copies and the lifecycle pointer, not this object, which may be
        // gone when the timer fires. The lifecycle itself must outlive the timer.
        kw->armCkptTimeout(seconds, [lifecycle, id, serial, seconds] {
            ckpt_silence_passed(*lifecycle, id, serial, seconds);
        });
    }
    if (kw->checkpointing() == 1 || kw->ckptApiPort() >= 0) {
        lifecycle_.store().storeCompleteStepStatus(kw, kw->state());
    }
}

void ScheddCkptParms::sendStartError(const string& text) {
    static const char* fn = "void ScheddCkptParms::sendStartError(string&)";
    if (originPort() < 0 || text.length() == 0) {
        return;
    }
    Ref<CkptUpdateData> update(new CkptUpdateData(), fn);
    update->stepId(stepId());
    update->event(CkptUpdateData::START_FAILED);
    update->message(text);
    if (remote() != nullptr) {
        // A remote command that wants no answer ends here; it must not fall through to the API
        // port below, which serves requesters of this cluster.
        if (remoteAnswer() != 1) {
            return;
        }
        // The update gets its own copy of the routing, so the order's routing stays unchanged.
        Ref<RemoteCmdParms> copy(new RemoteCmdParms(), fn);
        copy->assign(*remote());
        const string destination = copy->remoteInboundSchedd;
        dprintfx(
            D_SCALEACROSS,
            "(ZIDORA) ScheddCkptParms::sendStartError: for remote ckpt command. sname = %s. remoteparms=%d\n",
            destination.data(), 1);
        update->remote(copy.get());
        if (!queue_remote_ckpt_update(destination, update.get())) {
            dprintfx(D_ALWAYS,
                     "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                     stepId().data(), destination.data());
        }
        return;
    }
    if (!queue_ckpt_update_to_api(requester_host_, originPort(), update.get())) {
        dprintfx(D_ALWAYS,
                 "%s Unable to send checkpoint startup failure transaction to host %s, machine object not "
                 "found.\n",
                 stepId().data(), requester_host_.data());
    }
}

// Runs without the step's lock, some time after the order was queued, so the step is looked up
// again by id and may be gone.
void ScheddCkptParms::ckptOrderFailure() {
    static const char* fn = "virtual void ScheddCkptParms::ckptOrderFailure()";
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle_.store().findStep(stepId(), kLookup), fn);
    if (!step || step->step() == nullptr) {
        return;
    }
    step->Lock(fn, __LINE__);
    orderFailed(step.get());
    step->UnLock(fn, __LINE__);
}

void ScheddCkptParms::orderFailed(ScheddStep* step) {
    KwStep* kw = step->step();
    // The execution daemon's own flush order exists to get the step off its machines, so a failed
    // delivery vacates the step instead of sending an error text. The order is forgotten before
    // the vacate begins.
    if (cmdType() == 3 && kind() == CKPT_AND_FLUSH) {
        dprintfx(D_ALWAYS, "%s The checkpoint and flush order was not delivered: the step is vacated.\n",
                 stepId().data());
        kw->clearCkptOrder();
        lifecycle_.vacateStep(step, nullptr);
        return;
    }
    if (kind() == CKPT_ABORT) {
        // The checkpoint under way goes on and reports its own end.
        return;
    }
    // Nobody else will end this order: a step left marked checkpointing would refuse every later order.
    sendStartError(ckpt_order_error(14, stepId(), "Startd", queued_to_));
    kw->clearCkptOrder();
    // The marks belong to the failed order. Left set, vacateAfterCkpt could vacate the step at the
    // end of a later checkpoint, and ckptAwaitingStart could make a valid end look like an earlier
    // one.
    kw->ckptAwaitingStart = false;
    kw->holdAfterCkpt = false;
    kw->vacateAfterCkpt = false;
    lifecycle_.store().storeCompleteStepStatus(kw, kw->state());
}

// Unlike startCkpt, this sends no accounting order, arms no timer and leaves the step's checkpoint
// marks alone. A refused queue is only logged, and the checkpoint under way continues to its own
// end or timeout.
void send_ckpt_abort_order(StepLifecycle& lifecycle, ScheddStep* step) {
    static const char* fn = "send_ckpt_abort_order(StepLifecycle&, ScheddStep*)";
    KwStep* kw = step->step();
    Ref<ScheddCkptParms> parms(new ScheddCkptParms(lifecycle), fn);
    parms->stepId(kw->id());
    parms->kind(CkptParms::CKPT_ABORT);
    ScheddMachine* first = step->machineTableSize() > 0 ? step->machine(0) : nullptr;
    if (first == nullptr) {
        return;
    }
    parms->protect(CkptOrderOutboundTransaction::kOrderCode);
    if (first->queues().queueStartd(
            new CkptOrderOutboundTransaction(parms.get(), KIND_SCHEDD, KIND_STARTD)) == 0) {
        dprintfx(D_ALWAYS, "%s Unable to queue the checkpoint abort order to Startd on machine %s.\n",
                 kw->id().data(), first->name().data());
        return;
    }
    dprintfx(D_STEP, "%s Queuing checkpoint abort order to Startd on machine %s.\n", kw->id().data(),
             first->name().data());
}
