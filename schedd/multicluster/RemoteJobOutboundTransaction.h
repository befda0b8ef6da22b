// The transfer of a job to an inbound job manager of another cluster.
//
// RemoteJobOutboundTransaction holds what every transfer shares: the job (one job reference while
// queued), its candidate inbound job managers in order, the retry rule and the clean-up of the local copy.
// A transport failure (a write, or an acknowledgement that does not come) runs the transfer again on the
// same job manager, 6 runs in all, then on the next candidate; after the last the submitter gets
// "8394-837 The job %s failed to connect to the remote Schedd." (result -2) and the local copy goes. An
// answer of the receiver, a refusal too, ends the transfer.
//
// SubmitRemoteJobOutboundTransaction (137 "RemoteJobCmd") on the multicluster queue of the candidate,
// over the TLS link. Wire (the receiver's side is RemoteJobInboundTransaction.h):
//   R1 (out) int distributing flag (0), the job as an element; end of record
//   A1 (in)  int: 1 accepted, 2 not valid, 3 cannot insert, 4 not found again, 5 not inbound for the
//            sending cluster, 6 drained
//   R2 (out) each executable of the spool (index 0 first) as a NetFile
//   R3 (out) the job command file of the spool as a NetFile
//   A2 (in)  int: 1 taken (the cluster input files would follow), 0 refused
//   A3 (in)  int: 0 stored and handed on, 1 storing failed
//
// ForwardRemoteJobOutboundTransaction (138 "ForwardRemoteJobCmd") on the job-manager queue of an outbound
// job manager of this cluster for the job's target, from a job manager that is not one (the job is then
// taken in as from the submit command, JobArrival.h, and sent on). Wire:
//   R1 (out) the job as an element; end of record
//   A1 (in)  int: 1 taken in, else refused
//   R2 (out) each executable of the spool as a NetFile; the int 1 (a job command file follows); end of
//            record; the job command file as a NetFile
//   A2 (in)  int: non-zero the receiver holds the job (the local copy goes), 0 refused
// A refusal sends "8393-374 Error occured processing remote job <id>." to the submitter.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/lib/SimpleVector.h"

class ClusterInfo;
class Job;
class MachineQueues;
class RemoteJobs;
class ScheddJob;

class RemoteJobOutboundTransaction : public OutboundTransAction {
public:
    RemoteJobOutboundTransaction(int code, RemoteJobs& remote, ScheddJob* job,
                                 const SimpleVector<string>& targets, const string& caller);
    ~RemoteJobOutboundTransaction() override;

    // After a transport failure: 1 run again here, 2 queued on the next candidate, 0 given up.
    int reInit(int attempts) override;
    // Moves the transfer to the next candidate: 2 when it did, 0 when there is none.
    virtual int reQueueTx();
    // The local copy after the transfer (failed non-zero after a refusal or a give-up): removed.
    void cleanupJob(int failed);

    // The candidate being tried, and queues this transaction on its multicluster queue (false: refused).
    const string& currentTarget() const;
    virtual bool queueOnCurrent();

    // Marks the transfer as a scale-across distribution to the named cluster: the job goes with the
    // distributing flag 1, the local copy stays (the job belongs to this cluster), and a transfer that is
    // refused or cannot reach the cluster is reported to the central manager (183, flag 1).
    void distribution(const string& cluster);

    int retryCount = 0;
    int retryLimit = 5;

protected:
    RemoteJobs& remote_;
    int targetIndex_ = 0;
    SimpleVector<string> targets_;
    ScheddJob* job_ = nullptr;
    string caller_;
    string jobId_;
    // 143 for a move, else 34: the command of the return data.
    int returnCmd_ = 34;
    int distributing_ = 0;
    string distributionFailure_;

    // The executables and the job command file from the spool; false with the failed file in why.
    bool sendExecutablesFromSpool(Job* job, string& why);
    bool sendUsersJCF(Job* job, string& why);
    // An acknowledgement in a record of its own; false when none came.
    bool readAck(int& value);
    // The acknowledgement after the files; false (logged under who) when none came.
    bool readFilesAck(int& value, const char* who);
    // Queues this transaction on that queue of the candidate's machine (false: refused).
    bool queueOn(int (MachineQueues::*queue)(OutboundTransAction*));
};

class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    SubmitRemoteJobOutboundTransaction(RemoteJobs& remote, ScheddJob* job,
                                       const SimpleVector<string>& targets, const string& caller)
        : RemoteJobOutboundTransaction(137, remote, job, targets, caller) {}

    void do_command() override;
    // The next candidate; this job manager itself is passed over (a job is not received in the process
    // that sends it).
    int reQueueTx() override;
};

class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    ForwardRemoteJobOutboundTransaction(RemoteJobs& remote, ScheddJob* job,
                                        const SimpleVector<string>& targets, const string& caller)
        : RemoteJobOutboundTransaction(138, remote, job, targets, caller) {}

    void do_command() override;
    // The next outbound job manager of the list.
    int reQueueTx() override;
    // The job-manager queue of the candidate (a job manager of this cluster).
    bool queueOnCurrent() override;

private:
    // 8393-374 to the submitter, and the local copy removed.
    void refused();
};
