/*
 * Receives orders from other daemons, checks the sender of an order for a single step, and acts on
 * the step; the outbound transactions at the end carry orders on to the step's starter. A command
 * for one step reads the step id, looks the step up in the starter table and asks orderAllowed
 * before it changes anything. When the table does not hold the step, its status file stands in: it
 * names the hosts that may give orders, and some commands rebuild the terminated step from it.
 * Where an order has an answer, it goes out before the work, so the sender does not wait for that.
 */
#include "startd/JobOrderTransactions.h"

#include <cerrno>
#include <csignal>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/KzStream.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"
#include "startd/TerminatedSteps.h"

namespace {

// Serves the code outside StepOrderCommand, whose own daemon() member hides this one in the
// inbound commands. StepHost::host() must not be null here; CompleteJobOutboundTransaction::reInit
// tests it first.
StepHost& daemon() {
    return *StepHost::host();
}

}  // namespace

StarterTable& StepOrderCommand::table() const {
    return daemon().starterTableRef();
}

string step_status_file_path(const string& step_id) {
    // The id may come straight off a connection, so its form is checked before it becomes part of
    // a file name.
    if (!StatusFile::validStepId(step_id)) {
        return string();
    }
    // The execute directory is searched first, so a live file wins if both directories hold one
    // for the step. Any result of fileExists() other than 1 counts as no file.
    StatusFile live(daemon().executeDirectory(), step_id);
    if (live.fileExists() == 1) {
        return live.fileName();
    }
    StatusFile ended(daemon().terminatedSteps().directory(), step_id);
    return ended.fileExists() == 1 ? ended.fileName() : string();
}

// ---- The common part.

bool StepOrderCommand::orderAllowed(StartdStep* step, const string& step_id) {
    PeerIdentity who = PeerIdentity::of(*stream_);
    bool allowed = false;
    if (!who.isDaemon()) {
        allowed = false;
    } else if (step != nullptr) {
        // For a step in the table the two host names come from memory, and the status file is not
        // read.
        allowed = fromDaemonOn(step->scheddHost()) || fromDaemonOn(step->parentNode());
    } else {
        // With no table entry, the host names are restored from the status file, in whichever of
        // the two directories it lies.
        string path = step_status_file_path(step_id);
        if (path.length() == 0) {
            // Nothing here to change: the answer is "not found".
            allowed = true;
        } else {
            StatusFile file(path);
            string schedd;
            string parent;
            file.restore(StatusFile::SCHEDD_HOST, schedd);
            file.restore(StatusFile::PARENT_NODE, parent);
            allowed = fromDaemonOn(schedd) || fromDaemonOn(parent);
        }
    }
    if (!allowed) {
        refuseSender(
            "an order for a step comes only from a daemon on the host of the step's job manager or of its "
            "parent "
            "in the tree");
    }
    return allowed;
}

// On false the callers return at once and send no answer, since without an id there is nothing to
// answer about.
bool StepOrderCommand::readStepId(const char* what) {
    if (!stream_->route(step_id_)) {
        dprintfx(D_ALWAYS, "%s", what);
        status = 0;
        return false;
    }
    return true;
}

// Turns the stream from reading to writing. If the value cannot be sent, the end of record is not
// tried and the result is false.
bool StepOrderCommand::answer(int value) {
    stream_->encode();
    return stream_->route(value) && stream_->endofrecord(1);
}

// ---- 50: the central manager recovered.

void VerifyActiveInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ VerifyStartdCmd\n");
    dprintfx(D_STEP, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
    dprintfx(D_STEP, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
    // This order has no body and gets no answer. The component is the table itself here, not the
    // StepHost of the one-step orders.
    component<StarterTable>()->verifySteps();
}

// ---- 53: kill.

void KillJobCommand::do_command() {
    static const char* fn = "virtual void KillJobCommand::do_command()";
    if (!readStepId("TERMINATE_JOB: Cannot read sid\n")) {
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ KillJob stepid %s\n", step_id_.data());
    StepRef step = table().getEntryRef(step_id_, fn);
    if (!orderAllowed(step.get(), step_id_)) {
        answer(0);
        return;
    }
    // The entry was needed only for the sender check. The reference is dropped before
    // terminate_job, which is given the id alone.
    step.reset();
    // The answer depends on the status file and not on the table, so a step that has already
    // terminated is also answered with 1. It is worked out before terminate_job runs, while the
    // files are as the order found them.
    const int known = step_status_file_path(step_id_).length() > 0 ? 1 : 0;
    // A lost answer is only logged: the kill goes ahead whether or not the sender hears of it.
    // Verify and vacate stop at this point instead.
    if (!answer(known)) {
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", step_id_.data(), errno);
    }
    table().terminate_job(1, step_id_, nullptr);
}

// ---- 55: verify.

void VerifyJobCommand::do_command() {
    static const char* fn = "virtual void VerifyJobCommand::do_command()";
    if (!readStepId("VERIFY_JOB: Cannot read step id\n")) {
        return;
    }
    int sent_time = 0;
    if (!stream_->route(sent_time)) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot read dispatch time for step %s\n", step_id_.data());
        status = 0;
        return;
    }
    // The time arrives as an int and is widened to match the long long that the step and its
    // status file hold.
    const long long dispatch_time = sent_time;
    StepRef step = table().getEntryRef(step_id_, fn);
    if (!orderAllowed(step.get(), step_id_)) {
        answer(0);
        return;
    }
    // The reply is 1 for a held step with the same dispatch time, 2 for a step known only by a
    // status file with that time, and 0 otherwise. With 1000 sent, a held step of 1000 gives 1; a
    // held step of 900 gives 0 and is stale, and its status file is not looked at.
    bool stale = false;
    int reply = 0;
    string path;
    if (step) {
        if (step->dispatchTime() == dispatch_time) {
            reply = 1;
        } else {
            stale = true;
        }
    } else {
        path = step_status_file_path(step_id_);
        long long recorded = 0;
        if (path.length() > 0 &&
            StatusFile(path).restore(StatusFile::DISPATCH_TIME, recorded) == StatusFile::OK &&
            recorded == dispatch_time) {
            reply = 2;
        }
    }
    // Without a delivered answer nothing more is done: no status is processed, no step is rebuilt,
    // and a stale step is left running.
    if (!answer(reply)) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Job %s Cannot send ack. errno = %d\n", step_id_.data(), errno);
        return;
    }
    if (reply == 1) {
        // processStatus runs under the step's status lock, which is held to the end of this
        // branch.
        MutexLock status_guard(step->statusLock());
        step->processStatus();
    } else if (reply == 2) {
        daemon().terminatedSteps().reconstruct_terminated_step(path, false, nullptr);
    } else {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", step_id_.data(),
                 dispatch_time_text(dispatch_time).data());
        // The id is held here for another dispatch than the one the sender means, so the old run
        // is ended. The reference goes first, as in the kill order.
        if (stale) {
            step.reset();
            table().terminate_job(0, step_id_, nullptr);
        }
    }
}

// ---- 56: vacate.

