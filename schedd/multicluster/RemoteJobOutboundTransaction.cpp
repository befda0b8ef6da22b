/*
 * Sends one job over a record stream to another job manager, in one of two exchanges, and settles
 * what becomes of the local copy. The base class holds the job reference, the candidate list, the
 * acknowledgement and file helpers and the clean-up; each subclass supplies the exchange, its
 * queue and the step to the next candidate. A do_command that returns with status zero has met a
 * transport failure, which reInit answers with another run, the next candidate or giving up. A
 * refusal leaves status non-zero and goes through cleanupJob instead. The submitter is told before
 * cleanupJob runs, because the return address is read from the job.
 */
#include "schedd/multicluster/RemoteJobOutboundTransaction.h"

#include <cerrno>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetFile.h"
#include "kzrapi/stream/NetStream.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/JobArrival.h"
#include "schedd/lifecycle/StepReports.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/Spool.h"
#include "schedd/multicluster/MovedJobs.h"
#include "schedd/multicluster/DistributeFailOutboundTransaction.h"
#include "schedd/multicluster/RemoteJobs.h"
#include "schedd/multicluster/RemoveMovedJobOutboundTransaction.h"

namespace {

const char* kConstructed = "RemoteJobOutboundTransaction::RemoteJobOutboundTransaction()";
const char* kDestroyed = "virtual RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction()";

}  // namespace

RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int code, RemoteJobs& remote, ScheddJob* job,
                                                           const SimpleVector<string>& targets,
                                                           const string& caller)
    : OutboundTransAction(code, SOCKET_STREAM),
      remote_(remote),
      targets_(targets),
      job_(job),
      caller_(caller) {
    source_kind = KIND_SCHEDD;
    destination_kind = KIND_SCHEDD;
    if (job_ != nullptr) {
        // This reference lasts until the destructor gives it back, so the ScheddJob stays in being
        // through the wait in the queue and through each further run. A get_jobRef without the
        // matching rel_jobRef would keep it for good.
        int count = job_->get_jobRef(kConstructed);
        if (Job* j = job_->job()) {
            jobId_ = j->id();
            if (!j->scheddHost().empty()) {
                dprintfx(D_SCALEACROSS, "%s: Job %s, jobRef count incremented to %d.\n", kConstructed,
                         jobId_.data(), count);
            }
            // The choice between a move and a plain submit is fixed here: cleanupJob later goes by
            // returnCmd_ and does not look at moveFlag again.
            if (j->clusterInfo() != nullptr && j->clusterInfo()->moveFlag == 1) {
                returnCmd_ = 143;
            }
        }
    }
}

RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction() {
    if (job_ != nullptr) {
        job_->rel_jobRef(kDestroyed);
    }
}

// Past the end of the list the result is a static empty string, so the returned reference is valid
// even after reQueueTx has moved targetIndex_ up to targets_.size().
const string& RemoteJobOutboundTransaction::currentTarget() const {
    static const string none;
    return targetIndex_ < targets_.size() ? targets_[targetIndex_] : none;
}

// The queue comes in as a pointer to member, so the subclasses share the machine lookup and differ
// just in the queue they name. The cast to KzMachine also yields null when no machine was found,
// so one test covers both cases. km is a plain pointer and is valid only as long as m holds the
// machine.
bool RemoteJobOutboundTransaction::queueOn(int (MachineQueues::*queue)(OutboundTransAction*)) {
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(currentTarget().data(), 1), kConstructed);
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Could not obtain machine object for host %s.\n", caller_.data(),
                 currentTarget().data());
        return false;
    }
    return (km->queues().*queue)(this) != 0;
}

bool RemoteJobOutboundTransaction::queueOnCurrent() {
    return queueOn(&MachineQueues::queueMulticlusterSchedd);
}

