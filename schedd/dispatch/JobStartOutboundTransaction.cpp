/*
 * Starts a step on one machine by sending a trimmed copy of its job and turning the int answer
 * into success or a rejection. do_command makes one attempt and leaves status zero when the
 * exchange fails; reInit counts the attempts and gives up past the limit. A refusal from the
 * Startd and exhausted attempts both end in forceReject with a reason text, whereas cancel_requeue
 * goes through purgeReject.
 */
#include "schedd/dispatch/JobStartOutboundTransaction.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/dispatch/JobViews.h"
#include "schedd/lifecycle/StepLifecycle.h"

JobStartOutboundTransaction::JobStartOutboundTransaction(ScheddStep* step, int index, Dispatch& dispatch)
    : StartdStepTransaction(3, step, index, dispatch) {
    retryLimit = 3;
}

// Clears the one bit for this machine and writes the others back as read, so further order flags
// at index_ survive the end of this order.
JobStartOutboundTransaction::~JobStartOutboundTransaction() {
    if (step_ != nullptr) {
        step_->orderFlags(index_, step_->orderFlags(index_) & ~Dispatch::DIRECT_START_QUEUED);
    }
}

void JobStartOutboundTransaction::do_command() {
    static const char* fn = "virtual void JobStartOutboundTransaction::do_command()";
    KwStep* kw = step_->step();
    const char* id = step_->id().data();
    string machine = machineName();
    dprintfx(D_STEP, "JOB_START: Sending step %s (dispatched at %s) to Startd on %s.\n", id,
             NLS_Time_r(kw != nullptr ? kw->dispatchTime() : 0).data(), machine.data());
    Job* job = kw != nullptr ? kw->job() : nullptr;
    // Adopting takes over the single reference job_with_only_step returns, so the copy is released
    // on every return path below. A missing KwStep or job gives an empty view.
    Ref<Job> view = job != nullptr ? Ref<Job>::adopt(job_with_only_step(*job, step_->id()), fn) : Ref<Job>();
    if (view) {
        JobStep::cursor_t c = nullptr;
        if (Step* s = view->getFirstStep(c)) {
            keep_only_machine(*s, machine, index_ == 0);
            dprintfx(D_STEP, "JOB_START: Sending step %s to Startd %s.\n", id, machine.data());
        }
    }
    stream_->encode();
    stream_->set_command(routeFlag());
    // An empty view makes status zero without routing anything, so a job that could not be copied
    // ends like a failed send.
    Element* e = view.get();
    if (!(status = e != nullptr && stream_->route(e))) {
        dprintfx(D_STEP, "JOB_START: Step %s cannot send job to Startd on %s.\n", id, machine.data());
        return;
    }
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_STEP, "JOB_START: Step %s unable to send data to Startd.\n", id);
        return;
    }
    int answer = 1;
    if (!(status = readAnswer(answer))) {
        dprintfx(D_STEP, "JOB_START: Step %s cannot receive ack from Startd on %s.\n", id, machine.data());
        return;
    }
    string reason;
    // Only -1 and 0 are refusals; 1, and even -2, leave through the final branch as started. In
    // the refusal cases status is still nonzero, because the exchange itself succeeded.
    if (answer == -1) {
        reason = string("Step ") + step_->id() + " was already dispatched on " + machine + ".";
        dprintfx(D_ALWAYS, "JOB_START: %s.\n", reason.data());
    } else if (answer == 0) {
        reason = string("Startd on ") + machine + " is unable to start job step " + step_->id() + ".";
        dprintfx(D_STEP, "JOB_START: %s.\n", reason.data());
    } else {
        return;
    }
    dprintfx(D_ALWAYS, "JOB_START: Rejecting step %s.\n", id);
    dispatch_.lifecycle().forceReject(step_, tableMachine(), reason);
}

// The count goes up before the test: from a count of 0 with a limit of 3, the first three calls
// return 1, and the fourth makes it 4, rejects the step with "4 times" in the reason and returns
// 0. The argument is not used.
int JobStartOutboundTransaction::reInit(int) {
    ++retryCount;
    if (retryCount <= retryLimit) {
        return 1;
    }
    string machine = machineName();
    string reason = string("Step ") + step_->id() + " failed to send job to Startd on " + machine + " " +
                    to_string(retryCount) + " times.";
    dprintfx(D_ALWAYS, "JOB_START: %s\n", reason.data());
    dprintfx(D_ALWAYS, "JOB_START: Rejecting step %s.\n", step_->id().data());
    dispatch_.lifecycle().forceReject(step_, tableMachine(), reason);
    return 0;
}

void JobStartOutboundTransaction::cancel_requeue() {
    static const char* fn = "virtual int JobStartOutboundTransaction::cancel_requeue()";
    dprintfx(D_ALWAYS, "JOB_START: Rejecting step %s.\n", step_->id().data());
    step_->Lock(fn, __LINE__);
    dispatch_.lifecycle().purgeReject(step_, index_);
    step_->UnLock(fn, __LINE__);
}
