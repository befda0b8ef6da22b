/*
 * Takes a step id and a port from a starter, finds the step, checks the sender and records the
 * port before asking Dispatch to pass it on. Only a failed read sets status to zero; an unknown
 * step or a refused sender just ends the command with the step untouched.
 */
#include "schedd/dispatch/MpichReadyInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"

MpichReadyInboundTransaction::MpichReadyInboundTransaction(NetRecordStream* stream, Machine* peer)
    : StarterRequest(164, stream, peer) {}

void MpichReadyInboundTransaction::do_command() {
    static const char* fn = "virtual void MpichReadyInboundTransaction::do_command()";
    if (!stream_->route(step_id_)) {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive step id.\n");
        status = 0;
        return;
    }
    if (!stream_->route(master_port_)) {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive master port.\n");
        status = 0;
        return;
    }
    dprintfx(D_STEP | D_SCHEDULER, "MPICH_READY: Received port %d for step %s.\n", master_port_,
             step_id_.data());
    Ref<ScheddStep> step = findStep("MpichReadyTx::do_command->findStep");
    if (!step) {
        dprintfx(D_ALWAYS, "MPICH_READY: Invalid step %s.\n", step_id_.data());
        return;
    }
    if (!senderAllowed(step.get(), "MPICH_READY")) {
        return;
    }
    // One hold of the lock covers both storing the port and trying the notice, so
    // tryToSendMasterPort runs with the new port already in place.
    step->Lock(fn, __LINE__);
    step->masterPort = master_port_;
    dispatch().tryToSendMasterPort(step.get());
    step->UnLock(fn, __LINE__);
}
