/*
 * Closes a move of a job to another cluster, by its outcome. do_command reads the id and the
 * result, answers, and then checks that the job is marked as moved and that the peer may speak for
 * it. A result of 0 leads to the mail and the cancel, any other to hold_job. Since the answer
 * precedes these checks, a sender can get 1 for an order that is then dropped.
 */
#include "schedd/multicluster/RemoveMovedJobInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepStates.h"
#include "schedd/multicluster/MovedJobs.h"

namespace {
const char* kFn = "virtual void RemoveMovedJobInboundTransaction::do_command()";
}  // namespace

void RemoveMovedJobInboundTransaction::do_command() {
    KwDaemon& daemon = served<KwDaemon>(*this);
    const char* name = daemon.myName();
    dprintfx(D_TRANSACTION, "%s: Received RemoveMovedJob command.\n", name);
    string job_id;
    int result = 0;
    int ack = 1;
    stream_->decode();
    // The fields are read in wire order, and the result is not tried once the id has failed.
    // Either failure turns the answer into -1 and ends the method after the reply.
    if (!stream_->route(job_id)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", name);
        ack = -1;
    } else {
        dprintfx(D_TRANSACTION, "@@@ RemoveMovedJobCmd jobid %s\n", job_id.data());
        if (!stream_->route(result)) {
            dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", name);
            ack = -1;
        }
    }
    stream_->encode();
    status = stream_->route(ack) && stream_->endofrecord(1);
    if (ack != 1) {
        return;
    }
    Ref<ScheddJob> sj = Ref<ScheddJob>::adopt(daemon.store().findJob(job_id), kFn);
    Job* job = sj ? sj->job() : nullptr;
    ClusterInfo* info = job != nullptr ? job->clusterInfo() : nullptr;
    // An unknown job, one without cluster information and one whose moveFlag is not 1 end here
    // alike, so a stray outcome cannot cancel a job that is not marked as moved.
    if (info == nullptr || info->moveFlag != 1) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", name, job_id.data());
        return;
    }
    // Over the link only the cluster the job was moved to speaks of it.
    PeerIdentity peer = PeerIdentity::of(*stream_);
    // A peer of this cluster skips this test. For a job moved to cluster B, a message over the
    // link from cluster C is logged and dropped.
    if (peer.fromOtherCluster() && !(peer.cluster() == info->destinationCluster)) {
        dprintfx(D_ALWAYS, "%s: Cluster %s may not cancel job %s, which was moved to cluster %s.\n", name,
                 peer.cluster().data(), job_id.data(), info->destinationCluster.data());
        return;
    }
    if (result != 0) {
        dprintfx(D_ALWAYS, "%s: Remove job failed for job %s. The job will be released from hold.\n", name,
                 job_id.data());
        hold_job(daemon.store(), daemon.reports(), job_id, KzHoldParms::HOLD_JOB_MOVED);
        // Returning before the mail and the cancel keeps the steps here after a failed move.
        return;
    }
    string body = step_states::catalog_text(20, 1, "\nKeldane Job step: %s\n", job_id.data()) +
                  step_states::catalog_text(54, 3, "Your job has been moved to cluster %s.\n",
                                            info->destinationCluster.data()) +
                  step_states::catalog_text(54, 4, "The job will be cancelled on cluster %s.\n",
                                            info->leavingCluster.data());
    dprintfx(D_ALWAYS, "%s", body.data());
    mail_moved_job_owner(daemon, sj.get(), body);
    dprintfx(D_ALWAYS, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", name,
             job_id.data(), info->destinationCluster.data());
    cancel_job_steps(daemon, sj.get(), false);
}
