// UserCmdOutboundTransaction (38 priority, 39 cancel, 40 hold or release, to this cluster's central
// manager): the inbound job manager carries out a command of another cluster's user, mapped to this
// cluster's account, through its central manager, which decides on the user the parameters name. Wire:
//   R (out) the parameters as an element (KzPrioParms, KzCancelParms or KzHoldParms, the command code set
//           to the transaction code, the routing in them); end of record
//   A (in)  int acknowledgement in a record of its own (its value does not change the answer: the central
//           manager logs and carries out what it allows)
// Once acknowledged the command hears "The remote command has been sent to the central manager in
// cluster %s." (result 1); after four failed attempts 8394-849 (result -9).
#pragma once

#include "schedd/multicluster/RemoteParmsOutboundTransaction.h"

class UserCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    UserCmdOutboundTransaction(int code, CmdParms* parms);

    void do_command() override;
    int reInit(int attempts) override;
};
