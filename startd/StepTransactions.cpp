/*
 * Serves the requests that the job manager and the starter send about a step, and passes the order
 * to start the executable on to the starter. The start order brings a whole job, whose first step
 * is entered in the StarterTable; the later requests bring a step id and find the step there. The
 * handlers judge the sender against that step and answer with one integer record, at a point in
 * the exchange that differs from handler to handler. State and starter pid are shared between them
 * through the step, whose step lock guards the changes made here.
 */
#include <ctime>

#include "startd/StepTransactions.h"

#include <cerrno>
#include <cstdlib>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Thread.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StarterTable.h"

namespace {

constexpr const char* kStepLock = "Step";

// False when either the value or the end of the record failed to go out. Callers then treat the
// answer as not delivered.
bool send_int(NetRecordStream* stream, int value) {
    stream->encode();
    return stream->route(value) && stream->endofrecord(1);
}

}  // namespace

// The test for a positive pid comes first, so that a peer whose pid is unknown cannot match a step
// whose starter pid is not set either. With starterPid() 4711, a peer with pid 4711 and uid 0
// passes; the same pid with uid 500 does not.
bool from_starter_of(const NetRecordStream& stream, const StartdStep& step) {
    int pid = StarterWire::unixPeerPid(stream);
    return pid > 0 && pid == step.starterPid() && StarterWire::unixPeerUid(stream) == 0;
}

void JobStartInboundTransaction::do_command() {
    static const char* fn = "virtual void JobStartInboundTransaction::do_command()";
    PeerIdentity who = PeerIdentity::of(*stream_);
    dprintfx(D_STEP, "JOB_START: Received start order from %s.\n", who.host().data());
    dprintfx(D_TRANSACTION, "@@@ JobStartInboundTransaction machine %s\n", who.host().data());
    stream_->set_command(0x24000003);
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e)) {
        status = 0;
        return;
    }
    // The sender decides what kind of element arrives, so its type is tested. When it is not a
    // Job, the reference stays empty and nothing else owns the decoded object, which is why e is
    // deleted below.
    auto* decoded = dynamic_cast<Job*>(e);
    Ref<Job> job(decoded, fn);
    if (!job) {
        delete e;
        status = 0;
        return;
    }
    // Just the first step of the job is taken. A job that yields none ends the transaction without
    // an answer.
    JobStep::cursor_t c = nullptr;
    StartdStep* step = StartdStep::of(job->getFirstStep(c));
    if (step == nullptr) {
        status = 0;
        return;
    }
    dprintfx(D_STEP, "JOB_START: Step %s (dispatched at %s) received from schedd.\n", step->id().data(),
             dispatch_time_text(step->dispatchTime()).data());
    if (step->jobKey() != -1) {
        dprintfx(D_STEP, "JOB_START: Step %s, is assigned job key %d.\n", step->id().data(), step->jobKey());
    }
    // Stays 0 for a refused sender and for a step that cannot be set up, so the job manager gets
    // the same answer in both cases.
    int answer = 0;
    // Only the step's own job manager starts it: a daemon on the job manager host its job names.
    if (!(fromDaemonOn(job->scheddHost()) && who.kind() == KIND_SCHEDD)) {
        refuseSender("a start order comes only from the job manager of the step's job");
    } else {
        // A 1 from initialize() counts as failure here: the answer is 0 and the request is not put
        // to the step. Otherwise the result of accept_start_job_request() is the answer, and just
        // the value 1 leads on to the start.
        answer = step->initialize() == 1 ? 0 : step->accept_start_job_request();
    }
    if (!send_int(stream_, answer)) {
        // An accepted step whose answer was lost must not start, as the job manager does not know
        // of the acceptance. Its files are removed again; after an answer other than 1 this step
        // is skipped.
        if (answer == 1) {
            step->delete_files();
        }
        dprintfx(D_ALWAYS, "JOB_START: Step %s Can't send ack. errno = %d. Step will not be started.\n",
                 step->id().data(), errno);
        return;
    }
    // The order matters: answer first, then the table entry, then the start. The starter's own
    // requests look the step up by id in this table, so the entry has to exist before a starter
    // can ask. A step that addEntry() does not take is not started.
    if (answer == 1 && component<StarterTable>()->addEntry(step) == 1) {
        component<StarterTable>()->start_job_request(step);
    }
}