void VacateJobCommand::do_command() {
    static const char* fn = "virtual void VacateJobCommand::do_command()";
    if (!readStepId("VACATE_JOB: Can't receive sid\n")) {
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ VacateJob stepid %s\n", step_id_.data());
    StepRef step = table().getEntryRef(step_id_, fn);
    if (!orderAllowed(step.get(), step_id_)) {
        // In this order -1 stands for an unknown step, where kill, verify and complete use 0, so a
        // refusal is answered with -1 too.
        answer(-1);
        return;
    }
    string path = step ? string() : step_status_file_path(step_id_);
    // The condition groups as (step || path.length() > 0) ? 1 : -1, so either a table entry or a
    // status file is enough for 1.
    int reply = step || path.length() > 0 ? 1 : -1;
    // The two sends are made one by one instead of through answer(), so each has its own log line.
    // If either fails, the step is not vacated.
    stream_->encode();
    if (!stream_->route(reply)) {
        dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Can't send ack. errno = %d\n", step_id_.data(), errno);
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Cannot send ack. errno = %d\n", step_id_.data(), errno);
        return;
    }
    dprintfx(D_STEP, "VACATE_JOB: Received vacate order for step %s.\n", step_id_.data());
    if (step) {
        table().vacate_order(step.get(), nullptr);
        return;
    }
    dprintfx(D_ALWAYS, "VACATE_JOB: Step %s can not be found in the Starter table.\n", step_id_.data());
    if (path.length() > 0) {
        daemon().terminatedSteps().reconstruct_terminated_step(path, false, nullptr);
    }
}

// ---- 89: complete.

void CompleteJobInboundCommand::do_command() {
    static const char* fn = "virtual void CompleteJobInboundCommand::do_command()";
    // The text is empty because the failure is logged below with errno.
    if (!readStepId("")) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Cannot read Step id. errno = %d\n", errno);
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ CompleteJob stepid %s\n", step_id_.data());
    dprintfx(D_STEP, "COMPLETE_JOB: received transaction from schedd for step %s.\n", step_id_.data());
    StepRef step = table().getEntryRef(step_id_, fn);
    if (!orderAllowed(step.get(), step_id_)) {
        answer(0);
        return;
    }
    int reply = 1;
    string path;
    if (!step) {
        path = step_status_file_path(step_id_);
        if (path.length() == 0) {
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Unable to locate job data for step %s.\n", step_id_.data());
            reply = 0;
        } else {
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s has already terminated.\n", step_id_.data());
            reply = 2;
        }
    }
    // A lost answer does not stop the order: the starter is still told, or the terminated step
    // still rebuilt.
    if (!answer(reply)) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Job %s Cannot send ack. errno = %d\n", step_id_.data(), errno);
    }
    if (reply == 1) {
        // A reply of 1 means that step is set. The transaction takes its own reference to the
        // step, so the step outlives this command while the order waits in the queue.
        step->unixStreamQueue()->enQueue(new CompleteJobOutboundTransaction(step.get()),
                                         StartdMachine::local());
    } else if (reply == 2) {
        daemon().terminatedSteps().reconstruct_terminated_step(path, false, nullptr);
    }
}

// ---- 95 and 96: preempt and resume.

