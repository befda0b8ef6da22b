// DistributeJobInboundTransaction (173 "DistributeJobCmd"): the central manager of this, the scale-across
// main cluster, distributes a job to member clusters. Each named cluster that is configured here with
// inbound job managers gets the job as a distribution (137 with the distributing flag 1, to its first
// inbound host) and becomes a step cluster of every step of the job; any other named cluster is reported
// back to the central manager (183, flag 0).
//
// Wire: the job id (string), the cluster list (an array element of names). Answer: int 0 handled, 1 job not
// found, 2 job without cluster information, 3 no multicluster configured here. Only the central manager may
// send it.
#pragma once

#include "kzrapi/lib/Vector.h"
#include "kzrapi/net/TransAction.h"

class KwDaemon;
class KzMCluster;
class ScheddJob;

class DistributeJobInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    DistributeJobInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(173, stream, peer) {}

    void do_command() override;
    // Sends the job to every reachable named cluster and adds those as step clusters; always 0.
    int distributeJob(KzMCluster* multicluster);

private:
    string job_id_;
    Vector<string> clusters_{0, 5};
    ScheddJob* job_ = nullptr;
};
