// CkptCmdOutboundTransaction (94 "CkptOrder" to a job manager): the checkpoint order of a command of
// another cluster, handed on by the inbound job manager that took the command (ScheddRemoteCmd, 142) to the
// job manager of the step's host in this cluster. Wire after the route word:
//   R (out) the CkptParms as an element (its routing in it, command code 94, the mapped user); end of record
//   A (in)  int acknowledgement in a record of its own (1 received)
// With the order's answer flag at 0 the command hears at once that the order was handed on (return code
// 0, "The remote command has been sent to the Schedd in cluster %s."); at 1 the step's job manager answers
// it later (RemoteCkptUpdate, 146). An attempt that fails is tried again, four attempts in all; then the
// command hears -9 with 8393-839 naming the host the order could not reach.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/net/TransAction.h"

class CkptCmdOutboundTransaction : public OutboundTransAction {
public:
    // Takes a reference on parms, which carry their routing (CmdParms::remote).
    explicit CkptCmdOutboundTransaction(CkptParms* parms);

    void do_command() override;
    int reInit(int attempts) override;

    // -1 after a failed attempt or the give-up, else 0.
    int result() const { return result_; }

    int retryCount = 0;
    int retryLimit = 3;

private:
    Ref<CkptParms> parms_;
    int result_ = 0;
};
