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
    ResMgrComponents& c = components_;
    const SenderRule startd = SenderRule::daemon(KIND_STARTD);
    const SenderRule schedd = SenderRule::daemon(KIND_SCHEDD);
    const SenderRule region_manager =
        SenderRule::own("a region manager daemon on a host that a region's REGION_MGR_LIST names");
    const SenderRule administrator =
        SenderRule::own("an administrator (refused with the transaction's answer)");
    t.serve<StartdInfoInboundTransaction>(20, "StartdInfo", c, startd);
    t.serve<StartdShutdownCommand>(27, "StartdShutdown", c, startd);
    t.serve<QueryJobs>(31, "QueryJobs", c, SenderRule::anyPeer());
    t.serve<QueryJobs>(147, "QueryJobScheddCmd", c, SenderRule::anyPeer());
    t.serve<QueryMachines>(32, "QueryMachines", c, SenderRule::anyPeer());
    t.serve<QueryRegions>(207, "QueryRegions", c, SenderRule::anyPeer());
    t.serve<RmRegistrationInboundTransaction>(202, "RegisterScheduler", c, administrator);
    t.serve<GetActiveScheddsInboundTransaction>(14, "GetActiveScheddsCmd", c,
                                                SenderRule::daemon(KIND_MASTER));
    t.serve<ScheddResetCommand>(22, "ScheddReset", c, schedd);
    t.serve<ScheddShutdownCommand>(24, "ScheddShutdown", c, schedd);
    t.serve<ScheddInfoInboundTransaction>(19, "ScheddInfo", c, schedd);
    t.serve<RmdEventInboundTransaction>(203, "RmApiEvent", c, schedd);
    t.serve<QueryRegisteredHostsInboundTransaction>(223, "QueryRegisteredHosts", c, SenderRule::anyPeer());
    t.serve<EventQueueDisabledInboundTransaction>(225, "EventQueueDisabled", c, SenderRule::anyDaemon());
    t.serve<MoveSpoolJobsInboundTransaction>(156, "MoveSpoolJobs", c, schedd);
    t.serve<FenceScheddInboundTransaction>(FenceScheddInboundTransaction::kCode, "FenceSchedd", c,
                                           administrator);
    // The adapter list is taken only for the machine the sender is: the class reads the list to hold it
    // against the sender's machine.
    t.serve<SendAllAdaptersInboundTransaction>(120, "SendAllAdapters", c, startd);
    t.serve<HeartbeatStatusInboundTransaction>(206, "HeartbeatStatus", c, region_manager);
    t.serve<RegMgrInfoInboundTransaction>(208, "RegionMgrInfo", c, region_manager);
    t.serve<RegMgrNotifyCommand>(189, "RegMgrNotifyCmd", c, region_manager);
}
