/*
 * Decides how a job bound for another cluster leaves this job manager, stores and announces a job
 * that has arrived from one, and carries texts and output files back towards the submitter. A
 * submitted job goes through jobFromSubmit, which sends it directly or forwards it to an outbound
 * job manager; an arrived one goes through processRemoteJob. The methods share the job's
 * ClusterInfo, whose paths, return address and moveFlag steer each choice. A non-zero result of
 * jobFromSubmit leaves the job with the caller, who has to remove it, as resendLeavingJobs does.
 */
#include "schedd/multicluster/RemoteJobs.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/Keyword.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/net/MachineQueues.h"
#include "schedd/JobArrival.h"
#include "schedd/JobArrivedOutboundTransaction.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddRegistrations.h"
#include "schedd/Spool.h"
#include "schedd/multicluster/CopyOutputFilesOutboundTx.h"
#include "schedd/multicluster/RemoteJobOutboundTransaction.h"
#include "schedd/multicluster/RemoveMovedJobOutboundTransaction.h"
#include "schedd/multicluster/RemoteReturnDataOutboundTransaction.h"
#include "schedd/multicluster/ReturnPath.h"

namespace {

const char* kLabel = "RemoteJobs";

}  // namespace

// With no local cluster configured the name is empty, so comparisons with it fail for any cluster
// that has a name.
string RemoteJobs::localClusterName() {
    Ref<KzMCluster> local = localMCluster();
    return local ? local->name() : string();
}

// True for a job that was submitted here, names another cluster first and is not a move. vouchFor
// empties inboundPath, so an entry there rules a job out. On cluster A, a job with the target B,
// moveFlag 0 and no inbound path qualifies; the same job with moveFlag 1 does not. A null job or
// one without ClusterInfo gives false.
bool RemoteJobs::leavingThisCluster(const Job* job) {
    const ClusterInfo* info = job != nullptr ? job->clusterInfo() : nullptr;
    return info != nullptr && info->inboundPath.size() == 0 && info->targetClusters.size() > 0 &&
           info->moveFlag == 0 && !(info->targetClusters[0] == localClusterName());
}

// Works in two passes. The jobs are gathered first and sent afterwards, because sending or
// cleaning up can end a job in the store that forEachJob is walking. The Ref taken for each one
// keeps it in being between the passes.
void RemoteJobs::resendLeavingJobs() {
    std::vector<Ref<ScheddJob>> leaving;
    // The callback captures nothing, so the vector reaches it through the data pointer; the cast
    // has to name exactly the type of leaving.
    arrival_.store().forEachJob(
        [](ScheddJob* sj, void* data) {
            if (leavingThisCluster(sj->job())) {
                static_cast<std::vector<Ref<ScheddJob>>*>(data)->emplace_back(sj, kLabel);
            }
        },
        &leaving);
    for (Ref<ScheddJob>& sj : leaving) {
        Job* job = sj->job();
        dprintfx(D_ALWAYS, "(ZIDORA) Job %s was on its way to cluster %s; it is sent again.\n",
                 job->id().data(), job->clusterInfo()->targetClusters[0].data());
        // sendRemoteJob adds this host to the path again. Without the clearing, the path of a job
        // sent twice would hold this host twice.
        job->clusterInfo()->outboundPath.clear();
        if (jobFromSubmit(sj.get()) != 0) {
            cleanupJob(job);
        }
    }
}

// Needs a job with a ClusterInfo, which it uses untested. The target clusters and returnPort are
// left as they were submitted, so the answers go to the port the submitter named on the host set
// here. A job without a credential gets an empty user name.
void RemoteJobs::vouchFor(Job* job, const string& submitter_host) {
    ClusterInfo* info = job->clusterInfo();
    // What this cluster vouches for: its own name, the authenticated submitter's host (where the answers
    // go) and the owner; whatever the submit command wrote there is replaced.
    const string local = localClusterName();
    info->submittingCluster = local;
    info->sendingCluster = local;
    info->requestingHost = submitter_host;
    info->submittingUser = job->credential() != nullptr ? job->credential()->userName() : string();
    info->hostList.clear();
    info->hostList.insert(submitter_host);
    info->outboundPath.clear();
    info->inboundPath.clear();
    // A 1 left here would make jobFromSubmit answer with command 143 and make the transfer's
    // clean-up treat the job as a move and keep its copy.
    info->moveFlag = 0;
}

