/*
 * Receives one machine's status report for a step, answers it, and applies it to the step. The
 * body is read first; then the step is looked up and the report tested under the step's lock, with
 * the verdict kept in ack. The lock is given up while the answer travels, and for the answer 99
 * one more record with the number of networks is read. The step is then locked again, the tests
 * that may have changed are repeated, and the stored status is updated before
 * StepLifecycle::jobStatusCommand acts on it.
 */
#include "schedd/lifecycle/StatusUpdateInboundTransaction.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/net/StepReportBody.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepOrderSender.h"
#include "schedd/lifecycle/StepReports.h"

void StatusUpdateInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void StatusUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void StatusUpdateInboundTransaction::do_command()";
    static const char* label = "StatusUpdateInboundTx";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    string host = stream_->sender_host();
    string id;
    int dispatch_time = 0;
    Ref<Status> received(new Status(), label);
    // readStatus names the first part it could not read, so the parts before it are usable in the
    // log lines: the id is printed when the dispatch time is missing, and both when the status is.
    // A body cut short gets no acknowledgement, just status 0.
    StepReportBody::Missing missing = StepReportBody::readStatus(*stream_, id, dispatch_time, *received);
    if (missing == StepReportBody::STEP_ID) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step id from Startd on %s.\n", host.data());
        status = 0;
        return;
    }
    if (missing == StepReportBody::DISPATCH_TIME) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n",
                 host.data(), id.data());
        status = 0;
        return;
    }
    string when = NLS_Time_r(dispatch_time);
    dprintfx(D_STEP, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n", id.data(),
             when.data(), host.data());
    if (missing == StepReportBody::REPORT) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 id.data(), when.data(), host.data());
        status = 0;
        return;
    }

    // The reporting machine is the sender's own (its credential's host), never a name the body carries.
    Ref<Machine> sender = Ref<Machine>::adopt(Machine::get_machine(host.data()), label);
    auto* machine = dynamic_cast<KzMachine*>(sender.get());
    // The reference from the lookup is held until the method returns, which keeps the step's
    // record alive through the stretch where its lock is not held.
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(id, label), label);
    // Every refusal below leaves this at -1; just the branch that passes all the tests changes it.
    int ack = -1;
    if (!step) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
                 id.data(), when.data());
    } else if (step->step() == nullptr) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 id.data(), when.data());
    } else {
        KwStep* kw = step->step();
        step->Lock(fn, __LINE__);
        Status* stored = machine != nullptr ? kw->machineStatus(*machine) : nullptr;
        if (stored == nullptr) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", id.data(),
                     host.data());
        } else if (stored->isTerminated()) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", id.data(),
                     host.data());
        } else if (dispatch_time != 0 && dispatch_time != static_cast<int>(kw->dispatchTime())) {
            // A report from an earlier dispatch must not touch the present one: with the step now
            // dispatched at 2000, a report carrying 1000 is refused, while one carrying 0 skips
            // this test.
            dprintfx(D_ALWAYS,
                     "STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch "
                     "time (%s), "
                     "for step %s.\n",
                     when.data(), NLS_Time_r(kw->dispatchTime()).data(), id.data());
        } else if (!fsmCheck(kw->state(), stored->state(), received->state())) {
            dprintfx(D_ALWAYS,
                     "STATUS_UPDATE: Cannot update step status. Current step status is %s, the step machine "
                     "status is "
                     "%s, received step machine status is %s.\n",
                     kw->stateName(), stored->stateName(), received->stateName());
            dprintfx(D_ALWAYS, "STATUS_UPDATE: The received step status will be ignored.\n");
        } else {
            // A negative count means the number of networks is not known yet, so this report is
            // also used to ask for it.
            ack = lifecycle.numberOfNetworks() < 0 ? 99 : 1;
            dprintfx(D_SCHEDULER,
                     "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n", id.data(),
                     when.data());
        }
        // Unlocked before the network exchange, so that a slow peer does not hold up other work on
        // the step.
        step->UnLock(fn, __LINE__);
    }
    dprintfx(D_NETWORKS, "ZOL: %s: Step %s: send ack=%d to Startd %s%s\n", fn, id.data(), ack, host.data(),
             ack == 99 ? " asking for number_of_networks." : "");
    stream_->encode();
    if (!stream_->route(ack) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n", id.data());
    }
    if (ack < 0) {
        return;
    }
    if (ack == 99) {
        stream_->decode();
        int networks = 0;
        if (!stream_->skiprecord() || !stream_->route(networks)) {
            dprintfx(D_ALWAYS, "ZOL: STATUS_UPDATE: Error receiving num_network for step %s.\n", id.data());
            status = 0;
            return;
        }
        dprintfx(D_NETWORKS, "ZOL: %s: Step %s: received number_of_networks=%d from Startd %s\n", fn,
                 id.data(), networks, host.data());
        // Zero or less is not stored, so a count still unknown stays negative and a later accepted
        // report asks again.
        if (networks > 0) {
            lifecycle.numberOfNetworks(networks);
        }
    }
    dprintfx(D_STEP, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n", id.data(),
             received->stateName(), host.data());
    dprintfx(D_TRANSACTION, "@@@ JobStatus %s stepid %s from %s\n", received->stateName(), id.data(),
             host.data());
    step->Lock(fn, __LINE__);
    KwStep* kw = step->step();
    // machine cannot be null here: a null machine gives a null stored status above, which leaves
    // ack at -1 and returns before this point.
    Status* stored = kw->machineStatus(*machine);
    // The step may have moved while the acknowledgement was on its way: the tests again, under the lock.
    if (stored != nullptr && !stored->isTerminated() &&
        fsmCheck(kw->state(), stored->state(), received->state())) {
        stored->update(*received);
        if (received->state() == Status::STATE_STARTING && kw->stepVars() != nullptr &&
            kw->stepVars()->flagIsSet(StepVars::MPICH)) {
            lifecycle.orders().tryToSendMasterPort(step.get());
        }
        lifecycle.jobStatusCommand(machine, step.get());
    }
    step->UnLock(fn, __LINE__);
}
