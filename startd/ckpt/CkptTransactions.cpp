/*
 * Moves checkpoint orders and updates between the job manager, the step's starter and the master
 * of its master host. An incoming order is checked for its sender and the step's state, marks the
 * step checkpointing and goes on to the master or the starter. The updates that come back stop and
 * restart the step's checkpoint timers, hold or release its wall clock and are relayed to the job
 * manager. The step's write lock guards this state: the incoming transactions take it before they
 * change the step, and the process methods count on it being held.
 */
#include "startd/ckpt/CkptTransactions.h"

#include <unistd.h>

#include <csignal>
#include <ctime>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/security/PeerIdentity.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/StepHost.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StepTransactions.h"

namespace {

constexpr const char* kStepLock = "Step";
// The state of a step this machine holds no status for.
constexpr int kUnknownState = 17;

string local_host() {
    StartdMachine* m = StartdMachine::local();
    return m != nullptr ? m->name() : string();
}

// The machine of a host with a reference, null when the name is empty or unknown.
Ref<Machine> machine_of(const string& host, const char* label) {
    if (host.length() == 0) {
        return Ref<Machine>();
    }
    return Ref<Machine>::adopt(Machine::get_machine(host.data()), label);
}

// The catalog texts of the start errors.
string ignored_not_running(const string& step_id, const char* state) {
    // A text longer than the buffer is cut at 1023 characters, not written past its end.
    char buf[1024];
    std::snprintf(
        buf, sizeof buf,
        "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
        "state = %s.\n",
        "Kelda_startd", step_id.data(), state);
    return string(buf);
}

string ignored_in_progress(const string& step_id) {
    char buf[1024];
    std::snprintf(
        buf, sizeof buf,
        "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n",
        "Kelda_startd", step_id.data());
    return string(buf);
}

// The order's limits over the step's own (the step lock held).
void apply_order_limits(StartdStep& step, const CkptParms& order) {
    // Must come before the order's limits are applied: those overwrite only what the order validly
    // asks for, and the rest stays as the step has it.
    step.copyCkptLimit();
    // Both stay -1, meaning no bound, when the step has no variables or its class has no stanza.
    long long class_hard = -1;
    long long class_soft = -1;
    const KzStanza* cls = step.stepVars() != nullptr
                              ? KzConfig::get_stanza(step.stepVars()->className(), KZ_CLASS_STANZA)
                              : nullptr;
    if (cls != nullptr) {
        cls->get_limit(KW_CKPT_TIME_LIMIT, class_hard, class_soft);
    }
    apply_ckpt_order_limits(step.ckpt().limit, order, class_hard, class_soft);
}

// The order for the master of the step's master host (the step lock held).
void forward_to_master(StartdStep& step, const CkptParms& order) {
    static const char* fn = "forward_to_master(StartdStep&, const CkptParms&)";
    Ref<PolyfoldCkptParms> p(new PolyfoldCkptParms(order), fn);
    p->polyfoldJobId(step.ckptStepString());
    if (step.job() != nullptr) {
        p->credential(step.job()->credential());
    }
    // The step's merged limits replace those of the order, so for a new checkpoint
    // apply_order_limits has to run first, as the order transaction does.
    p->limit() = step.ckpt().limit;
    string file = step.stepVars() != nullptr ? step.stepVars()->ckptFile() : string();
    string dir = step.stepVars() != nullptr ? step.stepVars()->ckptDir() : string();
    // An absolute file name stands alone; otherwise the directory goes in front: "/ckpt" and
    // "a.ckpt" give "/ckpt/a.ckpt".
    p->ckptDirectory(file.length() > 0 && file.data()[0] == '/' ? file : dir + "/" + file);
    p->protect(CkptOrderOutboundTransaction::kOrderCode);
    string host = step.ckptMasterHost();
    Ref<Machine> m = machine_of(host, fn);
    // The cast of a null pointer is null too, so an empty host, an unknown host and a machine of
    // another type all end in the same branch.
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr) {
        dprintfx(D_ALWAYS, "CKPT: No machine %s for the checkpoint order of step %s.\n", host.data(),
                 step.id().data());
        return;
    }
    km->queueStreamMaster(new CkptOrderOutboundTransaction(p.get(), KIND_STARTD, KIND_MASTER));
    dprintfx(D_ALWAYS, "Send CkptOrder to Kelda_master on %s for job step %s.\n", host.data(),
             step.id().data());
}

}  // namespace

