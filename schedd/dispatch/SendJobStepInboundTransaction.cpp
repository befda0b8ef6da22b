/*
 * Serves a starter's request for the data of its step. do_command reads the step id, answers 1 or
 * 0, and after a 1 sends a copy of the job reduced to that step, then waits for one int in return.
 * The stream changes direction twice, to encode before the first answer and back to decode for the
 * starter's reply, and each record must be ended before the next begins.
 */
#include "schedd/dispatch/SendJobStepInboundTransaction.h"

#include <cerrno>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Machine.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/JobViews.h"

SendJobStepInboundTransaction::SendJobStepInboundTransaction(NetRecordStream* stream, Machine* peer)
    : StarterRequest(88, stream, peer) {}

void SendJobStepInboundTransaction::do_command() {
    static const char* fn = "virtual void SendJobStepInboundTransaction::do_command()";
    if (!stream_->route(step_id_)) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n", errno);
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ SEND_JOB_STEP to startd stepid %s\n", step_id_.data());
    Ref<ScheddStep> step = findStep("SendJobStepTx::do_command->findStep");
    bool found = step && step->step() != nullptr;
    if (!found) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", step_id_.data());
    } else if (!senderAllowed(step.get(), "SEND_JOB_STEP")) {
        // Clearing found makes a refusal look the same to the sender as an unknown step.
        found = false;
    }
    stream_->encode();
    int ack = found ? 1 : 0;
    if (!(status = stream_->route(ack) && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", step_id_.data());
    }
    if (!found) {
        return;
    }
    // The job with only the requested step, copied under the job's read lock.
    Job* job = step->step()->job();
    ScheddJob* sj = step->job();
    if (sj != nullptr) {
        sj->ShareLock(fn);
    }
    Ref<Job> view = job != nullptr ? Ref<Job>::adopt(job_with_only_step(*job, step_id_), fn) : Ref<Job>();
    // The lock is released before anything is sent: the view is a separate copy, so a slow starter
    // does not hold up writers of the job.
    if (sj != nullptr) {
        sj->UnLock(fn);
    }
    stream_->set_command(kz_route_word(KIND_SCHEDD, KIND_STARTER, 88));
    Element* e = view.get();
    if (view) {
        dprintfx(D_STEP, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", step_id_.data(),
                 machine() != nullptr ? machine()->name().data() : "");
    }
    // A step without a job leaves the view empty and e null; the test then sets status to 0
    // without touching the stream.
    if (!(status = e != nullptr && stream_->route(e))) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", step_id_.data());
        return;
    }
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", step_id_.data());
    }
    stream_->decode();
    int answer = 0;
    // Only the arrival of the int decides status; its value is not examined.
    if (!(status = stream_->skiprecord() && stream_->route(answer))) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n", step_id_.data());
    }
}
