/*
 * Marks a step's failed machines as vacated when the negotiator reports them, and lets
 * StepLifecycle act on the change. do_command reads the step id and the machine list, finds and
 * locks the step, and has updateStatusObjects change and store the statuses. Its result is the
 * answer: 1 applied, 0 not stored, -1 step or machine not found, -2 nothing to change. The methods
 * share changed, lastFailed and step as members, and undoStatusObjects restores whatever changed
 * lists. The lock is held until the answer and any follow-up are done.
 */
#include "schedd/lifecycle/MachineFailureInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

namespace {

constexpr const char* kLabel = "MachineFailureInboundTx";

}  // namespace

int MachineFailureInboundTransaction::updateStatusObjects() {
    static const char* fn = "int MachineFailureInboundTransaction::updateStatusObjects()";
    KwStep* kw = step->step();
    changed.clear();
    lastFailed = nullptr;
    std::vector<Ref<Machine>> held;
    // This pass only collects. A machine that is not part of the step is noticed before a single
    // status has been altered, so -1 leaves the step as it was.
    for (int i = 0; i < machines.size(); ++i) {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(machines[i].data()), fn);
        auto* km = dynamic_cast<KzMachine*>(m.get());
        Status* st = km != nullptr ? kw->machineStatus(*km) : nullptr;
        if (st == nullptr) {
            dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n",
                     machines[i].data(), kw->id().data());
            changed.clear();
            return -1;
        }
        // Statuses already terminated, idle or in state 17 are passed over. For machines A and B
        // with B terminated, changed holds A's status and lastFailed is A, but the message below
        // still names both.
        if (!st->isTerminated() && st->state() != Status::STATE_IDLE && st->state() != 17) {
            changed.push_back(st);
            lastFailed = km;
        }
        // The references last until the return, because lastFailed is a bare pointer used again
        // after the loop.
        held.push_back(std::move(m));
    }
    if (changed.empty()) {
        return -2;
    }
    for (Status* st : changed) {
        // The old state has to be saved before it is overwritten; undoStatusObjects restores from
        // it.
        st->prevState(st->state());
        st->state(Status::STATE_VACATED);
    }
    Status* last = kw->machineStatus(*lastFailed);
    string text("The following machines failed while attempting to run the job step:\n");
    for (int i = 0; i < machines.size(); ++i) {
        text += "\t";
        text += machines[i];
        text += "\n";
    }
    // The mark has to be set before the write to be in the record. It goes, with the message, on
    // the last affected machine only.
    last->flag(1);
    last->setMessage(text, 2);
    int rc = 1;
    if (served<StepLifecycle>(*this).store().writeStepToJobQueue(kw, fn) < 0) {
        undoStatusObjects();
        rc = 0;
    }
    // The record written keeps the unapplied mark, so that a restart applies the failure again; in memory it
    // is applied now.
    for (Status* st : changed) {
        st->flag(0);
    }
    return rc;
}

void MachineFailureInboundTransaction::undoStatusObjects() {
    for (Status* st : changed) {
        st->state(st->prevState());
        st->clearMessages();
    }
}

void MachineFailureInboundTransaction::do_command() {
    static const char* fn = "virtual void MachineFailureInboundTransaction::do_command()";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    string host = stream_->sender_host();
    Element* id = nullptr;
    // An element of the wrong type may have been decoded, so the failure path has to release it
    // too.
    if (!Element::route_decode(*stream_, id) || id == nullptr || id->type() != KZ_STRING) {
        if (id != nullptr) {
            id->deallocate();
        }
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n",
                 host.data());
        status = 0;
        return;
    }
    id->to_string(stepId);
    id->deallocate();
    dprintfx(D_TRANSACTION, "@@@ MACHINE_FAILURE received from CM stepid %s\n", stepId.data());
    dprintfx(D_STEP, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n", stepId.data(),
             host.data());
    Element* list = nullptr;
    if (!Element::route_decode(*stream_, list) || list == nullptr || list->type() != KZ_ARRAY) {
        if (list != nullptr) {
            list->deallocate();
        }
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n",
                 host.data());
        status = 0;
        return;
    }
    list->to_vector(machines);
    list->deallocate();
    string names;
    for (int i = 0; i < machines.size(); ++i) {
        names += " ";
        names += machines[i];
    }
    dprintfx(D_ALWAYS, "MACH_FAILURE: Received %d failed machines:%s\n", machines.size(), names.data());

    Ref<ScheddStep> held = Ref<ScheddStep>::adopt(lifecycle.store().findStep(stepId, kLabel), kLabel);
    // step is a bare pointer for the other methods; held keeps the reference until this method
    // returns.
    step = held.get();
    int ack = -1;
    if (!held) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", stepId.data());
    } else {
        dprintfx(D_SCHEDULER, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n", stepId.data());
        // Taken before step() is tested, so the unlock at the end depends on held alone.
        step->Lock(fn, __LINE__);
        if (step->step() == nullptr) {
            dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding step for %s.\n", stepId.data());
        } else {
            dprintfx(D_STEP, "MACH_FAILURE: Found corresponding step for %s.\n", stepId.data());
            ack = updateStatusObjects();
        }
    }
    stream_->encode();
    bool sent = stream_->route(ack) && stream_->endofrecord(1);
    if (!sent) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", stepId.data());
    }
    if (ack == 1) {
        if (sent) {
            static_cast<StepLifecycle*>(data())->jobStatusCommand(lastFailed, step);
        } else {
            // The negotiator did not hear of it and sends the notice again: nothing of it stays.
            undoStatusObjects();
            lifecycle.store().writeStepToJobQueue(step->step(), fn);
        }
    }
    if (held) {
        step->UnLock(fn, __LINE__);
    }
}