void apply_ckpt_order_limits(CkptTimeLimit& limit, const CkptParms& order, long long class_hard,
                             long long class_soft) {
    const CkptTimeLimit& asked = order.limit();
    // Limits taken as given skip the class bounds, and even a negative value is stored; only 0
    // leaves the step's limit alone.
    if (order.limitsAsGiven() == 1) {
        if (asked.hard != 0) {
            limit.hard = asked.hard;
        }
        if (asked.soft != 0) {
            limit.soft = asked.soft;
        }
        return;
    }
    // A class without a limit (-1) bounds nothing.
    if (asked.hard > 0 && (class_hard < 0 || asked.hard <= class_hard)) {
        limit.hard = asked.hard;
    }
    if (asked.soft > 0 && (class_soft < 0 || asked.soft <= class_soft)) {
        limit.soft = asked.soft;
    }
}

// ---- Sending.

void send_ckpt_update_to_schedd(StartdStep& step, CkptUpdateData* update) {
    static const char* fn = "send_ckpt_update_to_schedd(StartdStep&, CkptUpdateData*)";
    // Holds a reference for the length of the call, so the update stays valid for the log line and
    // the queueing below.
    Ref<CkptUpdateData> held(update, fn);
    string host = step.scheddHost();
    Ref<Machine> m = machine_of(host, fn);
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr) {
        dprintfx(D_ALWAYS, "CKPT: Step %s: no job manager machine %s for the checkpoint update.\n",
                 step.id().data(), host.data());
        return;
    }
    dprintfx(D_CKPT, "CKPT: Step %s: checkpoint update (%s) queued to the job manager on %s.\n",
             step.id().data(), update->eventName(), host.data());
    // Updates of a step go through the step's lane, which keeps them in the order they were
    // queued. processCkptStart and processCkptEnd depend on that when they record a start or end
    // only after queueing it.
    km->queues().queueSchedd(new CkptUpdateOutboundTransaction(update, KIND_STARTD, KIND_SCHEDD),
                             step.scheddLane());
}

// True means that the order was queued for the master, not that it arrived. The step's limits
// travel along only when a passed limit is the reason for the abort.
bool send_ckpt_abort(StartdStep& step, bool limit_passed) {
    static const char* fn = "send_ckpt_abort(StartdStep&)";
    Ref<PolyfoldCkptParms> p(new PolyfoldCkptParms(3), fn);
    p->polyfoldJobId(step.ckptStepString());
    if (step.job() != nullptr) {
        p->credential(step.job()->credential());
    }
    p->stepId(step.id());
    p->kind(CkptParms::CKPT_ABORT);
    p->host(local_host());
    p->originPort(-1);
    p->limitMark(limit_passed ? 1 : 0);
    if (limit_passed) {
        p->limit() = step.ckpt().limit;
    }
    p->protect(CkptOrderOutboundTransaction::kOrderCode);
    string host = step.ckptMasterHost();
    Ref<Machine> m = machine_of(host, fn);
    auto* km = dynamic_cast<KzMachine*>(m.get());
    // A missing machine and a queue that does not take the order are reported to the caller alike,
    // as false.
    if (km == nullptr ||
        km->queueStreamMaster(new CkptOrderOutboundTransaction(p.get(), KIND_STARTD, KIND_MASTER)) == 0) {
        dprintfx(D_ALWAYS, "CKPT: The checkpoint abort order of step %s cannot be queued to master on %s.\n",
                 step.id().data(), host.data());
        return false;
    }
    dprintfx(D_ALWAYS, "Sending CKPT_ABORT order for step %s to master on %s.\n", step.id().data(),
             host.data());
    return true;
}

