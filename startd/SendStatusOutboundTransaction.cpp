/*
 * Delivers one status of a step to the schedd and acts on the answer. do_command() sends a single
 * record, turns the stream round and reads ack_; a negative answer makes it clear the step, or its
 * files, from this node. The outcome of the stream calls is kept in status. After a failed
 * attempt, reInit() decides from what is left of the step on this node whether another one is
 * worthwhile.
 */
#include <ctime>

#include "startd/SendStatusOutboundTransaction.h"

#include <csignal>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/thread/Thread.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"
#include "startd/TerminatedSteps.h"
#include "startd/StartdStep.h"

SendStatusOutboundTransaction::SendStatusOutboundTransaction(const string& step_id, long long dispatch_time,
                                                             Status* status)
    : OutboundTransAction(63, SOCKET_STREAM),
      step_id_(step_id),
      status_(status, "SendStatusOutboundTransaction"),
      dispatch_time_(dispatch_time) {}

SendStatusOutboundTransaction::~SendStatusOutboundTransaction() {
    // The share is given back here and not in do_command(), so a transaction that is retried keeps
    // it between attempts. The host can be null because Startd's destructor clears it.
    if (step_removed_ == 1 && StepHost::host() != nullptr) {
        StepHost::host()->starterTableRef().decrShutdownActiveCount();
    }
}

void SendStatusOutboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void SendStatusOutboundTransaction::do_command() {
    // With no status to send, the command counts as done: status is set to 1 and the stream is not
    // touched.
    if (!status_) {
        status = 1;
        return;
    }
    string host = queue() != nullptr ? queue()->host() : string();
    string when = dispatch_time_text(dispatch_time_);
    dprintfx(D_STEP, "JOB_STATUS: Routing status %s, to schedd at %s for job step %s, dispatched at (%s).\n",
             status_->stateName(), host.data(), step_id_.data(), when.data());
    stream_->encode();
    // route() sends from or reads into the variable it is given, depending on the stream's
    // direction, so the id and the time go out from local copies and not from the members.
    string id = step_id_;
    int t = static_cast<int>(dispatch_time_);
    Element* e = status_.get();
    // The id, the time and the status go out in the order the schedd reads them, so the three
    // calls must not be swapped. The first failure returns with status false and leaves the record
    // unfinished.
    if (!(status = stream_->route(id))) {
        dprintfx(D_ALWAYS, "%1$s: 8394-426 Cannot send step id %2$s.\n", dprintf_command(), step_id_.data());
        return;
    }
    if (!(status = stream_->route(t))) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s dispatch time.\n", dprintf_command(), step_id_.data());
        return;
    }
    if (!(status = stream_->route(e))) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s status.\n", dprintf_command(), step_id_.data());
        return;
    }
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s status.\n", dprintf_command(),
                 step_id_.data());
        return;
    }
    stream_->decode();
    // Cleared for each attempt, so that acknowledgement() does not report the answer to an earlier
    // one when this read fails.
    ack_ = 0;
    if (!(status = stream_->skiprecord() && stream_->route(ack_))) {
        dprintfx(D_ALWAYS, "%1$s: 8394-427 Error receiving acknowledgement for step %2$s.\n",
                 dprintf_command(), step_id_.data());
        return;
    }
    dprintfx(D_STEP,
             "JOB_STATUS: Status %s routed successfully to schedd at %s for step %s, dispatched at (%s).\n",
             status_->stateName(), host.data(), step_id_.data(), when.data());
    StepHost* d = StepHost::host();
    // An answer has arrived by now, but its value has not been looked at yet: a terminated status
    // is counted even when ack_ turns out to be negative.
    if (status_->isTerminated() && d != nullptr) {
        d->jobCounters().incrJobCount(status_->state());
    }
    dprintfx(D_STEP, "JOB_STATUS: Acknowledgement, %d, received from Schedd on %s for job step %s.\n", ack_,
             host.data(), step_id_.data());
    // The schedd now waits for one more int, so a missing host sends 0 and not nothing. A failure
    // here leaves status false, like one in the first record.
    if (ack_ == 99) {
        int networks = d != nullptr ? d->numberOfNetworks() : 0;
        dprintfx(D_NETWORKS, "ZOL: %s: Send number_of_network=%d to Schedd on %s\n", dprintf_command(),
                 networks, host.data());
        stream_->encode();
        if (!(status = stream_->route(networks) && stream_->endofrecord(1))) {
            dprintfx(D_ALWAYS, "ZOL: %s: Failed to send number_of_network=%d to Schedd on %s, errorCode=%d\n",
                     dprintf_command(), networks, host.data(), 0);
        }
        return;
    }
    // Answers of 0 and above need nothing more. With -1, a terminated step has only its status
    // files deleted, while a step in another state is taken off the node through removeJob().
    if (ack_ < 0 && d != nullptr) {
        if (status_->isTerminated()) {
            dprintfx(D_STEP,
                     "JOB_STATUS: The Schedd on %s, does not recognize terminated job step %s.  Files for "
                     "this job step "
                     "will be removed from the Keldane execute directory.\n",
                     host.data(), step_id_.data());
            d->terminatedSteps().delete_status_files(step_id_);
        } else {
            dprintfx(D_STEP,
                     "JOB_STATUS: The Schedd on %s, does not recognize job step %s. The job step will be "
                     "removed from "
                     "this node.\n",
                     host.data(), step_id_.data());
            d->removeJob(step_id_);
        }
    }
}

// Returns 1 to try again and 0 to give up. The number of attempts is ignored, so failures alone
// never end the retries; a shutdown or the loss of the step's traces does.
int SendStatusOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "JOB_STATUS: SendStatusOutboundTransaction failed.\n");
    StepHost* d = StepHost::host();
    if (d == nullptr || d->isShuttingDown() || !status_) {
        return 0;
    }
    // A step still in the table is retried whatever its status, terminated or not.
    if (StepRef step = d->starterTableRef().getEntryRef(step_id_, "SendStatusOutboundTransaction::reInit")) {
        return 1;
    }
    // A step that has left the table keeps its status file in the execute directory until it is finished,
    // and in the terminated directory after that: a final status is retried while either is there.
    StatusFile live(d->executeDirectory(), step_id_);
    StatusFile ended(d->terminatedSteps().directory(), step_id_);
    // A terminated status passes with either file present. Any other status is given up in both
    // cases: here without a file in the execute directory, and at the end of the method with one.
    if (!live.fileExists() && !(status_->isTerminated() && ended.fileExists())) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Unable to locate job data for step %s. Will not retry.\n",
                 step_id_.data());
        return 0;
    }
    if (status_->isTerminated()) {
        return 1;
    }
    dprintfx(
        D_STEP,
        "JOB_STATUS: Step %s has already terminated. Will not retry sending of non-terminating status %s.\n",
        step_id_.data(), status_->stateName());
    return 0;
}