void JobPreemptCommand::do_command() {
    static const char* fn = "virtual void JobPreemptCommand::do_command()";
    if (!readStepId("JOB_PREEMPT: Cannot read step_id\n")) {
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ JobPreempt stepid %s\n", step_id_.data());
    StepRef step = table().getEntryRef(step_id_, fn);
    // Preempt and resume have no answer, so an unknown step is only logged and a refused sender is
    // told nothing. The sender check below therefore always has a held step to work with.
    if (!step) {
        dprintfx(D_ALWAYS, "JOB_PREEMPT: Unable to locate job data for step %s.\n", step_id_.data());
        return;
    }
    if (!orderAllowed(step.get(), step_id_)) {
        return;
    }
    dprintfx(D_STEP, "JOB_PREEMPT: received preemption order for %s\n", step_id_.data());
    {
        // The block limits the step's write lock to the state change; it is released before the
        // table records the event.
        NamedWriteLock lock(step->stepLock(), fn, "Step");
        step->preempt();
    }
    table().recordAcctingEvent(step.get(), "preempt_start");
    // A failed preemption vacates only a step whose adapter windows another step waits for; the steps of
    // this node hold no adapter windows, so a step that could not be stopped runs on.
}

void JobResumeCommand::do_command() {
    static const char* fn = "virtual void JobResumeCommand::do_command()";
    if (!readStepId("JOB_RESUME: Cannot read step_id\n")) {
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ JobResume stepid %s\n", step_id_.data());
    StepRef step = table().getEntryRef(step_id_, fn);
    if (!step) {
        dprintfx(D_ALWAYS, "JOB_RESUME: Unable to locate job data for step %s.\n", step_id_.data());
        return;
    }
    if (!orderAllowed(step.get(), step_id_)) {
        return;
    }
    dprintfx(D_STEP, "JOB_RESUME: received resume order for %s\n", step_id_.data());
    // Declared outside the block so that the result outlives the lock: vacate_order is called
    // without the step's write lock held.
    int failed = 0;
    {
        NamedWriteLock lock(step->stepLock(), fn, "Step");
        failed = step->unpreempt();
    }
    table().recordAcctingEvent(step.get(), "preempt_end");
    // Only a result of 1 turns the resume into a vacate, after the end of the preemption has been
    // recorded.
    if (failed == 1) {
        table().vacate_order(step.get(), nullptr);
    }
}

// ---- To the starter.

SignalJobOutboundTransaction::SignalJobOutboundTransaction(int signal, const string& text, int order,
                                                           int mode)
    : OutboundTransAction(219, SOCKET_STREAM), signal_(signal), text_(text), order_(order), mode_(mode) {
    source_kind = KIND_STARTD;
    destination_kind = KIND_STARTER;
}

void SignalJobOutboundTransaction::do_command() {
    // The closing 1 needs a variable, as route() works on an object it can refer to. The fields go
    // out in a fixed order that the starter must read in the same way.
    int one = 1;
    stream_->encode();
    status = stream_->route(signal_) && stream_->route(text_) && stream_->route(order_) &&
             stream_->route(mode_) && stream_->route(one) && stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "Cannot send signal command data to starter\n");
    }
}

int SignalJobOutboundTransaction::reInit(int) {
    // Tests before it counts down: starting from 3, the calls return 1, 1, 1 and then 0. The
    // argument is ignored, so this counter alone sets the limit.
    return retries_-- > 0 ? 1 : 0;
}

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(StartdStep* step)
    : OutboundTransAction(89, SOCKET_STREAM), step_(step, "CompleteJobOutboundTransaction") {
    source_kind = KIND_STARTD;
    destination_kind = KIND_STARTER;
}

void CompleteJobOutboundTransaction::do_command() {
    stream_->encode();
    // The order has no fields, so the end of record is all that is sent after the command itself.
    status = stream_->endofrecord(1);
}

int CompleteJobOutboundTransaction::reInit(int) {
    // Reached when the starter could not be told to complete: the step is terminated here instead,
    // provided the step and the daemon still exist. The 0 below rules out another attempt.
    if (step_ && StepHost::host() != nullptr) {
        daemon().starterTableRef().terminate_job(0, step_->id(), nullptr);
    }
    return 0;
}

PreemptOutboundTransaction::PreemptOutboundTransaction(int window_release)
    : OutboundTransAction(95, SOCKET_STREAM), window_release_(window_release) {
    source_kind = KIND_STARTD;
    destination_kind = KIND_STARTER;
}

void PreemptOutboundTransaction::do_command() {
    stream_->encode();
    status = stream_->route(window_release_) && stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "Cannot send preempt command data to starter\n");
    }
}

int PreemptOutboundTransaction::reInit(int) {
    // Gives three retries by the same countdown as SignalJobOutboundTransaction; the unpreempt
    // order keeps a counter of its own.
    return retries_-- > 0 ? 1 : 0;
}

UnpreemptOutboundTransaction::UnpreemptOutboundTransaction() : OutboundTransAction(96, SOCKET_STREAM) {
    source_kind = KIND_STARTD;
    destination_kind = KIND_STARTER;
}

void UnpreemptOutboundTransaction::do_command() {
    stream_->encode();
    status = stream_->endofrecord(1);
}

int UnpreemptOutboundTransaction::reInit(int) {
    return retries_-- > 0 ? 1 : 0;
}
