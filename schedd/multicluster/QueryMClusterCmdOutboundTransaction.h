// QueryMClusterCmdOutboundTransaction (141, from an inbound job manager to a job manager of its cluster,
// itself when the query names no target host): another cluster's query of this cluster's multicluster
// configuration. The wire is QueryMClusterCmdInboundTransaction's. The answer goes back to the command as
// a QMclusterReturnData (rc 0, cmd 141, the records and the version line); a negative count is answered
// at once, empty, with rc -5 and 8394-856. A failed exchange is tried again; after six failed attempts the
// command gets an empty QMclusterReturnData with the last result (-9 when it is still 0) and every text
// gathered on the way, 8394-858 last.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "schedd/multicluster/RemoteParmsOutboundTransaction.h"

class QueryParms;
class RemoteCmdParms;

// A multicluster query's answer with no records sent back to its command: rc, type 1, flags 1, cmd the
// routing's origCmd, the text as its messages.
void sendQueryMClusterAnswer(const RemoteCmdParms* r, int rc, const string& text);

class QueryMClusterCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    explicit QueryMClusterCmdOutboundTransaction(QueryParms* parms);

    void do_command() override;
    int reInit(int attempts) override;
    // The answer after the last attempt.
    void giveUp();

    int resultCode = 0;
    // The texts of the failed attempts, kept over the retries.
    string messages;

private:
    // Logs a failure's text and keeps it for the answer.
    void fail(const string& text);
};
