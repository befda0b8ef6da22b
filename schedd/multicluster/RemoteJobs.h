// RemoteJobs: the job manager's services for jobs that travel between clusters.
//
// Sending: a job that arrives from the submit command with cluster information (its target cluster) is
// handed on by sendRemoteJob to an inbound job manager of the target over the TLS link (transaction 137,
// RemoteJobOutboundTransaction.h); the local copy is removed once the job lives on the other cluster, or
// after a refusal or a give-up. A job manager that is not outbound for the target first hands the job to
// one that is (138); a job that names several clusters has the cluster_metric exit choose one first.
//
// Receiving: processRemoteJob is the last stage of a job received from another cluster
// (RemoteJobInboundTransaction.h): stored in the job queue file, reported to the negotiator (7) and the
// registered schedulers; from then on an ordinary job of this cluster.
//
// Return data: every text for the submitter goes back as a ReturnData to the submit command's listener
// (the host and port its cluster information names). sendSubmitReturnData delivers it itself when the
// submitter is of this cluster, else sends it (136) over the link to the outbound job manager the job came
// through (the last of its outbound path), which delivers it (RemoteReturnInboundTransaction.h). Return
// data is delivered only to machines of this cluster's configuration.
#pragma once

#include "kzrapi/base/kzstring.h"

class ClusterInfo;
class Job;
class JobArrival;
class ReturnData;
class ScheddJob;
class StepReports;

class RemoteJobs {
public:
    explicit RemoteJobs(JobArrival& arrival) : arrival_(arrival) {}
    RemoteJobs(const RemoteJobs&) = delete;
    RemoteJobs& operator=(const RemoteJobs&) = delete;

    JobArrival& arrival() { return arrival_; }
    // The reports to the central manager (the release of a job whose move failed); set by the daemon once
    // its lifecycle is built, null before.
    StepReports* reports() const { return reports_; }
    void reports(StepReports* reports) { reports_ = reports; }

    // The cluster fields of a job from the submit command that this cluster vouches for, set before the
    // job is first stored.
    static void vouchFor(Job* job, const string& submitter_host);
    // A job that the submit command gave this job manager with cluster information (its record stored,
    // its files in the spool) is sent. 0 when a transfer was queued; otherwise the submitter was told why,
    // and the caller removes the job.
    int jobFromSubmit(ScheddJob* job);
    // Queues the transfer of the job to the first inbound job manager of its target cluster: 0 queued,
    // non-zero when none can be tried (the submitter was told).
    int sendRemoteJob(ClusterInfo* info, ScheddJob* job, const string& caller);
    // Queues the hand-over (138) of a job for target, which this job manager is not outbound for, to the
    // first outbound job manager of this cluster for it: 0 queued, non-zero when there is none (the
    // submitter was told: 8393-256).
    int forwardRemoteJob(ScheddJob* job, const string& target, const string& caller);

    // The cluster_metric exit (ClusterMetric.cpp), for a job whose cluster information asks for a choice
    // among its target clusters. processClusterMetric: 0 when the metric thread took the job (it holds a
    // job reference until it ends), 3 when it was not started (message says why: 8394-828 without
    // CLUSTER_METRIC, 8394-826 when it cannot be run, 8394-827). invokeClusterMetric starts the thread: 0,
    // or 1. metricProcess (on the thread metricThread) runs the exit with the job id, the number of target
    // clusters and each of them as arguments, takes the first line it prints as the chosen cluster and
    // sends the job there (137, or 138 through an outbound job manager for it); a non-zero exit code, a
    // death by signal, a run past the time limit or an empty first line end the job here, with the reason
    // to the submitter.
    int processClusterMetric(ScheddJob* job, string& message);
    int invokeClusterMetric(ScheddJob* job);
    static void metricThread(void* remote, void* job);
    void metricProcess(ScheddJob* job);
    // The last stage of a received job: 0 stored and handed on, -1 refused (why in message).
    int processRemoteJob(ScheddJob* job, string& message);
    // A job from another cluster whose steps have all ended, with cluster output files: their return to a
    // job manager of its submitting cluster is queued (58, CopyOutputFilesOutboundTx.h), which ends the job
    // when it is done. False when the job has none to return or no transfer can be queued.
    bool returnOutputFiles(ScheddJob* job);
    // The job's spool files removed, then the job ended (no history record).
    void cleanupJob(Job* job);
    // A job moved here from another cluster: each step gets back the flags it had before the move marked
    // it.
    static void restoreMovedStepFlags(Job* job);
    // Return data about a move (command 143) that reached this job manager: when the moved job is held
    // here, its own job manager hears the outcome (144).
    void moveAnswered(const ReturnData* data);

    // A text for the job's submitter (nothing when the job has no listener to go to).
    void sendSubmitReturnData(Job* job, int return_kind, int data_kind, int command, int rc,
                              const string& text);
    // Delivers return data to the command's listener, a machine of this cluster; false (logged) when the
    // host is no machine of this cluster or nothing could be queued.
    bool deliverReturnData(ReturnData* data);

    // This cluster's multicluster name (empty without one).
    static string localClusterName();
    // True for a job that this job manager holds only to send it to another cluster (submitted here for
    // it, not received): the negotiator never hears of it.
    static bool leavingThisCluster(const Job* job);
    // After the job queue was read back: every job that was on its way to another cluster when this job
    // manager stopped is sent again (removed when it cannot be).
    void resendLeavingJobs();

private:
    JobArrival& arrival_;
    StepReports* reports_ = nullptr;
};
