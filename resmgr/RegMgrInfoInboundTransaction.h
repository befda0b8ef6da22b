// RegMgrInfoInboundTransaction: transaction 208 "RegionMgrInfo", a region manager's sign of life (empty
// body, no answer), taken only from a region manager daemon on a host that some region's REGION_MGR_LIST
// names. It refreshes the sender machine's regmgr_time_stamp while the machine is its region's live
// region manager (RESD_REGMGR_UP, set by the manager's RegMgrNotifyCmd); otherwise it changes nothing and
// logs the bad state, until the manager announces itself again.
#pragma once

#include "resmgr/RegionManagers.h"

class RegMgrInfoInboundTransaction : public RegionManagerInboundTransaction {
public:
    RegMgrInfoInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};
