/*
 * Receives an API process's request to end a job and answers with the outcome. do_command reads
 * the job id and the submission time, asks may_complete about the sender and leaves the work to
 * completeJobCommand.
 */
#include "schedd/lifecycle/CompleteJobInboundTransaction.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/SenderChecks.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepLifecycle.h"

namespace {

// The job's owner by the uid the connection proved, an administrator, or the job's registered scheduler.
bool may_complete(StepLifecycle& lifecycle, const string& id, const NetRecordStream* stream) {
    // Needs no job, so it comes first. An administrator who names an unknown job passes here and
    // gets the -1 from completeJobCommand instead.
    if (sender_is_administrator(stream)) {
        return true;
    }
    Ref<ScheddJob> job = Ref<ScheddJob>::adopt(lifecycle.store().findJob(id), "CompleteJobCmd");
    if (!job || job->job() == nullptr) {
        return false;
    }
    // A job without a credential has no owner to compare with, which leaves the registered
    // scheduler as the remaining way in.
    Credential* owner = job->job()->credential();
    return (owner != nullptr && PeerIdentity::of(*stream).uid() == owner->uid()) ||
           sender_is_registered_scheduler(stream, *job->job(), lifecycle.registrations());
}

}  // namespace

void CompleteJobInboundTransaction::do_command() {
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    string id;
    int submitted = 0;
    // Starts as the refusal, so the failing branches below need only log.
    int answer = -1;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job id from API.\n");
    } else {
        dprintfx(D_TRANSACTION, "@@@ COMPLETE_JOB order from API stepid %s\n", id.data());
        if (!stream_->route(submitted)) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job submission time from API.\n");
        } else {
            dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s submission time %s from API.\n", id.data(),
                     NLS_Time_r(submitted).data());
            auto* net = dynamic_cast<NetRecordStream*>(stream_);
            if (submitted == 0) {
                dprintfx(D_ALWAYS, "CompleteJobCmd: A submission time of 0 for job %s is refused.\n",
                         id.data());
            } else if (net == nullptr || !may_complete(lifecycle, id, net)) {
                dprintfx(D_ALWAYS, "CompleteJobCmd: The sender may not complete job %s.\n", id.data());
            } else {
                answer = lifecycle.completeJobCommand(id, submitted);
            }
        }
    }
    // The answer is sent on the failing paths too. status tells whether it went out, not what it
    // was: a refusal that was delivered still counts as a transaction that succeeded.
    stream_->encode();
    status = stream_->route(answer) && stream_->endofrecord(1);
}
