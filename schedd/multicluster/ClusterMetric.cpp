// The cluster_metric installation exit (declared in schedd/multicluster/RemoteJobs.h): the choice of the
// cluster a job that names several is sent to.
#include <cerrno>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/process/ArgList.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/KeldaProcess.h"
#include "schedd/ScheddJob.h"
#include "schedd/multicluster/ExitRun.h"
#include "schedd/multicluster/RemoteJobs.h"

namespace {

// invokeClusterMetric takes the job reference under this name; metricThread gives it back under
// the same one, or invokeClusterMetric does when no thread starts.
const char* kThreadRef = "KwDaemon::metricThread";

// Looked up anew on each call, so processClusterMetric and metricProcess each read the setting.
// Without a stanza for this cluster the path is empty, which processClusterMetric reports as not
// configured.
string metric_path() {
    const KzStanza* cluster = KzConfig::this_cluster;
    return cluster != nullptr ? cluster->get_string(KW_CLUSTER_METRIC) : string();
}

// One text for several failures: the thread did not start, the exit could not be run, it ended
// with a nonzero code, or its output could not be read. The log lines next to each use tell them
// apart.
string invoking_failed(const Job* job) {
    return kz_format(
        "%s8394-827 The job %s requested %s decision, but an error occurred invoking the %s installation "
        "exit.\n",
        "kzsubmit: ", job->id().data(), "cluster_metric", "cluster_metric");
}

}  // namespace

// Checks the configuration and the access to the exit, then leaves the choice to a thread. A
// return of 0 means only that the thread has started: message is untouched, and a later failure
// reaches the submitter through sendSubmitReturnData in metricProcess. A return of 3 means that
// nothing runs and message holds the reason.
int RemoteJobs::processClusterMetric(ScheddJob* sj, string& message) {
    static const char* fn = "processClusterMetric";
    Job* job = sj->job();
    const string path = metric_path();
    dprintfx(D_SCALEACROSS, "(ZIDORA) processClusterMetric: CLUSTER_METRIC=%s\n", path.data());
    if (path.empty()) {
        message = kz_format(
            "%s8394-828 The job %s requested %s decision, but the cluster is not configured for %s.\n",
            "kzsubmit: ", job->id().data(), "cluster_metric", "CLUSTER_METRIC");
    } else if (ExitRun::accessCheck(path) != 0) {
        // Saved at once, because the calls that follow may change errno, and both the log line and
        // the message must show the value the access check left.
        const int e = errno;
        const std::string text = ExitRun::errorText(e);
        dprintfx(D_ALWAYS,
                 "(ZIDORA) processClusterMetric: Cannot access cluster metric installation exit %s. Job not "
                 "submitted, errno=%d [%s].\n",
                 path.data(), e, text.c_str());
        message =
            kz_format("%s8394-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                      "kzsubmit: ", "cluster_metric", path.data(), e, text.c_str());
    } else {
        dprintfx(D_SCALEACROSS, "(ZIDORA) processClusterMetric: Invoking cluster metric\n");
        if (invokeClusterMetric(sj) == 0) {
            dprintfx(D_SCALEACROSS, "(ZIDORA) processClusterMetric: invokeClusterMetric returned 0.\n");
            return 0;
        }
        message = invoking_failed(job);
    }
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
    return 3;
}

// Returns 0 when the thread runs and 1 when it does not. The job reference is taken before the
// start, because the new thread can finish and give it back before Thread::start has even returned
// here.
int RemoteJobs::invokeClusterMetric(ScheddJob* sj) {
    if (sj == nullptr || sj->job() == nullptr) {
        dprintfx(D_ALWAYS,
                 "(ZIDORA) invokeClusterMetric: ScheddJob is not valid. Cannot invoke CLUSTER_METRIC.\n");
        return 1;
    }
    // The thread's reference, given back when it ends.
    sj->get_jobRef(kThreadRef);
    // A negative rc is a failure; any other value is the thread's number, printed in the trace
    // below.
    int rc = Thread::start(Thread::default_attrs, &RemoteJobs::metricThread, this, sj, 1, "metricThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS,
                 "(ZIDORA) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
                 sj->job()->id().data(), rc);
        // No thread exists to give the reference back, so it is done here; otherwise the job would
        // keep a reference that nobody owns.
        sj->rel_jobRef(kThreadRef);
        return 1;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) invokeClusterMetric: Thread TI-%d successfully started.\n", rc);
    return 0;
}

// The two pointers must be what invokeClusterMetric passed, a RemoteJobs and a ScheddJob (not its
// Job), since the casts check nothing. The reference is given back here, after metricProcess, so
// that each of its early returns is covered.
void RemoteJobs::metricThread(void* remote, void* job) {
    auto* sj = static_cast<ScheddJob*>(job);
    dprintfx(D_SCALEACROSS, "(ZIDORA) metricThread: Calling metricProcess.\n");
    static_cast<RemoteJobs*>(remote)->metricProcess(sj);
    sj->rel_jobRef(kThreadRef);
}

