/*
 * Carries the output files of a finished job back to the cluster that submitted it, trying one
 * candidate host after another. queueOnCurrent places the transaction on the current candidate's
 * queue, do_command holds the exchange, and reInit chooses between another try, the next candidate
 * and giving up. A run that ends with status 0 leaves the job untouched so that it can be
 * repeated; a run that ends with status 1 has passed through cleanupJob. From then on cleaned_
 * keeps the removal from happening twice and makes reInit stop.
 */
#include "schedd/multicluster/CopyOutputFilesOutboundTx.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/Spool.h"
#include "schedd/multicluster/RemoteJobs.h"

namespace {
const char* kLabel = "CopyOutputFilesOutboundTx";
}  // namespace

// job_ holds a reference for as long as the transaction lives, so the job outlasts the wait in the
// queue. The candidates and the id are copied, but store and spool are kept as references and must
// outlive the transaction.
CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob* job, const SimpleVector<string>& candidates,
                                                     JobStore& store, Spool& spool)
    : OutboundTransAction(58, SOCKET_STREAM),
      candidates_(candidates),
      job_(job, kLabel),
      store_(store),
      spool_(spool),
      id_(job->id()) {
    source_kind = KIND_SCHEDD;
    destination_kind = KIND_SCHEDD;
    dprintfx(D_SCALEACROSS, "%s: Job %s, jobRef count incremented.\n", kLabel, id_.data());
}

// The reference itself goes when job_ is destroyed, after this body has run.
CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx() {
    dprintfx(D_SCALEACROSS, "%s: Job %s, jobRef count decremented.\n", kLabel, id_.data());
}

// Returns false for an empty or used-up candidate list as well as for a host that cannot be queued
// to.
bool CopyOutputFilesOutboundTx::queueOnCurrent() {
    if (index_ >= candidates_.size()) {
        return false;
    }
    const string& host = candidates_[index_];
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), kLabel);
    auto* km = dynamic_cast<KzMachine*>(m.get());
    // dynamic_cast of a null pointer gives null, so a host that was not found and one that is no
    // KzMachine end in the same branch.
    if (km == nullptr || km->queues().queueMulticlusterSchedd(this) == 0) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Cannot queue the output files of job %s to job manager %s.\n",
                 kLabel, id_.data(), host.data());
        return false;
    }
    return true;
}

// Sends nothing when the process is no KzNetProcess or the job has no cluster info. It reads the
// owner and host from the job, so it must run before cleanupJob.
void CopyOutputFilesOutboundTx::mailOwner(const string& text) {
    KwJob* job = job_->job();
    ClusterInfo* info = job->clusterInfo();
    auto* frame = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess);
    if (frame == nullptr || info == nullptr) {
        return;
    }
    string owner = info->submittingUser;
    string host = job->submitHost();
    string subject = id_;
    string message = text;
    string cluster = info->submittingCluster;
    frame->sendRemoteMail(owner, host, subject, message, &cluster);
}

// Called with job_ locked, from do_command and reInit. setOutputCopied has to come first where it
// applies, since clearing the spool directory depends on that mark.
void CopyOutputFilesOutboundTx::cleanupJob() {
    if (cleaned_) {
        return;
    }
    cleaned_ = true;
    KwJob* job = job_->job();
    // The job's end was recorded when its last step ended; its files go now, the output copies only when
    // the submitting cluster confirmed them.
    spool_.clearSpoolDirectory(job, 1);
    store_.terminateJob(job, 1, 1);
}