void send_ckpt_and_flush(StartdStep& step) {
    static const char* fn = "send_ckpt_and_flush(StartdStep&)";
    Ref<StartdCkptParms> p(new StartdCkptParms(3), fn);
    p->stepId(step.id());
    p->kind(CkptParms::CKPT_AND_FLUSH);
    p->continueStep(0);
    // Zero changes nothing under either rule of apply_ckpt_order_limits, so this order leaves the
    // step's limits as they are.
    p->limit().hard = 0;
    p->limit().soft = 0;
    p->host(local_host());
    p->originPort(-1);
    p->protect(CkptOrderOutboundTransaction::kOrderCode);
    string host = step.scheddHost();
    Ref<Machine> m = machine_of(host, fn);
    if (auto* km = dynamic_cast<KzMachine*>(m.get())) {
        km->queues().queueSchedd(new CkptOrderOutboundTransaction(p.get(), KIND_STARTD, KIND_SCHEDD));
    }
    dprintfx(D_ALWAYS, "Sending CKPT_AND_FLUSH order for step %s to schedd on %s.\n", step.id().data(),
             host.data());
}

// ---- StartdCkptParms

void StartdCkptParms::sendStartError(const string& message) {
    static const char* fn = "void StartdCkptParms::sendStartError(string&)";
    Ref<CkptUpdateData> u(new CkptUpdateData(), fn);
    u->stepId(stepId());
    u->event(CkptUpdateData::START_FAILED);
    u->appendMessage(message);
    // The error goes to the host named in the order. The incoming transaction sets it to the
    // proven sender, and ckptOrderFailure fills in the job manager's host where the order names
    // none or this machine.
    Ref<Machine> m = machine_of(host(), fn);
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr) {
        dprintfx(D_ALWAYS, "CKPT: Step %s: no machine %s for the start error.\n", stepId().data(),
                 host().data());
        return;
    }
    km->queues().queueSchedd(new CkptUpdateOutboundTransaction(u.get(), KIND_STARTD, KIND_SCHEDD));
}

// Undoes what accepting an order did to the step: the requester is told of the failure, the
// checkpointing mark is cleared and the interval starts again. The order carries only the step's
// id, so the step is looked up anew and may be gone by now, in which case nothing is left to undo.
void StartdCkptParms::ckptOrderFailure() {
    static const char* fn = "virtual void StartdCkptParms::ckptOrderFailure()";
    StepHost* d = StepHost::host();
    if (d == nullptr) {
        return;
    }
    StepRef step = d->starterTableRef().getEntryRef(stepId(), fn);
    if (!step) {
        return;
    }
    if (cmdType() == 3 && kind() == CKPT_AND_FLUSH) {
        // Done before the step lock is taken; the order transaction likewise drops its lock before
        // it calls kill_starter.
        step->kill_starter(SIGTSTP);
        return;
    }
    NamedWriteLock lock(step->stepLock(), fn, kStepLock);
    // This choice affects only the daemon and node named in the message.
    bool master = step->ckptWithVirtualMaster() && step->job() != nullptr && step->job()->apiFlag() == 1;
    string target = master ? string("Kelda_master daemon") : string("Starter");
    string node = master ? step->ckptMasterHost() : local_host();
    char buf[1024];
    std::snprintf(
        buf, sizeof buf,
        "%s: 8393-839 Request to checkpoint job step %s failed because the checkpoint order cannot be sent "
        "to the %s on node %s.\n",
        "Kelda_startd", stepId().data(), target.data(), node.data());
    // An order of the daemon's own interval has no requester but the step's job manager.
    if (host().length() == 0 || host() == local_host()) {
        host(step->scheddHost());
    }
    sendStartError(string(buf));
    // With the mark left at 1, each later order for the step would be turned away as already in
    // progress.
    step->checkpointing(0);
    step->startCkptInterval();
}

