// QueryRemoteJobOutboundTransaction (31, from an inbound job manager to a job manager of its cluster, or to
// its central manager): the job query of another cluster's user, mapped to this cluster's account. Wire:
//   R (out) the query's parameters as an element (QueryParms with its routing); end of record
//   A (in)  one record: the selected jobs, each a Job element, ended by an integer element
// The answer goes back to the command as a QJobReturnData (rc 0, cmd 31, the jobs). A failed exchange is
// tried again; after four failed attempts the command gets an empty QJobReturnData with the last result
// (-5 after a failed send or read, 0 when no attempt reached the peer) and 8394-858.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "schedd/multicluster/RemoteParmsOutboundTransaction.h"

class QJobReturnData;
class ReturnData;
class QueryParms;
class RemoteCmdParms;

// The road of a query, for its logs and texts: "[origin]->[issuing:relay]->[remote:inbound]" and, with a
// target host, "->[target]".
string makeQueryDebugHeader(const RemoteCmdParms* r);

// A job query's answer (the jobs in data, or none when data is null) sent back to its command: rc, type 1,
// flags 1, cmd the routing's origCmd, the text as its messages, to the routing's origin host and port.
void sendQueryJobAnswer(const RemoteCmdParms* r, QJobReturnData* data, int rc, const string& text);
// Any query's answer sent back to its command: data (a reference taken) with rc, type 1, flags 1, cmd the
// routing's origCmd, the text as its messages, to the routing's origin host and port.
void sendQueryAnswer(const RemoteCmdParms* r, ReturnData* data, int rc, const string& text);

class QueryRemoteJobOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    explicit QueryRemoteJobOutboundTransaction(QueryParms* parms);

    void do_command() override;
    int reInit(int attempts) override;
    // The answer after the last attempt: an empty QJobReturnData with the last result and 8394-858.
    void giveUp();

    int resultCode = 0;
};
