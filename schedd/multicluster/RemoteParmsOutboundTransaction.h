// RemoteParmsOutboundTransaction: the base of the transactions that carry a command of another cluster's
// user (a CmdParms with its routing, CmdParms::remote) one step further: to an inbound job manager of the
// target cluster (RemoteCmdOutboundTransaction, 142) or, there, to the cluster's central manager
// (UserCmdOutboundTransaction, ModifyCmdOutboundTransaction). It holds a reference on the parameters, the
// attempt counter (0 at first) and the attempt limit; every exchange it makes writes the parameters as an
// element, ends the record and reads one int acknowledgement in a record of its own.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/net/TransAction.h"

class RemoteParmsOutboundTransaction : public OutboundTransAction {
public:
    void do_command() override = 0;

    CmdParms* parms() const { return parms_.get(); }

    int retryCount = 0;
    int retryLimit = 3;

protected:
    // Takes a reference on parms, released with the transaction; destination the peer's kind (below 0: the
    // queue's own).
    RemoteParmsOutboundTransaction(int code, CmdParms* parms, int destination);

    // The steps of the exchange: what failed, or SENT with the acknowledgement in ack.
    enum Exchange { SENT, NOT_ROUTED, NO_END_OF_RECORD, NO_ACK };
    Exchange sendParms(int& ack);

    Ref<CmdParms> parms_;
};