// ---- StartdCkptUpdateData

int StartdCkptUpdateData::processCkptStart(Step* s) {
    StartdStep* step = StartdStep::of(s);
    if (step == nullptr || CkptUpdateData::processCkptStart(s) == 1) {
        return 1;
    }
    processed_ = START;
    // The job manager tells a step's checkpoints apart by their start second: a checkpoint that starts
    // within the second of the step's previous one is given the next second, so that the previous one's
    // end, arriving late on a connection of its own, is never taken for the end of this one.
    const long long reported = startTime() > 0 ? startTime() : static_cast<long long>(kz_time());
    const long long previous = step->ckpt().last_start;
    // With a previous start of 1000, a start reported at 1000 or 998 becomes 1001, while one at
    // 1005 stays 1005. Start times recorded for a step therefore always rise.
    const long long started = previous > 0 && reported <= previous ? previous + 1 : reported;
    if ((step->localState() & StartdStep::STARTD_JOB_SUSPENDED) == 0) {
        step->startCkptTimers();
    }
    // No periodic checkpoint may fall due while this one runs; processCkptEnd or
    // processCkptStartFail starts the interval again.
    step->stopCkptInterval();
    // Every node handles its own timers, but the primary node alone relays and records, so the job
    // manager hears of a start once and not from each node.
    if (step->isPrimaryNode()) {
        Ref<CkptUpdateData> relay(new CkptUpdateData(), "StartdCkptUpdateData::processCkptStart");
        relay->stepId(stepId());
        relay->event(STARTED);
        relay->startTime(started);
        // The checkpoint's time does not count against the step's wall-clock limit.
        relay->wallClock(step->ignoreWallClock(StartdStep::HELD_CHECKPOINTING));
        send_ckpt_update_to_schedd(*step, relay.get());
        // Recorded once the relay is queued: a repeat after a status (same lane) never goes before it.
        step->recordCkptStart(started);
    }
    return 0;
}

int StartdCkptUpdateData::processCkptEnd(Step* s) {
    StartdStep* step = StartdStep::of(s);
    if (step == nullptr) {
        return 1;
    }
    // This code marks a message to pass on, not the end of a checkpoint: timers, wall clock and
    // records stay untouched. The starter gets a copy with the code -1, so this object keeps its
    // own code.
    if (returnCode() == kForStarter) {
        Ref<CkptUpdateData> copy(new CkptUpdateData(), "StartdCkptUpdateData::processCkptEnd");
        copy->assign(*this);
        copy->returnCode(-1);
        step->unixStreamQueue()->enQueue(
            new CkptUpdateOutboundTransaction(copy.get(), KIND_STARTD, KIND_STARTER), StartdMachine::local());
        return 0;
    }
    CkptUpdateData::processCkptEnd(s);
    processed_ = END;
    step->stopCkptTimers();
    step->startCkptInterval();
    // Releases the hold that processCkptStart placed under the same flag; without this the step's
    // wall-clock limit would stay suspended after the checkpoint.
    step->monitorWallClock(StartdStep::HELD_CHECKPOINTING);
    if (step->isPrimaryNode()) {
        const long long ended = endTime() > 0 ? endTime() : static_cast<long long>(kz_time());
        Ref<CkptUpdateData> relay(new CkptUpdateData(), "StartdCkptUpdateData::processCkptEnd");
        relay->assign(*this);
        // The end names the start it ends: the job manager tells it from a repeat of an earlier one.
        relay->startTime(step->ckpt().last_start);
        relay->endTime(ended);
        // The end is recorded once its relay is queued: until then a repeat after a status says the
        // checkpoint runs, and never goes before the end itself.
        if (event() == ENDED_VACATE) {
            // Only parked here, because the step lock is held and sendDeferredRelay sleeps before
            // it sends. The end is not recorded until then either.
            deferred_relay_ = std::move(relay);
        } else {
            send_ckpt_update_to_schedd(*step, relay.get());
            step->recordCkptEnd(ended, returnCode());
        }
    }
    return 0;
}

