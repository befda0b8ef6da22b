// RefetchJobsInboundTx (116 "RefetchJobsTx"): this cluster's central manager makes the job manager ask the
// central managers of other clusters to fetch its jobs again.
//
// Wire: int list flag; with flag 1 the cluster names follow (a vector of strings). Answer: int 1 in a
// record of its own; a request that cannot be read gets no answer.
//
// For every other cluster of the multicluster, in the table's order: with a list, a listed cluster is
// marked up (and, when it was down, its central manager is contacted again) and an unlisted one passed
// over; without a list, a cluster that is no scale-across member is passed over. A cluster that is up and
// whose central manager was contacted is sent ResetCM (180, empty) through KzMCluster::queueCM.
// Only the central manager may send it (the central-manager rule on the authenticated sender).
#pragma once

#include "kzrapi/net/TransAction.h"

class RefetchJobsInboundTx : public InboundTransAction {
public:
    RefetchJobsInboundTx(NetRecordStream* stream, Machine* peer) : InboundTransAction(116, stream, peer) {}

    void do_command() override;
};