void CopyOutputFilesOutboundTx::do_command() {
    static const char* fn = "virtual void CopyOutputFilesOutboundTx::do_command()";
    KwJob* job = job_->job();
    ClusterInfo* info = job->clusterInfo();
    const string target = candidates_[index_];
    const string local = RemoteJobs::localClusterName();
    const string submitting = info != nullptr ? info->submittingCluster : string();
    stream_->set_command(routeFlag());
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Sending job %s to remote Schedd %s.\n", fn, id_.data(),
             target.data());
    // Held over the whole exchange, the file transfer included, so every return below has to
    // unlock first.
    job_->Lock(fn);
    stream_->encode();
    Element* e = job;
    // The assignment is intended: a failed send leaves status 0, which asks for another run.
    if (!(status = stream_->route(e))) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending remote job %s to remote Schedd %s.\n", fn, id_.data(),
                 target.data());
        job_->UnLock(fn);
        return;
    }
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending endofrecord.\n", fn);
        job_->UnLock(fn);
        return;
    }
    int ack = 0;
    stream_->decode();
    // skiprecord moves on to the reply's record before the int is read. When no reply comes,
    // status is 0 and nothing has been removed, so the job can be sent again.
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n",
                 fn, id_.data(), target.data());
        job_->UnLock(fn);
        return;
    }
    const string failed = kz_format(
        "All output files for job %s have not been copied from cluster %s to cluster %s Schedd %s.\n",
        id_.data(), local.data(), submitting.data(), target.data());
    if (ack != 1) {
        // Refused before any file: the files stay here, and the owner hears of it.
        string text = failed + kz_format("The Schedd %s refused the output files (acknowledgement %d).\n",
                                         target.data(), ack);
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, text.data());
        mailOwner(text);
        // status is still 1 from reading the answer, so a refusal is final and no other candidate
        // is tried.
        cleanupJob();
        job_->UnLock(fn);
        return;
    }
    string message;
    auto* net = dynamic_cast<NetRecordStream*>(stream_);
    // A stream of another type counts as -2, which takes the branch of the mailed failures; -1 is
    // logged without mail. Both end the job here.
    int rc = net != nullptr ? job->sendClusterOutputFiles(*net, message) : -2;
    if (rc == -1) {
        dprintfx(D_ALWAYS, "%s: %s", fn, message.data());
        cleanupJob();
    } else if (rc != 0) {
        string text = failed + message;
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, text.data());
        mailOwner(text);
        cleanupJob();
    } else {
        int last = 0;
        stream_->decode();
        // A lost final answer leaves the outcome unknown, so nothing is cleaned up and the next
        // run sends the job and all its files again.
        if (!(status = stream_->skiprecord() && stream_->route(last))) {
            dprintfx(D_ALWAYS,
                     "(ZIDORA) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", fn,
                     id_.data(), target.data());
            job_->UnLock(fn);
            return;
        }
        // A 0 leaves the output copies unmarked; the job is still ended by the cleanupJob after
        // this block.
        if (last != 0) {
            // Confirmed: the copies here go with the job's spool files.
            job->setOutputCopied();
            string text = kz_format(
                "The output files for job %s have been successfully copied from cluster %s to cluster %s "
                "Schedd %s.\n",
                id_.data(), local.data(), submitting.data(), target.data());
            dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, text.data());
            mailOwner(text);
        } else {
            dprintfx(D_ALWAYS,
                     "(ZIDORA) %s: Received an ack indicating the remote Schedd %s is not able to copy files "
                     "for job %s.\n",
                     fn, target.data(), id_.data());
        }
        cleanupJob();
    }
    status = 1;
    job_->UnLock(fn);
}

// Returns 0 to stop, 1 to run again on the same candidate, 2 once the transaction sits on the next
// candidate's queue. With retryLimit 5, failures one to five return 1 and the sixth moves on, so a
// candidate gets up to six runs.
int CopyOutputFilesOutboundTx::reInit(int) {
    if (cleaned_) {
        return 0;
    }
    if (++retries <= retryLimit) {
        return 1;
    }
    dprintfx(D_ALWAYS, "(ZIDORA) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n",
             kLabel, id_.data(), candidates_[index_].data(), retries);
    // Each new candidate starts with a fresh retry count, and one that cannot be queued to is
    // skipped. When the loop runs out, index_ equals the list's size, so candidates_[index_] must
    // not be read after it; the text below names the cluster instead.
    for (++index_; index_ < candidates_.size(); ++index_) {
        retries = 0;
        if (queueOnCurrent()) {
            return 2;
        }
    }
    KwJob* job = job_->job();
    ClusterInfo* info = job->clusterInfo();
    string text = kz_format(
        "The transaction to copy output files for job %s failed to connect to a remote Schedd for cluster "
        "%s.\n",
        id_.data(), info != nullptr ? info->submittingCluster.data() : "");
    dprintfx(D_ALWAYS, "%s: %s", kLabel, text.data());
    mailOwner(text);
    // do_command released the lock before it returned, so cleanupJob needs it taken again here.
    job_->Lock(kLabel);
    cleanupJob();
    job_->UnLock(kLabel);
    return 0;
}
