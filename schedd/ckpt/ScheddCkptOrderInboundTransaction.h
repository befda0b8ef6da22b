// ScheddCkptOrderInboundTransaction (94 "CkptOrder"): an order to checkpoint a running step of this job
// manager, from its owner or an administrator (a command or the API of the submitting host), or a
// checkpoint and flush of the execution daemon of one of the step's machines. Wire: one CkptParms Element;
// no answer. A refused order is answered, when the requester waits (origin port 0 or more), by a
// CkptUpdate (93, event 4) with the refusal's text to the "API" port of the requester's host.
//
// Senders, on the connection's proved identity: command type 3 (an execution daemon's own order) is
// honoured only from an execution daemon (root, kind 4) on a machine of the step; every other order is a
// user's and comes from the job's owner or an administrator's command.
//
// An order of a command of another cluster carries that command's routing (CmdParms::remote) and comes
// only from a job manager of this cluster (the inbound job manager that took the command,
// CkptCmdOutboundTransaction), which is answered int 1 at once; any other sender of such an order is
// refused and logged. Its user is the account the inbound job manager mapped (the order's user name and
// uid): the job's owner or an administrator. Its outcome goes back, when its answer flag is 1, as
// RemoteCkptUpdate (146) to that inbound job manager.
#pragma once

#include "kzrapi/net/CkptTransactions.h"

class StepLifecycle;

class ScheddCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
public:
    using Component = StepLifecycle;
    ScheddCkptOrderInboundTransaction(NetRecordStream* stream, Machine* peer)
        : CkptOrderInboundTransaction(stream, peer) {}
    void do_command() override;
};
