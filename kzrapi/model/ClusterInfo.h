// ClusterInfo: the multicluster record of a job, present only on a job that takes the multicluster path
// (a job of another cluster, a job moved between clusters, a scale-across job of the main cluster). A Job
// holds it by reference (Job::clusterInfo); a new record has its texts and lists empty and both ints 0.
//
// Fields: the record's name (the target cluster of a move or of a metric decision), the submitting cluster
// (where the job was submitted; given to the user mapper), the sending cluster (checked against the inbound
// job managers), the destination cluster, the cluster the job leaves (set by a move), the requesting host
// (the host of the command that submitted the job or asked for its move), the sending job manager (the one
// the job was last received from), the home job-manager host (the job manager that holds the job on its
// home cluster), the submitting user; the metric-request flag (non-zero: the job asks for a cluster_metric
// decision, cleared once the exit chose) and the move flag (1 while the job is being moved); the target
// cluster list (its first element is the target), the outbound path and the inbound path (each outbound
// or inbound job manager appends its name) and the host list (the hosts the job was submitted from); the
// return port, where the submitting command listens for the answers about the job (-1: nobody listens).
//
// Tagged form (type 321): 321001 name, 321002 submitting cluster, 321003 sending cluster, 321004
// destination cluster, 321005 leaving cluster, 321006 requesting host, 321007 sending job manager, 321008
// home job-manager host, 321009 submitting user (strings), 321010 metric-request flag, 321011 move flag
// (ints), 321012 target clusters, 321013 outbound path, 321014 inbound path, 321015 host list (arrays of
// texts), 321016 return port (int). Fast form: the nine strings, the two ints, the four lists and the
// return port in that order.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/lib/Vector.h"

class ClusterInfo : public Context {
public:
    ClusterInfo();

    int sub_type() const override { return KZ_CLUSTER_INFO; }
    const char* type_name() const override { return "ClusterInfo"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    string name;
    string submittingCluster;
    string sendingCluster;
    string destinationCluster;
    string leavingCluster;
    string requestingHost;
    string sendingSchedd;
    string homeScheddHost;
    string submittingUser;
    int metricRequest = 0;
    int moveFlag = 0;
    Vector<string> targetClusters;
    Vector<string> outboundPath;
    Vector<string> inboundPath;
    Vector<string> hostList;
    int returnPort = -1;
};