void StartdCkptUpdateData::sendDeferredRelay(StartdStep& step) {
    static const char* fn = "void StartdCkptUpdateData::sendDeferredRelay(StartdStep&)";
    if (!deferred_relay_) {
        return;
    }
    ::sleep(1);
    // Taken only after the sleep, so that others can use the step during that second. The caller
    // must have let go of the lock before, as the update transaction does.
    NamedWriteLock lock(step.stepLock(), fn, kStepLock);
    send_ckpt_update_to_schedd(step, deferred_relay_.get());
    step.recordCkptEnd(deferred_relay_->endTime(), deferred_relay_->returnCode());
    // Dropping the relay makes a second call do nothing, so the same end is not sent twice.
    deferred_relay_.reset();
}

int StartdCkptUpdateData::processCkptStartFail(Step* s) {
    StartdStep* step = StartdStep::of(s);
    if (step == nullptr) {
        return 1;
    }
    CkptUpdateData::processCkptStartFail(s);
    // A start that was reported before the failure held the wall clock and was recorded as running.
    step->monitorWallClock(StartdStep::HELD_CHECKPOINTING);
    // A start without an end means that the checkpoint still counts as running. It is closed now
    // with the code 1; otherwise a later repeat would go on reporting it as running.
    if (step->isPrimaryNode() && step->ckpt().last_start > 0 && step->ckpt().last_end == 0) {
        step->recordCkptEnd(static_cast<long long>(kz_time()), 1);
    }
    step->ckpt().second_mark = 0;
    step->startCkptInterval();
    Ref<CkptUpdateData> relay(new CkptUpdateData(), "StartdCkptUpdateData::processCkptStartFail");
    relay->assign(*this);
    // Unlike a start or an end, a failed start is relayed from whichever node reports it, not just
    // from the primary one.
    send_ckpt_update_to_schedd(*step, relay.get());
    return 0;
}

// ---- 94