// Returns 0 once the job is queued or its metric request is taken on, and otherwise a non-zero
// value. The job must have a ClusterInfo.
int RemoteJobs::jobFromSubmit(ScheddJob* sj) {
    Job* job = sj->job();
    ClusterInfo* info = job->clusterInfo();
    const int command = info->moveFlag == 1 ? 143 : 34;
    auto refuse = [&](const string& text, int rc) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s", text.data());
        sendSubmitReturnData(job, 1, 1, command, rc, text);
        return 1;
    };
    // This comes before the count of clusters because a metric request may name several: with the
    // targets A and B the job is handled here, while without metricRequest it is refused below. A
    // metric request with no target falls through and is refused as naming 0 clusters.
    if (info->metricRequest != 0 && info->targetClusters.size() > 0) {
        string message;
        if (processClusterMetric(sj, message) == 0) {
            return 0;
        }
        return refuse(message, -1);
    }
    if (info->targetClusters.size() != 1) {
        return refuse(kz_format("kzsubmit: The job %s names %d clusters; a job names exactly one cluster to "
                                "run on.\n",
                                job->id().data(), info->targetClusters.size()),
                      -1);
    }
    const string target = info->targetClusters[0];
    // Only an outbound machine for the target talks to the other cluster itself. Any other job
    // manager passes the job on within this cluster.
    if (!amIOutboundMachine(target)) {
        return forwardRemoteJob(sj, target, "kzsubmit");
    }
    return sendRemoteJob(info, sj, "kzsubmit");
}

int RemoteJobs::forwardRemoteJob(ScheddJob* sj, const string& target, const string& caller) {
    Job* job = sj->job();
    SimpleVector<string> outbound(0, 5);
    string error;
    // A failed lookup and an empty list get the same answer, so the transaction below starts with
    // at least one candidate.
    if (getLocalOutboundScheddList(target, outbound, error) != 0 || outbound.size() == 0) {
        string text = kz_format("%1$s: 8393-256 An outbound schedd for cluster \"%2$s\" is not configured.\n",
                                caller.data(), target.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s", text.data());
        sendSubmitReturnData(job, 1, 1, -1, -1, text);
        return 1;
    }
    auto* t = new ForwardRemoteJobOutboundTransaction(*this, sj, outbound, caller);
    // Held while it is queued: the queue takes its own reference, a refusal releases the hand-over.
    Ref<OutboundTransAction> held(t, kLabel);
    if (!t->queueOnCurrent()) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Cannot queue job %s to Schedd %s.\n", caller.data(),
                 job->id().data(), t->currentTarget().data());
        return 1;
    }
    return 0;
}

int RemoteJobs::sendRemoteJob(ClusterInfo* info, ScheddJob* sj, const string& caller) {
    Job* job = sj->job();
    if (info == nullptr) {
        string text = kz_format(
            "%s: Internal error, job does not have a clusterInfo object.  Cannot process it as a remote "
            "job.\n",
            caller.data());
        dprintfx(D_ALWAYS, "(ZIDORA)sendRemoteJob: %s", text.data());
        return 1;
    }
    const string target = info->targetClusters.size() > 0 ? info->targetClusters[0] : string();
    dprintfx(D_SCALEACROSS, "(ZIDORA)Received request to send job to cluster %s\n", target.data());
    const string me = KzConfig::local_host_name();
    // The path is extended before the job is queued, so the entry travels with the job. The
    // receiving cluster's sendSubmitReturnData takes the last entry as the host to send its
    // answers through.
    info->outboundPath.insert(me);
    SimpleVector<string> targets(0, 5);
    string error;
    // The lookup's own code is returned, so callers should test for non-zero and not for 1.
    if (int rc = getRemoteInboundScheddList(target, targets, error); rc != 0) {
        string text = caller + ": " + error + "\n";
        dprintfx(D_ALWAYS, "(ZIDORA)sendRemoteJob: %s", text.data());
        sendSubmitReturnData(job, 1, 1, -1, -4, text);
        return rc;
    }
    auto* t = new SubmitRemoteJobOutboundTransaction(*this, sj, targets, caller);
    // Held while it is queued: the queue takes its own reference, a refusal releases the hand-over.
    Ref<OutboundTransAction> held(t, kLabel);
    if (!t->queueOnCurrent()) {
        dprintfx(D_ALWAYS, "(ZIDORA)sendRemoteJob: Cannot queue job %s to remote Schedd %s.\n",
                 job->id().data(), t->currentTarget().data());
        return 1;
    }
    string text =
        kz_format("Job %1$s assigned to local outbound Schedd %2$s.\n", job->id().data(), me.data());
    sendSubmitReturnData(job, 1, 0, -1, 0, text);
    return 0;
}

