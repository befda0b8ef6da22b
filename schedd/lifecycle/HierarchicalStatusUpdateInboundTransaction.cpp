/*
 * Applies a set of machine states, gathered up the tree, to a step. After the report is read, the
 * step, its dispatch time and the sender's membership are checked and an acknowledgement goes
 * back: -1 refuses, 1 accepts, 99 accepts and asks for the number of networks, which comes in a
 * further record. Accepted states are then stored under the step's write lock, with
 * jobStatusCommand run after each. Machines that report a step not held for them get a drop order,
 * through stepNotFound for the whole set or at the end for the single strangers.
 */
#include "schedd/lifecycle/HierarchicalStatusUpdateInboundTransaction.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/StepReportBody.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepOrderSender.h"
#include "schedd/lifecycle/StepReports.h"

void HierarchicalStatusUpdateInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

// Sends the drop order to the machines named in the received set, not just to the sender. It reads
// step_id_, dispatch_time_ and set_, so do_command must have filled them before calling it.
void HierarchicalStatusUpdateInboundTransaction::stepNotFound() {
    static const char* fn = "void HierarchicalStatusUpdateInboundTransaction::stepNotFound()";
    auto* hc = new HierarchicalCommunique(KIND_SCHEDD, KIND_STARTD, 0);
    dprintfx(D_HIERARCHICAL, "%s: Instantiated Hierachical Communique for step %s.\n", fn, step_id_.data());
    StatusSet::cursor_t cursor = nullptr;
    for (StatusSet::AttributedAssociation* a = set_.next(cursor); a != nullptr && a->object != nullptr;
         a = set_.next(cursor)) {
        hc->destination(a->object->name());
        dprintfx(D_HIERARCHICAL, " %s: Added destination machine %s for step %s. Total destinations %d\n", fn,
                 a->object->name().data(), step_id_.data(), hc->destinationCount());
    }
    // An empty set leaves nobody to tell, so the communique is deleted here; otherwise it is
    // handed to sendHierJobCmd and not touched again.
    if (hc->destinationCount() == 0) {
        delete hc;
        return;
    }
    served<StepLifecycle>(*this).orders().sendHierJobCmd(hc, step_id_, 161, nullptr, dispatch_time_, 1,
                                                         nullptr);
}

void HierarchicalStatusUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void HierarchicalStatusUpdateInboundTransaction::do_command()";
    static const char* label = "HierarchicalStatusUpdateInboundTx";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    string host = stream_->sender_host();
    int dispatch_time = 0;
    StepReportBody::Missing missing = StepReportBody::readStatus(*stream_, step_id_, dispatch_time, set_);
    // The missing parts are checked in wire order, so each log line can name what had arrived by
    // then. These failures end the transaction without an acknowledgement.
    if (missing == StepReportBody::STEP_ID) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error receiving step id from Startd on %s.\n", host.data());
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ HierarchicalStatusCmd stepid %s\n", step_id_.data());
    if (missing == StepReportBody::DISPATCH_TIME) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n",
                 host.data(), step_id_.data());
        status = 0;
        return;
    }
    // Stored before the checks that may lead to stepNotFound, which sends this time along with the
    // order.
    dispatch_time_ = dispatch_time;
    string when = NLS_Time_r(dispatch_time_);
    dprintfx(D_STEP, "H_STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n",
             step_id_.data(), when.data(), host.data());
    if (missing == StepReportBody::REPORT) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 step_id_.data(), when.data(), host.data());
        status = 0;
        return;
    }

    // The sender is the machine its credential names; it must be one of the step's machines.
    Ref<Machine> sender = Ref<Machine>::adopt(Machine::get_machine(host.data()), label);
    auto* sender_machine = dynamic_cast<KzMachine*>(sender.get());
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(step_id_, label), label);
    int ack = -1;
    if (!step) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
                 step_id_.data(), when.data());
        stepNotFound();
    } else if (step->step() == nullptr) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 step_id_.data(), when.data());
        // A reported time of 0 is accepted for whichever dispatch the step is in. Otherwise the
        // times must be equal: a report from dispatch 1000 for a step now dispatched at 1060 is
        // about an earlier run, and its machines are told to drop it.
        stepNotFound();
    } else if (dispatch_time_ != 0 && dispatch_time_ != static_cast<int>(step->step()->dispatchTime())) {
        dprintfx(
            D_ALWAYS,
            "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), "
            "for step %s.\n",
            when.data(), NLS_Time_r(step->step()->dispatchTime()).data(), step_id_.data());
        stepNotFound();
    } else {
        // A shared lock is enough for this lookup. It is released before the acknowledgement, so
        // the step is not locked while the sender is being waited for.
        step->ShareLock(fn, __LINE__);
        bool member = sender_machine != nullptr && step->step()->machineStatus(*sender_machine) != nullptr;
        step->UnLock(fn, __LINE__);
        // An outsider gets -1 but starts no drop order: its word is not taken for the machines in
        // the set.
        if (!member) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s The sending machine %s is not a machine of the step.\n",
                     step_id_.data(), host.data());
        } else {
            dprintfx(D_SCHEDULER,
                     "H_STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
                     step_id_.data(), when.data());
            // A negative number of networks means that it is not known yet, so this sender is
            // asked for it.
            ack = lifecycle.numberOfNetworks() < 0 ? 99 : 1;
        }
    }
    dprintfx(D_NETWORKS, "ZOL: %s: Step %s: send ack=%d to Startd %s%s\n", fn, step_id_.data(), ack,
             host.data(), ack == 99 ? " asking for number_of_networks." : "");
    stream_->encode();
    // A failed acknowledgement is logged and the received states are still applied.
    if (!stream_->route(ack) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error sending acknowledgement for step %s.\n", step_id_.data());
    }
    // The refusals leave here, so below this point step and its KwStep have been found.
    if (ack < 0) {
        return;
    }
    if (ack == 99) {
        // The stream was turned to encoding for the acknowledgement; it is turned back, and
        // skiprecord moves on to the sender's next record. If the number cannot be read, the
        // states received before it are not applied either.
        stream_->decode();
        int networks = 0;
        if (!stream_->skiprecord() || !stream_->route(networks)) {
            dprintfx(D_ALWAYS, "ZOL: H_STATUS_UPDATE: Error receiving num_network for step %s.\n",
                     step_id_.data());
            status = 0;
            return;
        }
        dprintfx(D_NETWORKS, "ZOL: %s: Step %s: received number_of_networks=%d from Startd %s\n", fn,
                 step_id_.data(), networks, host.data());
        // A count of 0 or less is not stored, so the number stays unknown and a later report asks
        // again.
        if (networks > 0) {
            lifecycle.numberOfNetworks(networks);
        }
    }

    // Created at the first stranger, so a null pointer after the loop means that no drop order is
    // needed.
    HierarchicalCommunique* unknown = nullptr;
    bool master_port = false;
    step->Lock(fn, __LINE__);
    KwStep* kw = step->step();
    StatusSet::cursor_t cursor = nullptr;
    for (StatusSet::AttributedAssociation* a = set_.next(cursor); a != nullptr && a->object != nullptr;
         a = set_.next(cursor)) {
        KzMachine* machine = a->object;
        Status* received = a->attribute;
        const char* name = machine->name().data();
        Status* stored = kw->machineStatus(*machine);
        if (stored == nullptr) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s Cannot find status object for machine %s.\n",
                     step_id_.data(), name);
            if (unknown == nullptr) {
                unknown = new HierarchicalCommunique(KIND_SCHEDD, KIND_STARTD, 0);
            }
            unknown->destination(machine->name());
            dprintfx(D_HIERARCHICAL, " %s: Added destination machine %s for step %s. Total destinations %d\n",
                     fn, name, step_id_.data(), unknown->destinationCount());
            continue;
        }
        // A terminated status is final: a late report, for example of a running state, must not
        // bring the machine back.
        if (stored->isTerminated()) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s Status for machine %s is already terminated.\n",
                     step_id_.data(), name);
            continue;
        }
        if (received == nullptr) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE:%s Null Status is received for machine %s .\n",
                     step_id_.data(), name);
            continue;
        }
        dprintfx(D_STEP, "H_STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
                 step_id_.data(), received->stateName(), name);
        // The check takes three states: the step's, the machine's stored one and the received one.
        // kw->state() is read anew on each pass because jobStatusCommand works on the step between
        // passes.
        if (!fsmCheck(kw->state(), stored->state(), received->state())) {
            dprintfx(D_ALWAYS,
                     "H_STATUS_UPDATE: Cannot update step status. Current step status is %s, the step "
                     "machine status "
                     "is %s, received step machine status is %s.\n",
                     kw->stateName(), stored->stateName(), received->stateName());
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: The received step status will be ignored.\n");
            continue;
        }
        int code = received->state();
        // The stored status must be updated before jobStatusCommand, which is given the machine
        // and the step but not the received status.
        stored->update(*received);
        lifecycle.jobStatusCommand(machine, step.get());
        if (code == Status::STATE_STARTING && kw->stepVars() != nullptr &&
            kw->stepVars()->flagIsSet(StepVars::MPICH)) {
            // Noted here and acted on after the loop, so the attempt is made once per report, with
            // the set's accepted states already stored, even when several machines are starting.
            master_port = true;
        }
    }
    if (master_port) {
        lifecycle.orders().tryToSendMasterPort(step.get());
    }
    step->UnLock(fn, __LINE__);
    // Sent after the step's lock is released; the order needs just the id, the dispatch time and
    // the names gathered above.
    if (unknown != nullptr) {
        // Machines that report a step they do not hold for the job manager are told to drop it.
        lifecycle.orders().sendHierJobCmd(unknown, step_id_, 161, nullptr, dispatch_time_, 1, nullptr);
    }
}
