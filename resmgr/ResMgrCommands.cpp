// The resource manager's command table: every code it serves, the name registered for it and its class.
// Each entry is handed the daemon's components. Codes without an entry go to the framework's default table.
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
    t.set(20, "StartdInfo", CommandDriver<StartdInfoInboundTransaction>::run, c);
    t.set(27, "StartdShutdown", CommandDriver<StartdShutdownCommand>::run, c);
    t.set(31, "QueryJobs", CommandDriver<QueryJobs>::run, c);
    t.set(147, "QueryJobScheddCmd", CommandDriver<QueryJobs>::run, c);
    t.set(32, "QueryMachines", CommandDriver<QueryMachines>::run, c);
    t.set(207, "QueryRegions", CommandDriver<QueryRegions>::run, c);
    t.set(202, "RegisterScheduler", CommandDriver<RmRegistrationInboundTransaction>::run, c);
    t.set(14, "GetActiveScheddsCmd", CommandDriver<GetActiveScheddsInboundTransaction>::run, c);
    t.set(22, "ScheddReset", CommandDriver<ScheddResetCommand>::run, c);
    t.set(24, "ScheddShutdown", CommandDriver<ScheddShutdownCommand>::run, c);
    t.set(19, "ScheddInfo", CommandDriver<ScheddInfoInboundTransaction>::run, c);
    t.set(203, "RmApiEvent", CommandDriver<RmdEventInboundTransaction>::run, c);
    t.set(223, "QueryRegisteredHosts", CommandDriver<QueryRegisteredHostsInboundTransaction>::run, c);
    t.set(225, "EventQueueDisabled", CommandDriver<EventQueueDisabledInboundTransaction>::run, c);
    t.set(156, "MoveSpoolJobs", CommandDriver<MoveSpoolJobsInboundTransaction>::run, c);
    t.set(FenceScheddInboundTransaction::kCode, "FenceSchedd",
          CommandDriver<FenceScheddInboundTransaction>::run, c);
    t.set(120, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run, c);
    t.set(206, "HeartbeatStatus", CommandDriver<HeartbeatStatusInboundTransaction>::run, c);
    t.set(208, "RegionMgrInfo", CommandDriver<RegMgrInfoInboundTransaction>::run, c);
    t.set(189, "RegMgrNotifyCmd", CommandDriver<RegMgrNotifyCommand>::run, c);
}
