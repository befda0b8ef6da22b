// The resource manager's command table: every code it serves, the name registered for it, its class and its
// sender rule (kzrapi/net/SenderRule.h; on the identity the connection proved). Each entry is handed the
// daemon's components. Codes without an entry go to the framework's default table.
//
// Rules that are a class's own (own(...)) are checked by its commandFilter or, where the answer to a refused
// sender is part of the transaction, by its work.
#include "kzrapi/net/CommandTable.h"
#include "resmgr/EventQueueDisabledInboundTransaction.h"
#include "resmgr/FenceScheddInboundTransaction.h"
#include "resmgr/GetActiveScheddsInboundTransaction.h"
#include "resmgr/HeartbeatStatusInboundTransaction.h"
#include "resmgr/MoveSpoolJobsInboundTransaction.h"
#include "resmgr/QueryJobs.h"
#include "resmgr/QueryMachines.h"
#include "resmgr/QueryRegions.h"
#include "resmgr/QueryRegisteredHostsInboundTransaction.h"
#include "resmgr/RegMgrInfoInboundTransaction.h"
#include "resmgr/RegMgrNotifyCommand.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/RmRegistrationInboundTransaction.h"
#include "resmgr/RmdEventInboundTransaction.h"
#include "resmgr/ScheddInfoInboundTransaction.h"
#include "resmgr/ScheddResetCommand.h"
#include "resmgr/ScheddShutdownCommand.h"
#include "resmgr/SendAllAdaptersInboundTransaction.h"
#include "resmgr/StartdInfoInboundTransaction.h"
#include "resmgr/StartdShutdownCommand.h"

void ResMgrDaemon::registerCommands() {
    CommandTable& t = commandTable();
    void* c = &components_;
    const SenderRule startd = SenderRule::daemon(KIND_STARTD);
    const SenderRule schedd = SenderRule::daemon(KIND_SCHEDD);
    const SenderRule region_manager =
        SenderRule::own("a region manager daemon on a host that a region's REGION_MGR_LIST names");
    const SenderRule administrator =
        SenderRule::own("an administrator (refused with the transaction's answer)");
    t.set(20, "StartdInfo", CommandDriver<StartdInfoInboundTransaction>::run, c, startd);
    t.set(27, "StartdShutdown", CommandDriver<StartdShutdownCommand>::run, c, startd);
    t.set(31, "QueryJobs", CommandDriver<QueryJobs>::run, c, SenderRule::anyPeer());
    t.set(147, "QueryJobScheddCmd", CommandDriver<QueryJobs>::run, c, SenderRule::anyPeer());
    t.set(32, "QueryMachines", CommandDriver<QueryMachines>::run, c, SenderRule::anyPeer());
    t.set(207, "QueryRegions", CommandDriver<QueryRegions>::run, c, SenderRule::anyPeer());
    t.set(202, "RegisterScheduler", CommandDriver<RmRegistrationInboundTransaction>::run, c, administrator);
    t.set(14, "GetActiveScheddsCmd", CommandDriver<GetActiveScheddsInboundTransaction>::run, c,
          SenderRule::daemon(KIND_MASTER));
    t.set(22, "ScheddReset", CommandDriver<ScheddResetCommand>::run, c, schedd);
    t.set(24, "ScheddShutdown", CommandDriver<ScheddShutdownCommand>::run, c, schedd);
    t.set(19, "ScheddInfo", CommandDriver<ScheddInfoInboundTransaction>::run, c, schedd);
    t.set(203, "RmApiEvent", CommandDriver<RmdEventInboundTransaction>::run, c, schedd);
    t.set(223, "QueryRegisteredHosts", CommandDriver<QueryRegisteredHostsInboundTransaction>::run, c,
          SenderRule::anyPeer());
    t.set(225, "EventQueueDisabled", CommandDriver<EventQueueDisabledInboundTransaction>::run, c,
          SenderRule::anyDaemon());
    t.set(156, "MoveSpoolJobs", CommandDriver<MoveSpoolJobsInboundTransaction>::run, c, schedd);
    t.set(FenceScheddInboundTransaction::kCode, "FenceSchedd",
          CommandDriver<FenceScheddInboundTransaction>::run, c, administrator);
    // The adapter list is taken only for the machine the sender is: the class reads the list to hold it
    // against the sender's machine.
    t.set(120, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run, c, startd);
    t.set(206, "HeartbeatStatus", CommandDriver<HeartbeatStatusInboundTransaction>::run, c, region_manager);
    t.set(208, "RegionMgrInfo", CommandDriver<RegMgrInfoInboundTransaction>::run, c, region_manager);
    t.set(189, "RegMgrNotifyCmd", CommandDriver<RegMgrNotifyCommand>::run, c, region_manager);
}
