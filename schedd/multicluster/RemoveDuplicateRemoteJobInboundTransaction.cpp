/*
 * Cancels a job here after its copy met a job of the same name in another cluster. commandFilter
 * passes or refuses the peer; do_command reads the job id, answers in a record of its own, and
 * then looks the job up, mails the owner and cancels the steps. The answer goes out before the
 * lookup, so a 1 means that the id was read, not that a job was found or cancelled.
 */
#include "schedd/multicluster/RemoveDuplicateRemoteJobInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/net/SenderRule.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepStates.h"
#include "schedd/multicluster/MovedJobs.h"

namespace {
const char* kFn = "virtual void RemoveDuplicateRemoteJobInboundTransaction::do_command()";
}  // namespace

int RemoveDuplicateRemoteJobInboundTransaction::commandFilter() {
    PeerIdentity peer = PeerIdentity::of(*stream_);
    if ((peer.isDaemon() && peer.kind() == KIND_SCHEDD) || SenderRule::centralManager().admits(peer)) {
        return 0;
    }
    dprintfx(D_ALWAYS,
             "RemoveDuplicateRemoteJobCmd from %s is refused: only the central manager and job managers send "
             "it.\n",
             peer.describe().data());
    return 1;
}

void RemoveDuplicateRemoteJobInboundTransaction::do_command() {
    KwDaemon& daemon = served<KwDaemon>(*this);
    const char* name = daemon.myName();
    dprintfx(D_TRANSACTION, "%s: Received RemoveDuplicateRemoteJob command.\n", name);
    string job_id;
    stream_->decode();
    // Serves twice: it is the number sent back and, after the reply, the test that ends the method
    // when the id could not be read.
    int ack = 1;
    if (!stream_->route(job_id)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", name);
        ack = -1;
    } else {
        dprintfx(D_TRANSACTION, "@@@ RemoveDuplicateRemoteJobCmd jobid %s\n", job_id.data());
    }
    stream_->encode();
    status = stream_->route(ack) && stream_->endofrecord(1);
    if (ack != 1) {
        return;
    }
    Ref<ScheddJob> sj = Ref<ScheddJob>::adopt(daemon.store().findJob(job_id), kFn);
    if (!sj || sj->job() == nullptr) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", name, job_id.data());
        return;
    }
    const ClusterInfo* info = sj->job()->clusterInfo();
    // Copied into a string of its own so that a job without cluster information still gets its
    // mail and its cancel; the cluster name in the text is then empty.
    const string destination = info != nullptr ? info->destinationCluster : string();
    string body =
        step_states::catalog_text(20, 1, "\nKeldane Job step: %s\n", job_id.data()) +
        step_states::catalog_text(54, 6,
                                  "This job has been submitted to cluster %s, but there is already a "
                                  "job with the same name on that cluster.\n",
                                  destination.data()) +
        step_states::catalog_text(54, 4, "The job will be cancelled on cluster %s.\n", destination.data());
    // The text contains the received job id, so it is passed as an argument to "%s": a percent
    // sign in it must not act as a format.
    dprintfx(D_ALWAYS, "%s", body.data());
    mail_moved_job_owner(daemon, sj.get(), body);
    cancel_job_steps(daemon, sj.get(), true);
}
