/*
 * Takes in the output files of a job that was submitted on this cluster and handled on another.
 * commandFilter first decides on the sender; do_command then reads the job, checks that it belongs
 * here, gives it the local account's credentials and lets it receive the files from the same
 * stream. The answers must keep step with the sender, which waits for one after the job and for
 * another after the files.
 */
#include "schedd/multicluster/CopyOutputFilesInboundTx.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/ServedComponent.h"
#include "schedd/multicluster/RemoteJobInboundTransaction.h"
#include "schedd/multicluster/RemoteJobs.h"

namespace {

// Switches the stream to sending and writes the value as a record of its own; false when either
// step fails.
bool send_ack(NetRecordStream& stream, int value) {
    stream.encode();
    return stream.route(value) && stream.endofrecord(1);
}

}  // namespace

int CopyOutputFilesInboundTx::commandFilter() {
    // Only another cluster's job manager returns output files: a link, or without TLS links a configured
    // job manager of another cluster.
    const PeerIdentity peer = PeerIdentity::of(*stream_);
    // An empty name means that the peer has proved no cluster. A return of 0 admits the command, 1
    // refuses it.
    if (!RemoteJobInboundTransaction::provedCluster(peer).empty()) {
        return 0;
    }
    dprintfx(D_ALWAYS,
             "CopyOutputFilesCmd from %s is refused: only another cluster's job managers send it.\n",
             peer.describe().data());
    return 1;
}

void CopyOutputFilesInboundTx::do_command() {
    static const char* fn = "virtual void CopyOutputFilesInboundTx::do_command()";
    const PeerIdentity peer = PeerIdentity::of(*stream_);
    dprintfx(D_ALWAYS, "(ZIDORA) %s: Receiving remote job from %s.\n", fn, peer.describe().data());
    stream_->decode();
    KwJob* job = RemoteJobInboundTransaction::receiveJob(*stream_);
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Cannot receive job from Schedd %s.\n", fn, peer.host().data());
        // A job that could not be read gets no answer, only status 0; the refusals further down
        // answer 2.
        status = 0;
        return;
    }
    // The job is only the carrier of the names and the owner: it goes when this transaction ends.
    Ref<KwJob> held(job, fn);
    const string id = job->id();
    dprintfx(D_TRANSACTION, "@@@ CopyOutputFilesCmd jobid %s\n", id.data());
    ClusterInfo* info = job->clusterInfo();
    if (info == nullptr) {
        send_ack(*stream_, 2);
        dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s.\n", id.data(),
                 peer.host().data());
        return;
    }
    // Only a job of this cluster, written as this cluster's account of its submitting user (never the ids
    // the other cluster sent, never root).
    const string owner = info->submittingUser;
    Ref<Credential> account(new Credential(), fn);
    // The order matters: the account is looked up only for a job of this cluster, and uid is read
    // only after getCredentials has returned 0 and so filled it in.
    if (!(info->submittingCluster == RemoteJobs::localClusterName()) || account->getCredentials(owner) != 0 ||
        account->uid() == 0) {
        send_ack(*stream_, 2);
        dprintfx(D_ALWAYS,
                 "(ZIDORA) %s: The output files of job %s (user %s of cluster %s) are refused: the job was "
                 "not submitted on this cluster, or its user has no account here but root's.\n",
                 fn, id.data(), owner.data(), info->submittingCluster.data());
        return;
    }
    // Must come before receiveClusterOutputFiles, so that the files are written under the local
    // account and not under credentials that arrived with the job.
    job->credential(*account);
    job->submittingCredential(*account);
    // The sender starts on the files when it reads this 1, so it goes out only after all the
    // checks.
    if (!send_ack(*stream_, 1)) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn,
                 id.data());
        return;
    }
    string message;
    int rc = job->receiveClusterOutputFiles(*stream_, message);
    // A result of -1 is only logged, while any other nonzero result is also mailed to the owner.
    // Neither sends the final 1, without which the sender does not mark its copies as returned.
    if (rc == -1) {
        dprintfx(D_ALWAYS, "%s: %s", fn, message.data());
        return;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: %s", fn, message.data());
        string user = owner;
        string host = job->submitHost();
        string subject = id;
        // The cluster argument is null because the owner is on this cluster;
        // CopyOutputFilesOutboundTx passes the submitting cluster's name instead.
        served<KwDaemon>(*this).sendRemoteMail(user, host, subject, message, nullptr);
        return;
    }
    if (!send_ack(*stream_, 1)) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn,
                 id.data());
    }
}