// retryCount counts the failed runs on the present candidate. With retryLimit 5, failures one to
// five return 1 and run again here; the sixth makes the count 6, fails the test and goes on to the
// next candidate. The argument is not used, the count is kept in the object.
int RemoteJobOutboundTransaction::reInit(int) {
    ++retryCount;
    if (retryCount <= retryLimit) {
        return 1;
    }
    dprintfx(
        D_ALWAYS,
        "(ZIDORA) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d times.\n",
        jobId_.data(), currentTarget().data(), retryCount);
    // The subclass's reQueueTx is called here. Its overrides set retryCount back to 0, so a list
    // of three candidates allows up to 18 runs before the submitter hears of a failure. A non-zero
    // result means the transfer is queued again and the job must be left alone.
    if (int moved = reQueueTx(); moved != 0) {
        return moved;
    }
    string prefix = caller_ + ": ";
    string message = kz_format("%s8394-837 The job %s failed to connect to the remote Schedd.\n",
                               prefix.data(), jobId_.data());
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", caller_.data(), message.data());
    if (job_ != nullptr && job_->job() != nullptr) {
        remote_.sendSubmitReturnData(job_->job(), 1, 1, returnCmd_, -2, message);
    }
    cleanupJob(-1);
    return 0;
}

// Without an override there is no next candidate, and the 0 makes reInit give up.
int RemoteJobOutboundTransaction::reQueueTx() {
    return 0;
}

// This has to be called before the transaction is queued, as do_command sends distributing_ as the
// first item and cleanupJob chooses its branch by it.
void RemoteJobOutboundTransaction::distribution(const string& cluster) {
    distributing_ = 1;
    distributionFailure_ = cluster;
}

// The cases are tested in order: a distribution first, whatever returnCmd_ says, then a job that
// is not being moved, whose copy goes whether or not the transfer failed, and last a move. Callers
// pass 0 or -1 and do not use the job afterwards.
void RemoteJobOutboundTransaction::cleanupJob(int failed) {
    Job* job = job_ != nullptr ? job_->job() : nullptr;
    if (job == nullptr) {
        return;
    }
    if (distributing_ != 0) {
        // A distributed job stays here; a failed distribution is the central manager's to hear of.
        JobStep::cursor_t c = nullptr;
        // The report names the job by its first step, so a job without steps is not reported.
        Step* first = job->getFirstStep(c);
        if (failed != 0 && first != nullptr) {
            DistributeFailOutboundTransaction::report(first->id(), 1, distributionFailure_);
        }
        return;
    }
    if (returnCmd_ != 143) {
        remote_.cleanupJob(job);
        return;
    }
    // A moved job keeps its copy here until the target's answer (144) cancels it. A failed transfer
    // releases it at once: here when this job manager owns it, else through its own job manager.
    if (failed == 0) {
        return;
    }
    // An empty host name counts as this job manager, just as its own name does; nameCompare gives
    // 0 for equal names.
    const string home = job->scheddHost();
    if (home.empty() || Machine::nameCompare(home.data(), KzConfig::local_host_name().data()) == 0) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: The move of job %s failed; it is released from hold.\n",
                 caller_.data(), jobId_.data());
        if (StepReports* reports = remote_.reports()) {
            hold_job(remote_.arrival().store(), *reports, jobId_, KzHoldParms::HOLD_JOB_MOVED);
        }
    } else {
        RemoveMovedJobOutboundTransaction::send(home, jobId_, -1);
    }
}

int SubmitRemoteJobOutboundTransaction::reQueueTx() {
    // The search starts behind the candidate that failed. With the list A, this host, B and
    // targetIndex_ 0, index 1 is passed over, index 2 is queued and the result is 2; when B fails
    // too, targetIndex_ becomes 3 and the result is 0.
    for (++targetIndex_; targetIndex_ < targets_.size(); ++targetIndex_) {
        if (Machine::nameCompare(currentTarget().data(), KzConfig::local_host_name().data()) != 0) {
            break;
        }
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Inbound Schedd %s is this Schedd; it is passed over.\n",
                 caller_.data(), currentTarget().data());
    }
    if (targetIndex_ >= targets_.size()) {
        return 0;
    }
    // The count is cleared before queueing, so that the new candidate gets its full number of runs
    // instead of inheriting a count already over the limit.
    retryCount = 0;
    return queueOnCurrent() ? 2 : 0;
}

bool RemoteJobOutboundTransaction::readFilesAck(int& value, const char* who) {
    if (readAck(value)) {
        return true;
    }
    dprintfx(
        D_ALWAYS,
        "(ZIDORA) %s: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n",
        who, jobId_.data());
    return false;
}

// Switches the stream to reading and moves on to the next record before taking the integer, since
// each acknowledgement begins a record. The stream is left in decode mode, so whatever is sent
// next must call encode first, as both file helpers do.
bool RemoteJobOutboundTransaction::readAck(int& value) {
    stream_->decode();
    return stream_->skiprecord() && stream_->route(value);
}

