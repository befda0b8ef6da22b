// QueryClustersCmdOutboundTransaction (18, from the inbound job manager to this cluster's central
// manager): another cluster's query of this cluster's cluster records. Wire:
//   R (out) the query's parameters as an element; end of record
//   A (in)  one record: KzCluster elements ended by an integer element
// Each record gets the central manager this job manager uses; the command hears a QclusterReturnData. A
// failed end of record is only logged. The rest is QueryStatusOutboundTransaction's.
#pragma once

#include "schedd/multicluster/QueryStatusOutboundTransaction.h"

class QueryClustersCmdOutboundTransaction : public QueryStatusOutboundTransaction {
public:
    explicit QueryClustersCmdOutboundTransaction(QueryParms* parms);

protected:
    ReturnData* readAnswer(const string& header) override;
    ReturnData* emptyAnswer() override;
    bool keepsEndOfRecordText() const override { return false; }
};
