/*
 * Ends a running step at the request of one of its own processes. do_command reads the step id and
 * then the message, finds the step in the job store, and under the step's write lock asks
 * sender_of_step whether the sender may do this. Only then does the message reach the step and the
 * removal start; a refused sender is merely logged.
 */
#include "schedd/lifecycle/MpichTerminateStepInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

namespace {

// The sender runs on a machine of the step, as the job's owner or as root.
bool sender_of_step(NetRecordStream& stream, KwStep* kw) {
    PeerIdentity who = PeerIdentity::of(stream);
    const Job* job = kw->job();
    const Credential* owner = job != nullptr ? job->credential() : nullptr;
    // Root passes this user test but must still send from a machine of the step. The owner's uid
    // has to be zero or more, so an unset negative uid never matches a sender whose uid is
    // negative too.
    bool user_ok = who.uid() == 0 || (owner != nullptr && owner->uid() >= 0 && who.uid() == owner->uid());
    if (!user_ok) {
        return false;
    }
    string host = stream.sender_host();
    Ref<Machine> m =
        Ref<Machine>::adopt(Machine::get_machine(host.data()), "MpichTerminateStepInboundTransaction");
    auto* km = dynamic_cast<KzMachine*>(m.get());
    return km != nullptr && kw->machineStatus(*km) != nullptr;
}

}  // namespace

void MpichTerminateStepInboundTransaction::do_command() {
    static const char* fn = "virtual void MpichTerminateStepInboundTransaction::do_command()";
    static const char* label = "MpichTerm::do_command->findStep";
    if (!stream_->route(step_id_)) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive step id.\n");
        status = 0;
        return;
    }
    if (!stream_->route(message_)) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive Error Msg.\n");
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS, "%s: Received MPICH terminate message %s\n", step_id_.data(), message_.data());
    Ref<ScheddStep> step =
        Ref<ScheddStep>::adopt(served<StepLifecycle>(*this).store().findStep(step_id_, label), label);
    if (!step || step->step() == nullptr) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Invalid step %s.\n", step_id_.data());
        return;
    }
    // The lock covers both the check and the removal, so the job and machine statuses that were
    // checked are the ones acted on.
    step->Lock(fn, __LINE__);
    if (!sender_of_step(*stream_, step->step())) {
        PeerIdentity who = PeerIdentity::of(*stream_);
        dprintfx(
            D_ALWAYS,
            "MPICH_TERMINATE: Step %s: the sender (uid %d on %s) is not a process of the step's owner on a "
            "machine of the step; the step is not removed.\n",
            step_id_.data(), who.uid(), stream_->sender_host().data());
    } else {
        // Added before removeStep, so the removal already finds the text in the step.
        step->step()->messages(message_);
        static_cast<StepLifecycle*>(data())->removeStep(step.get(), nullptr);
    }
    step->UnLock(fn, __LINE__);
}
