// QueryMClusterCmdInboundTransaction (141 "QueryMClusterCmd"): a job manager of this cluster (the inbound
// job manager relaying another cluster's query, QueryMClusterCmdOutboundTransaction) asks for this
// cluster's multicluster configuration. Wire:
//   R (in)  the query's parameters as an element; end of record
//   A (out) int n, end of record: 0 when multicluster processing is off or this cluster has no record of
//           its own, else 1 plus the clusters listed without the bit 0x10
//   A (out) when n > 0: this cluster's record, then each listed one, each KzMCluster in its fast form;
//           to a peer above protocol version 131 the version line; end of record (always)
// Only a job manager daemon of this cluster is heard (not over a link: the table's rule); others are
// refused and logged.
#pragma once

#include "kzrapi/net/TransAction.h"

class QueryMClusterCmdInboundTransaction : public InboundTransAction {
public:
    QueryMClusterCmdInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(141, stream, peer) {}

    void do_command() override;
};