// The exchange has three parts: a reply of 1 or 0, then the job if the reply was 1, then the
// starter's acknowledgement. A reply of 0 ends it, and no job data goes out.
void SendJobStepInboundTransaction::do_command() {
    static const char* fn = "virtual void SendJobStepInboundTransaction::do_command()";
    string id;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot receive step id from Starter. errno = %d\n", errno);
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ SendJobStepCmd stepid %s\n", id.data());
    StepRef step = component<StarterTable>()->getEntryRef(id, fn);
    if (!step) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Unable to locate job data for step %s.\n", id.data());
        if (!send_int(stream_, 0)) {
            dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", dprintf_command(),
                     id.data());
            status = 0;
        }
        return;
    }
    // Under the step lock: the start holds it until the starter's pid is known.
    NamedWriteLock lock(step->stepLock(), fn, kStepLock);
    // The lock is held from here to the end of the method, so the pid check, the sending of the
    // job and the flag all see the step without a writer in between.
    int reply = 1;
    // A step can still be in the table after it has terminated. It is answered like an unknown
    // one.
    if (step->isTerminated()) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Unable to locate job data for step %s.\n", id.data());
        reply = 0;
    } else if (!from_starter_of(*stream_, *step)) {
        refuseSender("only the step's own starter asks for its job");
        reply = 0;
    }
    if (!send_int(stream_, reply)) {
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", dprintf_command(),
                 id.data());
        status = 0;
        return;
    }
    if (reply != 1) {
        return;
    }
    stream_->set_command(StarterWire::kSendJobStepWord);
    Element* job = step->job();
    if (!stream_->route(job) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", dprintf_command(),
                 id.data(), errno);
        status = 0;
        return;
    }
    // The stream turns from sending to receiving, and skiprecord() has to move to the starter's
    // record before the integer can be read.
    stream_->decode();
    int ack = 0;
    if (!stream_->skiprecord() || !stream_->route(ack)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", dprintf_command(),
                 id.data(), errno);
        status = 0;
        return;
    }
    // Set on the arrival of the acknowledgement, whatever its value. A failure earlier in the
    // exchange returns before this point and leaves the flag alone.
    step->setFlag(StartdStep::JOB_ACKNOWLEDGED);
}

void StatusUpdateInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

// The answer is settled early but sent last, because the status buffer has to be read off the
// stream first, even when nobody will use it. An answer of 1 means that the step is known and the
// sender is its starter; it does not say that the buffer could be decoded. Otherwise the answer is
// -1.
void StatusUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void StatusUpdateInboundTransaction::do_command()";
    string id;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", dprintf_command());
        status = 0;
        return;
    }
    StepRef step = component<StarterTable>()->getEntryRef(id, fn);
    int ack = 1;
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Cannot locate step with id=%s for status update.\n", dprintf_command(),
                 id.data());
        ack = -1;
    } else if (!from_starter_of(*stream_, *step)) {
        refuseSender("only the step's own starter reports its status");
        // Dropping the reference sends a refused sender down the path of an unknown step: the
        // buffer is read, nothing is applied, and -1 goes back.
        step.reset();
        ack = -1;
    }
    datum buffer{nullptr, 0};
    if (!stream_->route(&buffer)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive step %s status buffer from starter.\n", dprintf_command(),
                 id.data());
        status = 0;
        return;
    }
    if (step) {
        // Held until receive_status() has returned, so that two reports for one step are handled
        // one after the other although this transaction runs without the control lock. It is taken
        // before the step lock; keep that order wherever both are needed.
        MutexLock status_guard(step->statusLock());
        Status* st = step->status();
        if (st == nullptr) {
            dprintfx(D_ALWAYS, "%s: No status object found for %s.\n", dprintf_command(), id.data());
        } else {
            bool decoded;
            {
                NamedWriteLock lock(step->stepLock(), fn, kStepLock);
                // Kept because the decode writes straight into the step's status. If the state
                // goes from code 2 to code 4, a good decode leaves 4 with 2 as the previous state,
                // while a failed one puts 2 back.
                Status::state_code before = st->state();
                // The recorder writes the new state into the status file as the decode sets it.
                decoded = StarterWire::decodeStatusBuffer(buffer, *st) == 1;
                if (!decoded) {
                    dprintfx(D_ALWAYS, "%s: Error routing step %s.\n", dprintf_command(), id.data());
                    // A decode that fails midway may already have set a state or added messages,
                    // so both are undone.
                    st->state(before);
                    st->clearMessages();
                } else {
                    st->prevState(before);
                    if (st->recorder() != nullptr) {
                        st->recorder()->recordState(st->state());
                    }
                    dprintfx(D_STEP, "JOB_STATUS: Status %s, received from Step id %s.\n", st->stateName(),
                             id.data());
                    dprintfx(D_TRANSACTION, "@@@ JobStatus %s stepid %s\n", st->stateName(), id.data());
                }
            }
            // The step lock has been released by now, while the status lock is still held. A
            // report that failed to decode does not reach the step's own handling.
            if (decoded) {
                step->receive_status();
            }
        }
    }
    // The buffer belongs to this handler. free() also accepts the null pointer of a buffer that
    // was never filled.
    std::free(buffer.dptr);
    if (!send_int(stream_, ack)) {
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", dprintf_command(),
                 id.data());
        status = 0;
    }
}

