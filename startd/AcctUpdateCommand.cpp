/*
 * Sends one usage report to the job manager and reads one integer back. report() builds the Status
 * that the constructor takes over, do_command() writes it after the step id and then turns the
 * stream round for the answer, and reInit() decides whether another attempt is worthwhile.
 */
#include "startd/AcctUpdateCommand.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/thread/Thread.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"
#include "startd/TerminatedSteps.h"

AcctUpdateCommand::AcctUpdateCommand(const string& step_id, Status* status)
    : OutboundTransAction(60, SOCKET_STREAM), step_id_(step_id), status_(status, "AcctUpdateCommand") {
    source_kind = KIND_STARTD;
    destination_kind = KIND_SCHEDD;
}

// The usage is duplicated into a separate object, so a report waiting in the queue does not share
// the step's own usage.
Status* AcctUpdateCommand::report(const Status& status, const DispatchUsage& usage) {
    auto* copy = new Status();
    copy->state(static_cast<int>(status.state()));
    DispatchUsage* fresh = usage.dup();
    copy->dispatchUsage(fresh);
    return copy;
}

void AcctUpdateCommand::set_thread_control() {
    Thread::loseControl();
}

void AcctUpdateCommand::do_command() {
    // A non-zero status means success here, as in the route calls below, so a command without a
    // report ends as done.
    if (!status_) {
        status = 1;
        return;
    }
    stream_->encode();
    string id = step_id_;
    if (!(status = stream_->route(id))) {
        dprintfx(D_ALWAYS, "%s: Cannot send step id %s.\n", dprintf_command(), step_id_.data());
        return;
    }
    Element* e = status_.get();
    if (!(status = stream_->route(e))) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s.\n", dprintf_command(), step_id_.data());
        return;
    }
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s.\n", dprintf_command(),
                 step_id_.data());
        return;
    }
    stream_->decode();
    // Reset on each attempt, so that a failed read cannot leave an earlier attempt's answer
    // behind; skiprecord() must succeed before the integer is read.
    ack_ = -1;
    if (!(status = stream_->skiprecord() && stream_->route(ack_))) {
        dprintfx(D_ALWAYS, "%s: Error receiving acknowledgement for step %s.\n", dprintf_command(),
                 step_id_.data());
        return;
    }
    // status is still non-zero here, so an answer of -1 is logged but does not count as a failed
    // send.
    if (ack_ == -1) {
        dprintfx(D_ALWAYS, "%s: Negative acknowledgement received for step %s.\n", dprintf_command(),
                 step_id_.data());
    } else {
        dprintfx(D_STEP, "%s: ACCT_UPDATE: %s acknowledgement received.\n", dprintf_command(),
                 step_id_.data());
    }
}

int AcctUpdateCommand::reInit(int) {
    // The final usage goes with the final status and is tried as long (while the step's status file is on
    // the node); periodic totals are not repeated: the next interval sends fresh ones.
    StepHost* d = StepHost::host();
    // A running step's report gives 0 here; a terminated one gives 1 as long as either directory
    // still holds its status file, whatever the number of attempts.
    if (d == nullptr || d->isShuttingDown() || !status_ || !status_->isTerminated()) {
        return 0;
    }
    return StatusFile(d->executeDirectory(), step_id_).fileExists() ||
                   StatusFile(d->terminatedSteps().directory(), step_id_).fileExists()
               ? 1
               : 0;
}