// Stores the job in two steps and then announces it. On success the text goes to the submitter
// from here; on failure the result is -1 and message is only filled in, so the caller has to pass
// it on and undo the arrival.
int RemoteJobs::processRemoteJob(ScheddJob* sj, string& message) {
    static const char* fn = "int KwDaemon::processRemoteJob(ScheddJob*, string&)";
    Job* job = sj->job();
    auto* kw = dynamic_cast<KwJob*>(job);
    dprintfx(D_SCALEACROSS, "(ZIDORA) processRemoteJob: Checking job %s for submission.\n", job->id().data());
    JobStore& store = arrival_.store();
    Spool& spool = arrival_.spool();
    // The flags are put back before the job is stored, so that the queue receives the steps as
    // they were before the move.
    if (job->clusterInfo() != nullptr && job->clusterInfo()->moveFlag == 1) {
        restoreMovedStepFlags(job);
    }
    if (store.writeJobQueue(fn, job->id(), [job](JobQueue& q) { return q.storeArriving(*job); }) < 0) {
        dprintfx(
            D_ALWAYS,
            "(ZIDORA) processRemoteJob: Cannot store job %s in JobQueue. No further processing will occur.\n",
            job->id().data());
        message =
            kz_format("%1$s: 8393-373 Failure storing job %2$s in JobQueue.\n", "kzsubmit", job->id().data());
        return -1;
    }
    // Lists the spool files that belong to the job, executables first and the job command file
    // last; two executables give three paths. The second write takes them together with their
    // directory to complete what storeArriving began, so it must come after the first write.
    std::vector<std::string> files;
    for (int i = 0; i < job->executableCount(); ++i) {
        files.push_back(spool.spoolFile(job->number(), "ickpt", i).data());
    }
    files.push_back(spool.spoolFile(job->number(), "jcf", -1).data());
    const std::string directory(spool.directory().data());
    if (store.writeJobQueue(fn, job->id(),
                            [&](JobQueue& q) { return q.completeArrival(*job, files, directory); }) < 0) {
        dprintfx(D_ALWAYS, "(ZIDORA) processRemoteJob: Cannot make job %s and its files durable in %s: %s.\n",
                 job->id().data(), directory.c_str(), std::strerror(errno));
        message =
            kz_format("%1$s: 8393-373 Failure storing job %2$s in JobQueue.\n", "kzsubmit", job->id().data());
        return -1;
    }
    message = kz_format("Job %1$s has been submitted to cluster \"%2$s\"\n", job->id().data(),
                        localClusterName().data());
    dprintfx(D_ALWAYS, "(ZIDORA) processRemoteJob: %s", message.data());
    // The return kind 0 marks an outcome, where progress texts use 1. Together with command 143 it
    // is what moveAnswered requires before it acts on the answer to a move.
    const bool moved = job->clusterInfo() != nullptr && job->clusterInfo()->moveFlag == 1;
    sendSubmitReturnData(job, 0, 1, moved ? 143 : 34, 0, message);
    // The negotiator is told only about jobs of the built-in scheduler. The registrations below
    // hear of each stored job, whichever scheduler it uses.
    if (kw != nullptr && JobStore::builtinScheduler(job)) {
        auto* t = new JobArrivedOutboundTransaction(7, sj, &arrival_.links());
        t->retryLimit = 5;
        Ref<OutboundTransAction> queued(t, fn);
        arrival_.links().queueJobUpdateToNegotiator(t);
    }
    dprintfx(D_SCHEDULER, "Send KZR_JOB_ADD_EVENT for job %s.\n", job->id().data());
    arrival_.registrations().jobAdded(job);
    return 0;
}

// A saved value of 0 or more replaces the step's flags, so 0 counts as saved and only a negative
// value means none. Saving -1 afterwards makes the value work once: a second call goes to the
// other branch, which clears just the MOVING bit and leaves the other flags alone.
void RemoteJobs::restoreMovedStepFlags(Job* job) {
    JobStep::cursor_t c = nullptr;
    for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
        StepVars* vars = s->stepVars();
        if (vars != nullptr && vars->movedStepFlags() >= 0) {
            s->flags(vars->movedStepFlags());
            vars->movedStepFlags(-1);
            dprintfx(D_STEP, "(ZIDORA) Moved step %s has its flags %#x again.\n", s->id().data(), s->flags());
        } else {
            s->flags(s->flags() & ~Step::MOVING);
            dprintfx(D_ALWAYS, "(ZIDORA) Moved step %s came without its earlier flags; it keeps %#x.\n",
                     s->id().data(), s->flags());
        }
    }
}