// Answers 1 as soon as the id is read, before the step is looked up, so the answer confirms
// receipt and nothing more. A failed send is just logged, and the state change below still takes
// place.
void UserTasksTerminatedInboundTransaction::do_command() {
    static const char* fn = "virtual void UserTasksTerminatedInboundTransaction::do_command()";
    string id;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", dprintf_command());
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ UserTasksTerminatedTx stepid %s\n", id.data());
    if (!send_int(stream_, 1)) {
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing.\n", dprintf_command());
    }
    StepRef step = component<StarterTable>()->getEntryRef(id, fn);
    if (!step) {
        return;
    }
    if (!from_starter_of(*stream_, *step)) {
        refuseSender("only the step's own starter reports the end of its tasks");
        return;
    }
    dprintfx(D_ALWAYS, "Notification of user tasks termination received from Starter for job step %s\n",
             id.data());
    NamedWriteLock lock(step->stepLock(), fn, kStepLock);
    step->change_state(StartdStep::STARTD_JOB_TASKS_ENDED);
}

void InitiateExecInboundCommand::do_command() {
    static const char* fn = "virtual void InitiateExecInboundCommand::do_command()";
    string id;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "EXEC_START: Cannot read Step id. errno = %d\n", errno);
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ InitiateExec stepid %s\n", id.data());
    dprintfx(D_STEP, "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job %s.\n", id.data());
    StepRef step = component<StarterTable>()->getEntryRef(id, fn);
    // Remains -1 for an unknown step and for a refused sender.
    int ack = -1;
    if (!step) {
        dprintfx(D_ALWAYS, "EXEC_START: Unable to locate job data for step %s. Can't contact starter.\n",
                 id.data());
    } else if (!fromDaemonOn(step->scheddHost())) {
        refuseSender("the order to start the executable comes only from the step's job manager");
    } else {
        // 1 means that the order is queued for the starter, not that the starter has received it.
        // Delivery and its retries belong to the outbound transaction.
        ack = 1;
        step->unixStreamQueue()->enQueue(new InitiateExecOutboundTransaction(step.get()),
                                         StartdMachine::local());
    }
    if (!send_int(stream_, ack)) {
        dprintfx(D_ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
    }
}

// Keeps a reference to the step of its own, because the queue may run the transaction after the
// handler that made it has returned.
InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(StartdStep* step)
    : OutboundTransAction(64, SOCKET_STREAM), step_(step, "InitiateExecOutboundTransaction") {
    source_kind = KIND_STARTD;
    destination_kind = KIND_STARTER;
}

// With no body to route, ending the record is the whole message, and its result becomes the
// status.
void InitiateExecOutboundTransaction::do_command() {
    stream_->encode();
    status = stream_->endofrecord(1);
}

// Answers 1 to try again and 0 to give up. With a live step, attempts 4 still gives 1, while 5
// sends SIGTERM to the starter and gives 0.
int InitiateExecOutboundTransaction::reInit(int attempts) {
    // The starter may not listen yet when the order comes early: a few attempts, then the step ends.
    if (attempts < 5 && step_ && !step_->isTerminated()) {
        return 1;
    }
    if (step_) {
        dprintfx(D_ALWAYS, "Unable to pass start executable order to starter for step %s. Vacating step.\n",
                 step_->id().data());
        step_->kill_starter(SIGTERM);
    }
    return 0;
}
