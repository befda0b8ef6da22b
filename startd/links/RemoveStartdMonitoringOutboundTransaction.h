// RemoveStartdMonitoringOutboundTransaction (201): asks the old region manager to stop watching this node's
// adapters, once another region manager has taken over. The body is empty (the record ends at once);
// nothing is answered. The transaction keeps the old region manager's name for the log.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class RemoveStartdMonitoringOutboundTransaction : public OutboundTransAction {
public:
    explicit RemoveStartdMonitoringOutboundTransaction(const string& old_regmgr);

    void do_command() override;
    const string& oldRegionManager() const { return old_; }

private:
    string old_;
};
