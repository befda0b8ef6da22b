// SendAllJobsInboundTransaction: SendAllJobs (25) from the central manager and RemoteSendAllJobs (181)
// from a central manager of another cluster. The answer is every job of the built-in scheduler (25), or
// (181, only from the central manager this job manager knows for the cluster the request names) the jobs
// whose first step is a scale-across step with a step cluster of that cluster, each followed by that step
// cluster's data blocks; then the int 29, the int count of jobs and the end of the record. From the start
// of the exchange the job manager holds back every other transaction to the asking central manager until
// it sends EnableNegotiatorQueue (118 / 182).
#pragma once

#include "kzrapi/lib/SimpleVector.h"
#include "kzrapi/net/TransAction.h"

class ManagerLinks;

class SendAllJobsInboundTransaction : public InboundTransAction {
public:
    SendAllJobsInboundTransaction(NetRecordStream* stream, Machine* peer);
    ~SendAllJobsInboundTransaction() override;
    // The links to the managers: the hold on the central manager's queues and the job lists.
    using Component = ManagerLinks;

    int enableRoute(Element* e) override;
    void log_trans_start() override;
    void do_command() override;

    // The machines of the asking cluster (181) that a job's encoding may name.
    SimpleVector<string>& machineNames() { return machine_names_; }

private:
    int requestCode() const;
    // The sender is the central manager this job manager knows for that other cluster (refusal logged).
    bool fromCentralManagerOf(const string& cluster);
    SimpleVector<string> machine_names_;
};
