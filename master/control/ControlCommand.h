// ControlCommand: transaction 71 "Control", the administrators' control of this node's master (kzrctl sends
// it). The parameters are a CtlParms; the sender must be an administrator by the identity its connection
// proved (root, or a user of KELDA_ADMIN), never by the name the parameters carry.
//
// Reply (one XDR int, before the action): 0 accepted; -1 the sender is not an administrator. Then the
// accepted sub-code: 1 shutdown, 2 recycle (the master program anew), 3 reconfig; the drains, resumes,
// flush, suspend, class and capture requests and the dump of the logs become commands to the node's
// daemons (ControlSenders.h); any other code is only logged as unknown.
//
// The command is handed MasterControl: the master's own shutdown, restart and reconfiguration, and the
// control senders of its node.
#pragma once

#include "kzrapi/net/TransAction.h"

class ControlSenders;

class MasterControl {
public:
    virtual ~MasterControl() = default;
    virtual void shutdownCmd() = 0;
    virtual void restart_master() = 0;
    // The caller holds the configuration lock shared.
    virtual void reconfigCmd() = 0;
    virtual ControlSenders& senders() = 0;
};

class ControlCommand : public InboundTransAction {
public:
    using Component = MasterControl;
    ControlCommand(NetRecordStream* stream, Machine* peer) : InboundTransAction(71, stream, peer) {}
    void do_command() override;
};