// Runs the exit and acts on its answer. Having no return value, it settles each outcome itself: a
// failure to get a cluster name goes through end_job, while a name is written into the job's
// ClusterInfo and the job is sent or forwarded there.
void RemoteJobs::metricProcess(ScheddJob* sj) {
    static const char* fn = "metricProcess";
    Job* job = sj->job();
    ClusterInfo* info = job->clusterInfo();
    const string path = metric_path();
    string message;
    bool failed = false;
    string chosen;
    // Captures by reference, so message must be set before the call. The reply goes out first
    // because it still needs the job; after cleanupJob the callers return without touching the job
    // again.
    auto end_job = [&] {
        sendSubmitReturnData(job, 1, 1, -1, -1, message);
        cleanupJob(job);
    };
    ArgList args;
    // The exit's arguments in order: its path, the job id, the number of candidate clusters, then
    // their names. With candidates A and B that is path, id, 2, A, B.
    int added = args.add(path) + args.add(job->id()) + args.addf("%d", info->targetClusters.size());
    for (int i = 0; i < info->targetClusters.size(); ++i) {
        added += args.add(info->targetClusters[i]);
    }
    if (added < 0) {
        message = kz_format(
            "(ZIDORA) metricProcess: Cannot prepare arguments for cluster metric installation "
            "exit %s.\n",
            path.data());
        dprintfx(D_ALWAYS, "%s", message.data());
        end_job();
        return;
    }
    ZidoraKeldaProcess process;
    ExitRun run;
    run.singleRead = 8192;
    run.errorLabel = "Cluster Metric";
    if (!run.run(process, path.data(), args, fn)) {
        message = invoking_failed(job);
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        end_job();
        return;
    }
    if (dprintf_flag_is_set(D_SCALEACROSS)) {
        string list;
        for (int i = 0; i < info->targetClusters.size(); ++i) {
            list += info->targetClusters[i];
            list += " ";
        }
        dprintfx(D_SCALEACROSS,
                 "(ZIDORA) metricProcess: invoked program %s with jobid %s, size %d, cluster list : %s\n",
                 path.data(), job->id().data(), info->targetClusters.size(), list.data());
    }
    // Three cases: with output, its first line is the cluster name; a negative count marks a
    // failed read; with no output at all, chosen stays empty and is caught after the exit code has
    // been checked.
    if (run.outputBytes > 0) {
        chosen = ExitRun::firstLine(run.output);
        dprintfx(D_SCALEACROSS, "(ZIDORA) metricProcess: metric returned cluster %s.\n", chosen.data());
    } else if (run.outputBytes < 0) {
        failed = true;
    }
    // Checked even when a name was read: a nonzero code discards the name.
    const int code = run.exitCode();
    if (code != 0) {
        message = invoking_failed(job);
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        failed = true;
        dprintfx(D_ALWAYS, "(ZIDORA) metricProcess: metric program exited with %d\n", code);
    } else {
        dprintfx(D_SCALEACROSS, "(ZIDORA) metricProcess: metric program exited with %d\n", code);
    }
    // Tested only when nothing failed before, so that this text does not replace the message of an
    // earlier failure.
    if (!failed && chosen.empty()) {
        message = kz_format("%s The %s installation exit returned NULL cluster name.\n",
                            "kzsubmit: ", "cluster_metric");
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
        failed = true;
    }
    if (failed) {
        // A failed read of the exit's output says why too.
        if (message.empty()) {
            message = invoking_failed(job);
        }
        end_job();
        return;
    }
    const string own = localClusterName();
    // The job is rewritten as one sent from this cluster to the chosen one, with the candidate
    // list cut down to that single name. This comes before both ways of sending below, so either
    // one works from the settled choice.
    info->metricRequest = 0;
    info->name = chosen;
    info->submittingCluster = own;
    info->sendingCluster = own;
    info->destinationCluster = chosen;
    info->targetClusters.clear();
    info->targetClusters.insert(chosen);
    // A machine that is outbound for the chosen cluster sends the job itself; any other hands it
    // on with forwardRemoteJob.
    if (amIOutboundMachine(chosen)) {
        if (sendRemoteJob(info, sj, "kzsubmit") != 0) {
            message = kz_format("%1$s: 8393-374 Error occured processing remote job %2$s.\n", "kzsubmit",
                                job->id().data());
            dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", fn, message.data());
            end_job();
        }
        return;
    }
    if (forwardRemoteJob(sj, chosen, "kzsubmit") != 0) {
        cleanupJob(job);
    }
}
