// MoveJobInboundTransaction (143 "MoveJobCmd"): the central manager moves an idle job of this job manager
// to another cluster for an administrator's kzmovejob. Every step of the job must be idle and not being
// moved already; each gets the move mark (Step::MOVING), its flags word saved in its step variables first
// (the target cluster gives the steps their old flags back), and is rewritten in the job queue file. The
// job's cluster information then names the target, with the move flag set, and the job goes to an inbound
// job manager of the target through the transfer of a job submitted for another cluster (this job manager
// being an outbound one for the target). What becomes of the move reaches the requesting command as return
// data (command 143); the local copy stays, held, until the target's answer: 144 with 0 cancels it, any
// other outcome releases it (hold kind 3 at the central manager) so that it runs here again.
//
// Wire: the job id (string), the target cluster (string), the routing of the requesting command (a
// RemoteCmdParms element). Answer to the central manager: int -1 in a record of its own, at once (the
// move's result goes to the requesting command). Only the central manager may send it.
#pragma once

#include "kzrapi/net/TransAction.h"

class KwDaemon;

class MoveJobInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    MoveJobInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(143, stream, peer) {}

    void do_command() override;
};
