// RegMgrNotifyCommand: transaction 189 "RegMgrNotifyCmd", a region manager's announcement that it is the
// active region manager of a region. The body: the region (KzRegion, routed as an Element); no answer.
// Taken only from a region manager daemon on a host that the announced region's REGION_MGR_LIST names
// (the filter refuses a host no region names; a region that does not name the sender is logged and
// dropped).
//
// The sender machine becomes its region's live region manager (RESD_REGMGR_UP, regmgr_time_stamp now);
// when the configuration defines the region, its heartbeat interval and retries (30 and 2 for values
// below 1) and its active region manager (the sender) are taken, and every interface with an address and
// a netmask of every current machine of the region goes back to HB_UNKNOWN.
#pragma once

#include "resmgr/RegionManagers.h"

class KzMachine;

class RegMgrNotifyCommand : public RegionManagerInboundTransaction {
public:
    RegMgrNotifyCommand(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};

// Resets the heartbeat state of every interface of the machine (an aggregate's members in its place) that
// has both an address and a netmask to HB_UNKNOWN. The caller holds the machine's write lock.
void reset_interface_heartbeats(KzMachine& machine);
