// RemoteCmdOutboundTransaction (142 "ScheddRemoteCmd" out): the relaying job manager hands a command of
// this cluster's user on to an inbound job manager of the target cluster, over the link (the multicluster
// job-manager queue of that host). Wire after the route word:
//   R (out) the parameters as an element (command code 142, the routing in them); end of record
//   A (in)  int acknowledgement in a record of its own: 0 accepted, 2 that job manager is not inbound for
//           this cluster, any other value an error there
// It walks the target cluster's inbound job managers in the configured order: four attempts on each
// (the counter incremented and then compared with the limit 3), then the next one; after the last the
// command hears 8394-852. A refusal (2: 8393-258; other values: 8394-851) is answered at once and not
// tried elsewhere. Every answer goes to the command's listener with return kind 1, command -9, result -2.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/SimpleVector.h"
#include "schedd/multicluster/RemoteParmsOutboundTransaction.h"

class RemoteCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    // hosts: the target cluster's inbound job managers, in order (copied).
    RemoteCmdOutboundTransaction(CmdParms* parms, const SimpleVector<string>& hosts);

    void do_command() override;
    int reInit(int attempts) override;

    // Queues this transaction on the multicluster queue of the host being tried: false when it could not.
    bool queueOnCurrent();
    const string& currentHost() const;

private:
    SimpleVector<string> hosts_;
    int index_ = 0;
};
