// QueryMClusterCmdOutboundTransaction (141, from an inbound job manager to a job manager of its cluster,
// itself when the query names no target host): another cluster's query of this cluster's multicluster
// configuration. The wire is QueryMClusterCmdInboundTransaction's. The command hears a QMclusterReturnData
// (rc 0, cmd 141, the records and the version line); a negative count is answered at once, empty, with rc
// -5 and 8394-856; an unreadable count (8394-855) or record (8394-859) is tried again. The rest is
// QueryStatusOutboundTransaction's, with "Schedd" as the peer's word.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "schedd/multicluster/QueryStatusOutboundTransaction.h"

class QueryParms;
class RemoteCmdParms;

// A multicluster query's answer with no records sent back to its command: rc, type 1, flags 1, cmd the
// routing's origCmd, the text as its messages.
void sendQueryMClusterAnswer(const RemoteCmdParms* r, int rc, const string& text);

class QueryMClusterCmdOutboundTransaction : public QueryStatusOutboundTransaction {
public:
    explicit QueryMClusterCmdOutboundTransaction(QueryParms* parms);

protected:
    ReturnData* readAnswer(const string& header) override;
    ReturnData* emptyAnswer() override;
    const char* sendingLine() const override {
        return "(ZIDORA)QueryMClusterCmdOutboundTransaction::do_command: Sending query mcluster request to "
               "Schedd.\n";
    }
};
