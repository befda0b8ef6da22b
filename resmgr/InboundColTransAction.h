// InboundColTransAction: the base of the resource manager's collector transactions, the reports and notices
// that the node daemons send about their machine (StartdInfo 20, ScheddInfo 19, ScheddShutdown 24,
// StartdShutdown 27, QueryRegisteredHosts 223; their senders: ResMgrCommands.cpp). Before its work it marks
// the sender's machine as having reported (RESD_REPORTED).
#pragma once

#include "kzrapi/net/TransAction.h"

class ResMgrMachine;

struct ResMgrComponents;
class InboundColTransAction : public InboundTransAction {
public:
    using Component = ResMgrComponents;
    InboundColTransAction(int code, NetRecordStream* stream, Machine* peer);

    void log_trans_start() override;

protected:
    // The sender's machine record (null when the frame gave none).
    ResMgrMachine* peerMachine() const;
};