bool RemoteJobOutboundTransaction::sendExecutablesFromSpool(Job* job, string& why) {
    auto* net = dynamic_cast<NetStream*>(stream_);
    const Spool& spool = remote_.arrival().spool();
    stream_->encode();
    // The test of net is part of the loop condition, so a stream that is not a NetStream sends
    // nothing and gives false with why left empty. A job with no executables gives true without
    // sending anything.
    for (int i = 0; net != nullptr && i < job->executableCount(); ++i) {
        string path = spool.spoolFile(job->number(), "ickpt", i);
        NetFile file(path.data(), *net);
        // The first file that fails ends the loop. Files before it have already gone out, so the
        // exchange cannot be picked up again at this point and the callers end the transfer.
        if (file.send() < 0) {
            why = path;
            return false;
        }
    }
    return net != nullptr;
}

bool RemoteJobOutboundTransaction::sendUsersJCF(Job* job, string& why) {
    auto* net = dynamic_cast<NetStream*>(stream_);
    // The job command file is one per job, and its spool name is asked for with the index -1 where
    // executables use 0 and up. processRemoteJob names the files in the same way, so the two have
    // to be changed together.
    string path = remote_.arrival().spool().spoolFile(job->number(), "jcf", -1);
    stream_->encode();
    if (net == nullptr) {
        return false;
    }
    NetFile file(path.data(), *net);
    if (file.send() < 0) {
        why = path;
        return false;
    }
    return true;
}

