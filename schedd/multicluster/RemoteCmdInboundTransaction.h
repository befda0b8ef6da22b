// RemoteCmdInboundTransaction (135 "RemoteCmd"): a user's command on a host of this cluster (kzjob -X)
// asks the job manager of its node to relay it to another cluster. Wire after the route word:
//   R (in)  the command's parameters as an element (KzCancelParms, KzHoldParms, KzPrioParms,
//           KzModifyParms, CkptParms or QueryParms, with its routing, RemoteCmdParms: the target cluster,
//           the target host where one is needed and the command's listener port)
//   A (out) int acknowledgement in a record of its own: 0 received, -1 the parameters cannot be read
// Everything after the acknowledgement is answered as return data to the command's listener.
//
// Who may send it: any sender whose connection proved a user. This job manager writes the routing's
// source itself: the issuing cluster (this one), the relaying job manager (this host), the command's host
// (the host its connection proved, so that answers go nowhere else) and the user's name and uid (the
// proved ones), whatever the parameters carried. The command then goes to the first inbound job manager
// of the target cluster (RemoteCmdOutboundTransaction, 142); a cluster the configuration does not know, or
// one without inbound job managers (8393-259), is answered at once with return kind 1, command -9, result
// -2.
#pragma once

#include "kzrapi/net/TransAction.h"

class CmdParms;
class StepLifecycle;

class RemoteCmdInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    RemoteCmdInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(135, stream, peer) {}

    int commandFilter() override;
    void do_command() override;

private:
    bool sendAck(int value);
    // The kinds of parameters that travel to another cluster.
    static bool relayed(const CmdParms* parms);
};
