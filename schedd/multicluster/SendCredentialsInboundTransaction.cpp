/*
 * Answers a request for the credential of a step's job on the same stream that brought it. The
 * sender's host is taken from the stream's identity, the step id is read, and the step found in
 * the job store leads to its job and that job's credential. The host must match one of the step's
 * machines before a proxy is started or anything is encoded, so a refused request ends with a log
 * line and no answer.
 */
#include "schedd/multicluster/SendCredentialsInboundTransaction.h"

#include <cerrno>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"

namespace {

constexpr unsigned int kCredentialRoute = 0x25000051;

// The step has the peer's host among its machines.
bool on_a_machine_of(ScheddStep* step, const string& host) {
    // Slots of the machine table can be null and are skipped; a step with an empty table matches
    // no host.
    for (int i = 0; i < step->machineTableSize(); ++i) {
        ScheddMachine* m = step->machine(i);
        if (m != nullptr && Machine::nameCompare(m->name().data(), host.data()) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void SendCredentialsInboundTransaction::do_command() {
    static const char* label = "SendCredCmd::do_command->findStep";
    PeerIdentity peer = PeerIdentity::of(*stream_);
    const string& from = peer.host();
    stream_->decode();
    if (!(status = stream_->route(stepId_))) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n", from.data(),
                 errno);
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ SendCredentials stepid %s\n", stepId_.data());
    // The reference that findStep returns is adopted, so it is given back on every return path
    // below.
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(served<JobStore>(*this).findStep(stepId_, label), label);
    if (!step || step->step() == nullptr) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n", stepId_.data(),
                 from.data());
        return;
    }
    Job* job = step->step()->job();
    Credential* credential = job != nullptr ? job->credential() : nullptr;
    if (credential == nullptr) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Step %s has no credential.\n", stepId_.data());
        return;
    }
    if (!on_a_machine_of(step.get(), from)) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: %s is no machine of step %s; its request is refused.\n",
                 from.data(), stepId_.data());
        return;
    }
    // This comes after the machine check, so a refused host cannot cause a proxy to be started. A
    // negative result ends the request unanswered.
    if ((credential->flags() & Credential::PROXY) != 0 && step->startProxy() < 0) {
        return;
    }
    stream_->set_command(kCredentialRoute);
    stream_->encode();
    Element* e = credential;
    // The record is ended only when the credential was routed, and status is true only when both
    // succeeded.
    if (!(status = stream_->route(e) && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", from.data(),
                 stepId_.data());
    }
}