// True means the copy is queued. False covers a job with nothing to return, one submitted in this
// cluster, and a failed lookup or queueing, so a caller cannot tell these apart by the result.
bool RemoteJobs::returnOutputFiles(ScheddJob* sj) {
    static const char* fn = "bool RemoteJobs::returnOutputFiles(ScheddJob*)";
    Job* job = sj->job();
    const ClusterInfo* info = job != nullptr ? job->clusterInfo() : nullptr;
    if (info == nullptr || job->clusterOutputFiles().empty() || info->submittingCluster.empty() ||
        info->submittingCluster == localClusterName()) {
        return false;
    }
    SimpleVector<string> hosts;
    string error;
    if (getRemoteScheddList(info->submittingCluster, hosts, error) != 0) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: The output files of job %s stay here: %s", fn, job->id().data(),
                 error.data());
        return false;
    }
    auto* t = new CopyOutputFilesOutboundTx(sj, hosts, arrival_.store(), arrival_.spool());
    Ref<OutboundTransAction> held(t, fn);
    return t->queueOnCurrent();
}

void RemoteJobs::cleanupJob(Job* job) {
    // The spool is cleared first because this still needs the job, which terminateJob then ends.
    // Callers should not use the job after this unless they hold a reference to its ScheddJob.
    arrival_.spool().clearSpoolDirectory(job, 1);
    arrival_.store().terminateJob(job, 0, 0);
}

void RemoteJobs::sendSubmitReturnData(Job* job, int return_kind, int data_kind, int command, int rc,
                                      const string& text) {
    ClusterInfo* info = job != nullptr ? job->clusterInfo() : nullptr;
    // A submitter that is not listening has no port or no host, and the text is then just logged.
    // This also makes the call usable with a null job.
    if (info == nullptr || info->returnPort <= 0 || info->requestingHost.empty()) {
        dprintfx(D_SCALEACROSS, "(ZIDORA) sendSubmitReturnData: Nobody listens for job %s: %s",
                 job != nullptr ? job->id().data() : "", text.data());
        return;
    }
    Ref<ReturnData> data(new ReturnData(), kLabel);
    data->rc = rc;
    data->desthostname = info->requestingHost;
    data->socketport = info->returnPort;
    data->cmd = command;
    data->type = data_kind;
    data->returnKind = return_kind;
    data->flags = 1;
    data->jobId = job->id();
    data->messages = text;
    // For a job submitted here vouchFor has set this name, so the text is delivered directly. On
    // cluster B, a job from cluster A fails the test and its text goes to A through the host that
    // sent it.
    if (info->submittingCluster == localClusterName()) {
        deliverReturnData(data.get());
        return;
    }
    // Back along the job's path: to the outbound job manager it came from, over the link.
    if (info->outboundPath.size() == 0) {
        dprintfx(D_ALWAYS,
                 "(ZIDORA) sendSubmitReturnData: Job %s has no outbound path; the text is dropped: %s",
                 job->id().data(), text.data());
        return;
    }
    const string via = info->outboundPath[info->outboundPath.size() - 1];
    send_return_data(data.get(), info->submittingCluster, via);
}

// Progress texts, answers to other commands and answers without a job id are passed over without a
// log line.
void RemoteJobs::moveAnswered(const ReturnData* data) {
    if (data->cmd != 143 || data->returnKind != 0 || data->jobId.empty()) {
        return;
    }
    Ref<ScheddJob> sj = Ref<ScheddJob>::adopt(arrival_.store().findJob(data->jobId), kLabel);
    const Job* job = sj ? sj->job() : nullptr;
    // The job must still be known here and still be marked as moving, so an answer that comes
    // after the job has gone changes nothing.
    if (job == nullptr || job->clusterInfo() == nullptr || job->clusterInfo()->moveFlag != 1) {
        dprintfx(D_ALWAYS, "(ZIDORA) The outcome of a move of job %s is not for this job manager.\n",
                 data->jobId.data());
        return;
    }
    dprintfx(D_ALWAYS, "(ZIDORA) The move of job %s to cluster %s answered %d.\n", data->jobId.data(),
             job->clusterInfo()->destinationCluster.data(), data->rc);
    // The result code is passed on as it came, so a successful move and a failed one take the same
    // way to the job manager that owns the job.
    RemoveMovedJobOutboundTransaction::send(job->scheddHost(), data->jobId, data->rc);
}

bool RemoteJobs::deliverReturnData(ReturnData* data) {
    return deliver_return_data(data);
}
