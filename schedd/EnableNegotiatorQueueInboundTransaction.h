// EnableNegotiatorQueueInboundTransaction: EnableNegotiatorQueue (118) from the central manager and
// RemoteEnableNegotiatorQueue (182) from another cluster's: ends the hold that SendAllJobs put on the
// transactions to the asking central manager. Always answered with the int 1.
#pragma once

#include "kzrapi/net/TransAction.h"

class ManagerLinks;

class EnableNegotiatorQueueInboundTransaction : public InboundTransAction {
public:
    EnableNegotiatorQueueInboundTransaction(NetRecordStream* stream, Machine* peer);
    // The links to the managers, whose queues it sends on again.
    using Component = ManagerLinks;

    void do_command() override;
};
