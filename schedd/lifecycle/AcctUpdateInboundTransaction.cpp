/*
 * Takes usage reports of a step's machines into the step, one machine at a time or as a set. Both
 * handlers read the report, look the step up, answer the sender and then, under the step's lock,
 * pass the usage to takeUsage, where the step's records change. They differ when the answer cannot
 * be sent: the single report is dropped, the set is still taken. Both paths add to the step's
 * usageReportCount, so their reports count toward the same recomputation.
 */
#include "schedd/lifecycle/AcctUpdateInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/net/StepReportBody.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

bool AcctUpdateInboundTransaction::takeUsage(ScheddStep* step, KzMachine& machine, Status& received) {
    KwStep* kw = step->step();
    Status* stored = kw->machineStatus(machine);
    // This return comes before the counting below, so a machine that is not the step's cannot
    // bring the recomputation forward.
    if (stored == nullptr) {
        return false;
    }
    DispatchUsage* usage = received.dispatchUsage();
    if (usage != nullptr) {
        if (stored->dispatchUsage() == nullptr) {
            // A Status without a usage record of this dispatch gets one, shared with the step's usage of
            // the machine.
            Ref<DispatchUsage> made(new DispatchUsage(), "AcctUpdateInboundTransaction::takeUsage");
            stored->dispatchUsage(made.get());
            kw->getMachineUsage(machine.name().data())->addDispatchUsage(made.get());
        }
        usage->assign(stored->dispatchUsage());
    }
    // The counter counts calls, not distinct machines, and a report without a usage record counts
    // too. With three machines the first two calls leave it at 1 and 2; the third reaches 3,
    // recomputes the totals and sets it back to 0, so that the next call starts a new round.
    step->usageReportCount += 1;
    if (step->usageReportCount >= kw->machineCount()) {
        kw->recalcUsageTotal();
        step->usageReportCount = 0;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// AcctUpdate (60)

void AcctUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void AcctUpdateInboundTransaction::do_command()";
    static const char* label = "AcctUpdateInboundTx";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    Ref<Status> received(new Status(), label);
    {
        // The usage record is attached before the read; the block drops this function's own
        // reference as soon as the Status has it.
        Ref<DispatchUsage> usage(new DispatchUsage(), label);
        received->dispatchUsage(usage.get());
    }
    StepReportBody::Missing missing = StepReportBody::readUsage(*stream_, step_id_, *received);
    if (missing == StepReportBody::STEP_ID) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot receive step id from Startd.\n");
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ AcctUpdate stepid %s\n", step_id_.data());
    // An incomplete report gets no answer, but the step is still looked up so that the log can
    // tell an unknown step from a lost report.
    status = missing == StepReportBody::COMPLETE ? 1 : 0;
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(step_id_, label), label);
    if (status) {
        int reply = step ? 1 : 0;
        stream_->encode();
        // From here status also stands for the answer: a failure to send it makes the branch below
        // drop usage that arrived whole.
        status = stream_->route(reply) && stream_->endofrecord(1);
    }
    if (!step) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot find step %s in the tree.\n", step_id_.data());
        return;
    }
    string host = stream_->sender_host();
    Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(host.data()), label);
    auto* machine = dynamic_cast<KzMachine*>(m.get());
    // The lock is taken after the exchange with the sender, so a slow connection does not hold up
    // other users of the step.
    step->Lock(fn, __LINE__);
    if (step->step() == nullptr || machine == nullptr || step->step()->machineStatus(*machine) == nullptr) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", step_id_.data(),
                 host.data());
    } else if (!status) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", step_id_.data(),
                 host.data());
    } else {
        // The return value can be ignored: the machine's Status was found just above under the
        // same lock.
        takeUsage(step.get(), *machine, *received);
        dprintfx(D_STEP, "ACCT_UPDATE: Step %s received usage from Startd for %s.\n", step_id_.data(),
                 host.data());
    }
    step->UnLock(fn, __LINE__);
}

// ---------------------------------------------------------------------------------------------------------
// HierarchicalAcct (160)

void HierarchicalAcctUpdateInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void HierarchicalAcctUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void HierarchicalAcctUpdateInboundTransaction::do_command()";
    static const char* label = "HierarchicalAcctUpdateInboundTx";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    string host = stream_->sender_host();
    StepReportBody::Missing missing = StepReportBody::readUsage(*stream_, step_id_, set_);
    if (missing == StepReportBody::STEP_ID) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step id from Startd on %s.\n", host.data());
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ HierarchicalAcctCmd stepid %s from %s\n", step_id_.data(), host.data());
    if (missing == StepReportBody::REPORT) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step %s accounting from Startd on %s.\n",
                 step_id_.data(), host.data());
        status = 0;
        return;
    }
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(step_id_, label), label);
    // The reply stays -1 unless both the ScheddStep and its KwStep are found; that value also
    // decides below whether the usage is taken.
    int reply = -1;
    if (!step) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding ScheddStep for %s .\n",
                 step_id_.data());
    } else if (step->step() == nullptr) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding Step for %s .\n", step_id_.data());
    } else {
        dprintfx(D_SCHEDULER, "H_ACCT_UPDATE: Found corresponding ScheddStep for %s .\n", step_id_.data());
        reply = 1;
    }
    stream_->encode();
    // A failed acknowledgement is logged without ending the work: the set has arrived whole, and
    // its usage still goes into a known step.
    if (!stream_->route(reply) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error sending acknowledgement for step %s.\n", step_id_.data());
    }
    // Past this point step and step->step() are not null, which the loop relies on.
    if (reply != 1) {
        return;
    }
    step->Lock(fn, __LINE__);
    StatusSet::cursor_t cursor = nullptr;
    // The walk also ends at an association without a machine; entries behind it are not visited.
    for (StatusSet::AttributedAssociation* a = set_.next(cursor); a != nullptr && a->object != nullptr;
         a = set_.next(cursor)) {
        const char* name = a->object->name().data();
        // The two skipped cases, a machine without a Status in the step and an entry without a
        // received Status, do not reach takeUsage and so are not counted as reports.
        if (step->step()->machineStatus(*a->object) == nullptr) {
            dprintfx(D_ALWAYS, "H_ACCT_UPDATE: %s Cannot find status object for machine %s.\n",
                     step_id_.data(), name);
        } else if (a->attribute == nullptr) {
            dprintfx(D_ALWAYS, "H_ACCT_UPDATE:%s Null Status is received for machine %s .\n", step_id_.data(),
                     name);
        } else {
            AcctUpdateInboundTransaction::takeUsage(step.get(), *a->object, *a->attribute);
            dprintfx(D_STEP, "H_ACCT_UPDATE: Step %s received usage from Startd for %s.\n", step_id_.data(),
                     name);
        }
    }
    step->UnLock(fn, __LINE__);
}