void StartdCkptOrderInboundTransaction::do_command() {
    static const char* fn = "virtual void StartdCkptOrderInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ CkptOrder\n");
    Ref<StartdCkptParms> order(new StartdCkptParms(0), fn);
    // Set before decoding: -1 is not above 0, so a limit that the message leaves untouched is
    // ignored, unless the order wants its limits taken as given.
    order->limit().hard = -1;
    order->limit().soft = -1;
    Element* target = order.get();
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the checkpoint order.\n", dprintf_command());
        status = 0;
        return;
    }
    PeerIdentity who = PeerIdentity::of(*stream_);
    // The requester is the daemon the connection proved, whatever host the order names.
    order->host(who.host());
    StepRef step = component<StarterTable>()->getEntryRef(order->stepId(), fn);
    if (step && !(fromDaemonOn(step->scheddHost()) && who.kind() == KIND_SCHEDD)) {
        refuseSender("a checkpoint order comes only from the job manager of the step's job");
        return;
    }
    // With no step there is no job manager host to compare with, so any job manager is let
    // through. Its request then fails the state check below and is answered with a start error; an
    // abort is only logged.
    if (!step && !(who.isDaemon() && who.kind() == KIND_SCHEDD)) {
        refuseSender("a checkpoint order comes only from a job manager");
        return;
    }
    int state = kUnknownState;
    const char* state_name = "<unknown>";
    // Held through a pointer because there may be no step to lock, and because the flush case
    // below has to release it early.
    std::unique_ptr<NamedWriteLock> lock;
    if (step) {
        lock = std::make_unique<NamedWriteLock>(step->stepLock(), fn, kStepLock);
        if (step->status() != nullptr) {
            state = static_cast<int>(step->status()->state());
            state_name = step->status()->stateName();
        }
    }
    if (order->kind() == CkptParms::CKPT_ABORT) {
        if (!step || step->checkpointing() != 1) {
            dprintfx(D_ALWAYS,
                     "%s Request to abort checkpoint operation is ignored, job step is not currently "
                     "checkpointing.\n",
                     order->stepId().data());
            return;
        }
    } else {
        // A missing step or status leaves the state at 17 and is turned away here as well, so step
        // is not null from here on.
        if (state != 3 && state != 4) {
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n",
                     order->stepId().data(), state_name);
            order->sendStartError(ignored_not_running(order->stepId(), state_name));
            return;
        }
        if (step->checkpointing() == 1) {
            // A flush order that meets a running checkpoint is no error: the starter gets SIGTSTP
            // and no start error is sent.
            if (order->cmdType() == 3 && order->kind() == CkptParms::CKPT_AND_FLUSH) {
                lock.reset();
                step->kill_starter(SIGTSTP);
                return;
            }
            dprintfx(D_ALWAYS,
                     "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, "
                     "checkpointing = %d).\n",
                     order->stepId().data(), step->ckptApiPort(), 1);
            order->sendStartError(ignored_in_progress(order->stepId()));
            return;
        }
        // The mark is tested and set under one hold of the step lock, so of two orders that arrive
        // together only one gets through.
        step->checkpointing(1);
        apply_order_limits(*step, *order);
    }
    if (step->ckptWithVirtualMaster()) {
        forward_to_master(*step, *order);
    } else if (order->kind() != CkptParms::CKPT_ABORT) {
        // The step's own starter takes the checkpoint.
        Ref<StartdCkptParms> to_starter(new StartdCkptParms(order->cmdType()), fn);
        to_starter->assignOrder(*order);
        to_starter->protect(CkptOrderOutboundTransaction::kOrderCode);
        step->unixStreamQueue()->enQueue(
            new CkptOrderOutboundTransaction(to_starter.get(), KIND_STARTD, KIND_STARTER),
            StartdMachine::local());
    }
    // The interval rests while the order is under way. The end of the checkpoint, a failed start
    // or ckptOrderFailure sets it going again.
    step->stopCkptInterval();
}

// ---- 93

void StartdCkptUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void StartdCkptUpdateInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ CkptOrder\n");
    Ref<StartdCkptUpdateData> update(new StartdCkptUpdateData(), fn);
    Element* target = update.get();
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the checkpoint update.\n", dprintf_command());
        status = 0;
        return;
    }
    StepRef step = component<StarterTable>()->getEntryRef(update->stepId(), fn);
    if (!step) {
        dprintfx(D_ALWAYS, "CKPT: Checkpoint update (%s) for step %s, which is not here, is dropped.\n",
                 update->eventName(), update->stepId().data());
        return;
    }
    PeerIdentity who = PeerIdentity::of(*stream_);
    bool from_master = fromDaemonOn(step->ckptMasterHost()) && who.kind() == KIND_MASTER;
    // The step must be known before the sender can be judged, since both permitted senders, its
    // starter and its master, are found through it.
    if (!from_starter_of(*stream_, *step) && !from_master) {
        refuseSender(
            "a checkpoint update comes only from the step's starter or the master of its master host");
        return;
    }
    dprintfx(D_CKPT, "CKPT: Step %s: checkpoint update (%s) received.\n", update->stepId().data(),
             update->eventName());
    {
        // The block ends the lock before sendDeferredRelay, which sleeps and then takes the same
        // lock itself.
        NamedWriteLock lock(step->stepLock(), fn, kStepLock);
        update->processData(step.get());
    }
    update->sendDeferredRelay(*step);
    // Only a request is answered on the stream: the response as one int, then the end of the
    // record. The step lock is free by then, so a slow peer does not hold up the step.
    if (update->event() == CkptUpdateData::REQUEST) {
        dprintfx(D_ALWAYS, "%s Sending response (%d) for checkpoint request.\n", update->stepId().data(),
                 update->response());
        stream_->encode();
        int response = update->response();
        if (!stream_->route(response) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
}