// Plays the sender's side of the exchange, whose order is fixed by the wire format. The
// assignments inside the conditions make status the outcome of the latest step: a return right
// after a failed one leaves it zero and the whole exchange is run again, while a return after a
// refusal leaves the non-zero value of the acknowledgement that did arrive.
void SubmitRemoteJobOutboundTransaction::do_command() {
    Job* job = job_ != nullptr ? job_->job() : nullptr;
    // With no job there is nothing to send and another run could not help, so the transfer counts
    // as done.
    if (job == nullptr) {
        status = 1;
        return;
    }
    const string target = currentTarget();
    const char* caller = caller_.data();
    stream_->set_command(routeFlag());
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Sending job %s to remote Schedd %s.\n", caller, jobId_.data(),
             target.data());
    // No job lock: the local copy of a job on its way out is known to nobody else here (the negotiator
    // never heard of it), and the clean-up below ends it, which takes the job's locks itself.
    stream_->encode();
    if (!(status = stream_->route(distributing_))) {
        dprintfx(D_ALWAYS, "SA:  %s: Error sending distributing %d to remote Schedd %s.\n", caller,
                 distributing_, target.data());
        return;
    }
    Element* e = job;
    if (!(status = stream_->route(e))) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending remote job %s to remote Schedd %s.\n", caller,
                 jobId_.data(), target.data());
        return;
    }
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending endofrecord.\n", caller);
        return;
    }
    dprintfx(D_SCALEACROSS, "%s: Receiving first ack.\n", caller);
    int ack = 0;
    if (!(status = readAck(ack))) {
        dprintfx(D_ALWAYS,
                 "(ZIDORA) %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n",
                 caller, jobId_.data());
        return;
    }
    // The switch only picks the log text. An unlisted value, say 9, logs nothing but still ends in
    // the same clean-up. The submitter is not told from here, because the receiver sends its
    // refusals to the submitter itself.
    if (ack != 1) {
        switch (ack) {
            case 2:
                dprintfx(D_ALWAYS, "(ZIDORA) %s: Remote Schedd %s received an invalid copy of Job %s.\n",
                         caller, target.data(), jobId_.data());
                break;
            case 3:
                dprintfx(
                    D_ALWAYS,
                    "(ZIDORA) %s: Remote Schedd %s was unable to insert Job %s into its Schedd BTrees.\n",
                    caller, target.data(), jobId_.data());
                break;
            case 4:
                dprintfx(D_ALWAYS,
                         "(ZIDORA) %s: Remote Schedd %s was unable to find recently arrived job %s in its "
                         "job tree.\n",
                         caller, target.data(), jobId_.data());
                break;
            case 5:
                dprintfx(
                    D_ALWAYS,
                    "%s: 8393-258 Remote Schedd %s is not configured as an inbound_hosts for this cluster.\n",
                    "kzsubmit", target.data());
                break;
            case 6:
                dprintfx(D_ALWAYS, "(ZIDORA) %s: Remote Schedd %s is in the drained state.\n", caller,
                         target.data());
                break;
            default:
                break;
        }
        cleanupJob(-1);
        return;
    }
    string assigned =
        kz_format("Job %1$s assigned to remote inbound Schedd %2$s.\n", jobId_.data(), target.data());
    // This waits for the first acknowledgement, since the job is not assigned to the receiver
    // until it has answered 1.
    remote_.sendSubmitReturnData(job, 1, 0, 137, 0, assigned);
    string why;
    // A file that cannot be sent ends the transfer; the submitter hears which.
    auto files_failed = [&](const char* number, const char* what) {
        // status still holds the success of the first acknowledgement here, so a file that fails
        // to go out ends the transfer and is not tried again.
        string message = kz_format(
            "%s: %s The remote Schedd %s cannot receive the %s from the outbound Schedd for "
            "job %s.\n",
            caller, number, target.data(), what, jobId_.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", caller, message.data());
        remote_.sendSubmitReturnData(job, 1, 1, returnCmd_, -1, message);
        cleanupJob(-1);
    };
    dprintfx(D_SCALEACROSS, "%s: Sending executables.\n", caller);
    if (!sendExecutablesFromSpool(job, why)) {
        files_failed("8394-838", "executables");
        return;
    }
    dprintfx(D_SCALEACROSS, "%s: Sending the user's JCF.\n", caller);
    if (!sendUsersJCF(job, why)) {
        files_failed("8394-839", "user's JCF");
        return;
    }
    // When this acknowledgement does not come, status becomes false and the next run begins again
    // with the distributing flag, so the job and its files are sent a second time.
    if (!(status = readFilesAck(ack, caller))) {
        return;
    }
    // Only 0 is a refusal here, unlike the first acknowledgement, where only 1 is an acceptance.
    if (ack == 0) {
        dprintfx(
            D_ALWAYS,
            "(ZIDORA) %s: Received an ack indicating the remote inbound Schedd encountered an error during "
            "routing of data for remote job %s.\n",
            caller, jobId_.data());
        cleanupJob(-1);
        return;
    }
    dprintfx(D_SCALEACROSS, "%s: Sending cluster input files.\n", caller);
    string message;
    int files = 0;
    // Cluster input files need both a KwJob and a NetRecordStream. If either cast fails, files
    // stays 0 and the step is passed over as if there were none to send.
    auto* net = dynamic_cast<NetRecordStream*>(stream_);
    if (KwJob* kw = dynamic_cast<KwJob*>(job); kw != nullptr && net != nullptr) {
        files = kw->sendClusterInputFiles(*net, message);
    }
    if (files == -1) {
        // A side was not ready: the receiver has told the submitter.
        dprintfx(D_ALWAYS, "%s: %s", caller, message.data());
        cleanupJob(0);
        return;
    }
    // Unlike -1, any other non-zero result is reported to the submitter from here. In both cases
    // cleanupJob gets 0, so a plain job loses its copy, a distribution sends no report and a moved
    // job keeps its copy.
    if (files != 0) {
        dprintfx(D_ALWAYS, "%s: %s", caller, message.data());
        remote_.sendSubmitReturnData(job, 1, 1, returnCmd_, -1, message);
        cleanupJob(0);
        return;
    }
    dprintfx(D_SCALEACROSS, "%s: Receiving third ack.\n", caller);
    // This result goes into a local variable and not into status, so a third acknowledgement that
    // is missing or non-zero is logged but does not start another run: the receiver has by then
    // confirmed that it took the files.
    int third = 0;
    if (!readAck(third)) {
        dprintfx(D_ALWAYS, "SA: %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n",
                 caller, jobId_.data());
    } else if (third != 0) {
        dprintfx(D_ALWAYS, "SA: %s: Remote Schedd %s was unable to process Remote Job %s\n", caller,
                 target.data(), jobId_.data());
    }
    if (distributing_ != 0) {
        dprintfx(D_ALWAYS, "SA: %s: Job %s was distributed to remote Schedd %s.\n", caller, jobId_.data(),
                 target.data());
    } else {
        // The job now lives on the other cluster.
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Job %s was handed to remote Schedd %s; the local copy is removed.\n",
                 caller, jobId_.data(), target.data());
    }
    cleanupJob(0);
    status = 1;
}

