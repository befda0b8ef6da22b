/*
 * Marks an idle job as moving, points it at another cluster and starts its transfer. do_command()
 * acknowledges the request before it looks at the job, then checks and marks the steps one by one.
 * If none refuses and this machine is outbound for the target, sendRemoteJob() takes over,
 * including the answer to the requester. Every other outcome after the acknowledgement is reported
 * through send_cmd_return_data() with a result and a text.
 */
#include "schedd/multicluster/MoveJobInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/multicluster/MovedJobs.h"
#include "schedd/multicluster/RemoteJobs.h"
#include "schedd/multicluster/ReturnPath.h"

namespace {

const char* kFn = "virtual void MoveJobInboundTransaction::do_command()";

// The job's cluster information for the move to target, made when the job has none.
void fill_cluster_info(Job* job, const RemoteCmdParms& routing, const string& target) {
    ClusterInfo* info = job->clusterInfo();
    // A job that already has cluster information keeps its submitting user, submitting cluster,
    // inbound path and home host; only the fields below are rewritten. The function runs once for
    // each step marked, and later passes set the same values again.
    if (info == nullptr) {
        Ref<ClusterInfo> made(new ClusterInfo(), kFn);
        made->submittingUser = job->credential() != nullptr ? job->credential()->userName() : string();
        made->submittingCluster = routing.issuingCluster;
        made->inboundPath.insert(job->scheddHost());
        made->homeScheddHost = job->scheddHost();
        job->clusterInfo(made.get());
        info = made.get();
    }
    // Emptied first so that one target remains: a job aimed at cluster A and now moved to B would
    // otherwise list both.
    info->targetClusters.clear();
    info->targetClusters.insert(target);
    info->destinationCluster = target;
    info->sendingCluster = routing.issuingCluster;
    info->name = target;
    info->leavingCluster = routing.issuingCluster;
    info->requestingHost = routing.origHostName;
    info->metricRequest = 0;
    info->moveFlag = 1;
    info->returnPort = routing.socketPort;
}

}  // namespace

void MoveJobInboundTransaction::do_command() {
    KwDaemon& daemon = served<KwDaemon>(*this);
    const string me = KzConfig::local_host_name();
    const char* name = daemon.myName();
    string job_id;
    string target;
    Element* e = nullptr;
    stream_->decode();
    if (!stream_->route(job_id) || !stream_->route(target) || !Element::route_decode(*stream_, e) ||
        dynamic_cast<RemoteCmdParms*>(e) == nullptr) {
        dprintfx(D_ALWAYS, "MoveJob: Cannot receive command parameters.\n");
        // An element of another type was decoded all the same and has to be given up here; a null
        // one fails the cast too.
        if (e != nullptr) {
            kz_discard_received(e);
        }
        status = 0;
        return;
    }
    Ref<RemoteCmdParms> routing(static_cast<RemoteCmdParms*>(e), kFn);
    dprintfx(D_TRANSACTION, "@@@ MoveJobCmd jobid %s cluster %s\n", job_id.data(), target.data());
    stream_->encode();
    // The acknowledgement is -1 whatever becomes of the move, as nothing has been checked yet. If
    // it cannot be sent, the method returns with the job untouched.
    int minus_one = -1;
    if (!stream_->route(minus_one) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "MoveJob: Error sending ack to central manager.\n");
        return;
    }
    // Set below to -33 for an unknown job, -32 for a step that is not idle or already moving, -34
    // for a failed queue update and -4 for a target this machine cannot send to.
    int result = 0;
    int already_moving = 0;
    string text;
    Ref<ScheddJob> sj = Ref<ScheddJob>::adopt(daemon.store().findJob(job_id), kFn);
    Job* job = sj ? sj->job() : nullptr;
    if (job == nullptr) {
        result = -33;
        text = kz_format("%s: Cannot move job %s because the job was not found.\n", name, job_id.data());
    } else {
        JobStep::cursor_t c = nullptr;
        // Stops at the first step that refuses; steps before it have already been marked and
        // written.
        for (Step* s = job->getFirstStep(c); s != nullptr && result == 0; s = job->getNextStep(c)) {
            Ref<ScheddStep> ss = Ref<ScheddStep>::adopt(daemon.store().findStep(s->id(), kFn), kFn);
            // A step the store does not give is passed over and does not stop the move.
            if (!ss || ss->step() == nullptr) {
                continue;
            }
            // Held from the state test to the queue write, so that the step cannot change between
            // being found idle and being marked, as far as others take the same lock.
            ss->Lock(kFn, __LINE__);
            KwStep* kw = ss->step();
            if (kw->state() != Step::STATE_IDLE) {
                text = kz_format(
                    "%s: 8393-383 Cannot move job %s because step %s is not in an idle state. Current "
                    "state is %s\n",
                    name, job_id.data(), kw->id().data(), kw->stateName());
                result = -32;
            } else if ((kw->flags() & Step::MOVING) != 0) {
                text = kz_format(
                    "%s: 8393-388 Cannot move job %s because the job is already in the process of being "
                    "moved.\n",
                    name, job_id.data());
                ++already_moving;
                result = -32;
            } else {
                // The flags are saved before MOVING is added, so the saved copy shows the step as
                // it was before the move.
                if (kw->stepVars() != nullptr) {
                    kw->stepVars()->movedStepFlags(kw->flags());
                }
                kw->flags(kw->flags() | Step::MOVING);
                fill_cluster_info(job, *routing, target);
                // Written after both the flag and the cluster information are set, so the queue
                // record is made from the complete change.
                if (daemon.store().writeStepToJobQueue(kw, kFn) < 0) {
                    text = kz_format("%s: Cannot move job %s because update of job queue on %s failed.\n",
                                     name, job_id.data(), me.data());
                    result = -34;
                }
            }
            ss->UnLock(kFn, __LINE__);
        }
    }
    if (result == 0) {
        // Tested only after all steps were marked; a target that cannot be reached from here is
        // therefore refused with the marks already written.
        if (amIOutboundMachine(target) == 1) {
            // The transfer answers the requesting command itself.
            result = daemon.arrival().remote().sendRemoteJob(job->clusterInfo(), sj.get(), "kzmovejob");
            if (result == 0) {
                return;
            }
        } else {
            SimpleVector<string> outbound(0, 5);
            string error;
            int rc = getLocalOutboundScheddList(target, outbound, error);
            if (rc >= 1 && rc <= 4) {
                text = kz_format("%s: 8393-256 An outbound schedd for cluster %s is not configured.\n", name,
                                 target.data());
                result = -4;
            } else {
                // The hand-over to another outbound job manager of this cluster is not part of this job
                // manager: the move is refused and the job stays.
                text = kz_format(
                    "%s: Cannot move job %s: this job manager %s is not an outbound job manager for cluster "
                    "%s.\n",
                    name, job_id.data(), me.data(), target.data());
                // An rc of 0 means the lookup itself raised no error, yet this machine is not
                // outbound, so it becomes -4. Values outside 0 to 4 are passed on: -7 stays -7 and
                // 9 stays 9.
                result = rc < 0 || rc > 4 ? rc : -4;
            }
        }
    }
    dprintfx(D_ALWAYS, "MoveJob: %s", text.data());
    send_cmd_return_data(routing.get(), 1, 1, 143, result, text);
    // A step found moving belongs to an earlier move, so this refusal does not put the job on
    // hold.
    if (already_moving == 0) {
        hold_job(daemon.store(), daemon.reports(), job_id, KzHoldParms::HOLD_JOB_MOVED);
    }
}