bool ForwardRemoteJobOutboundTransaction::queueOnCurrent() {
    // The cast spells out the signature of queueSchedd that is meant, so that it matches the
    // parameter of queueOn.
    return queueOn(static_cast<int (MachineQueues::*)(OutboundTransAction*)>(&MachineQueues::queueSchedd));
}

// No candidate is passed over for being this host: jobFromSubmit forwards a job only when this
// host is not an outbound machine for its target.
int ForwardRemoteJobOutboundTransaction::reQueueTx() {
    if (++targetIndex_ >= targets_.size()) {
        return 0;
    }
    retryCount = 0;
    return queueOnCurrent() ? 2 : 0;
}

// Uses job_ without a test, so it may be called only after do_command has found a job. The message
// goes out before cleanupJob, which may end the job that holds the return address.
void ForwardRemoteJobOutboundTransaction::refused() {
    Job* job = job_->job();
    string message = kz_format("%1$s: 8393-374 Error occured processing remote job %2$s.\n", caller_.data(),
                               jobId_.data());
    dprintfx(D_ALWAYS, "(ZIDORA) ForwardRemoteJobOutboundTransaction: %s", message.data());
    remote_.sendSubmitReturnData(job, 1, 1, -1, -1, message);
    cleanupJob(-1);
}

// Differs from the submit exchange in that the job comes first with no distributing flag before
// it, and that there is no third acknowledgement. The rule for status is the same: zero leads to
// another run, non-zero ends the transfer.
void ForwardRemoteJobOutboundTransaction::do_command() {
    static const char* me = "ForwardRemoteJobOutboundTransaction";
    Job* job = job_ != nullptr ? job_->job() : nullptr;
    if (job == nullptr) {
        status = 1;
        return;
    }
    const string target = currentTarget();
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Job %s queued to Schedd %s.\n", me, jobId_.data(), target.data());
    stream_->set_command(routeFlag());
    stream_->encode();
    Element* e = job;
    if (!(status = stream_->route(e))) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending remote job %s to Schedd %s.\n", me, jobId_.data(),
                 target.data());
        return;
    }
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending endofrecord.\n", me);
        return;
    }
    int ack = 0;
    if (!(status = readAck(ack))) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Cannot receive acknowledgement for job %s from Schedd.\n", me,
                 jobId_.data());
        return;
    }
    // Values other than 1 are not told apart; each one is a refusal and the submitter gets the
    // same text.
    if (ack != 1) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Received ack %d indicating an error from the Schedd.\n", me, ack);
        refused();
        return;
    }
    string why;
    if (!sendExecutablesFromSpool(job, why)) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error routing executables.\n", me);
        refused();
        return;
    }
    // The stream is still in encode mode from the executables, so the integer can follow directly.
    // Its record is closed before the job command file is sent. A failure here goes to refused and
    // is not tried again, because status is still non-zero from the first acknowledgement.
    int jcf_follows = 1;
    if (!stream_->route(jcf_follows) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending users JCF status to Schedd %s.\n", me, target.data());
        refused();
        return;
    }
    dprintfx(D_SCALEACROSS, "%s: Sending the user's JCF.\n", caller_.data());
    if (!sendUsersJCF(job, why)) {
        string message = kz_format(
            "%s: 8394-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for "
            "job "
            "%s.\n",
            caller_.data(), target.data(), jobId_.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", me, message.data());
        remote_.sendSubmitReturnData(job, 1, 1, -1, -1, message);
        cleanupJob(-1);
        return;
    }
    // A missing acknowledgement leaves status false, which repeats the whole exchange, files
    // included; a 0 that did arrive is final.
    if (!(status = readFilesAck(ack, me))) {
        return;
    }
    if (ack == 0) {
        dprintfx(D_ALWAYS,
                 "(ZIDORA) %s: Received an ack indicating an error from the remote inbound Schedd.\n", me);
        refused();
        return;
    }
    // The outbound job manager holds the job now and sends it on.
    dprintfx(D_ALWAYS, "(ZIDORA) %s: Job %s was handed to outbound Schedd %s; the local copy is removed.\n",
             me, jobId_.data(), target.data());
    cleanupJob(0);
    status = 1;
}
