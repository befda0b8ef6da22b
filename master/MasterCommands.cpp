// The master's command table: every code it serves, the name registered for it and its class.
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/HierarchicalMessageIn.h"
#include "master/ConfigService.h"
#include "master/ControlCommand.h"
#include "master/ControlSenders.h"
#include "master/Master.h"
#include "master/ScheddHostList.h"
#include "master/UnbuiltCommand.h"

namespace {

// What the unbuilt entries wait for (UnbuiltCommand logs it).
char kElections[] = "the manager elections and heartbeats";
char kCheckpoint[] = "checkpoint orders";

}  // namespace

void Master::registerCommands() {
    CommandTable& t = commandTable();
    t.initialize();
    const CommandDriverFn unbuilt = CommandDriver<UnbuiltCommand>::run;
    t.set(36, "ProtocolReset", unbuilt, kElections);
    register_tree_commands(t, "HierarchicalMessage", "HierarchicalFailure");
    t.set(68, "CMheartbeat", unbuilt, kElections);
    t.set(67, "CMnotify", unbuilt, kElections);
    t.set(69, "CMrequest", unbuilt, kElections);
    t.set(66, "CMtimeout", unbuilt, kElections);
    t.set(70, "CMretiring", unbuilt, kElections);
    t.set(194, "RESDheartbeat", unbuilt, kElections);
    t.set(193, "RESDnotify", unbuilt, kElections);
    t.set(195, "RESDrequest", unbuilt, kElections);
    t.set(192, "RESDtimeout", unbuilt, kElections);
    t.set(196, "RESDretiring", unbuilt, kElections);
    t.set(198, "RegMgrHeartbeat", unbuilt, kElections);
    t.set(189, "RegMgrNotify", unbuilt, kElections);
    t.set(199, "RegMgrRequest", unbuilt, kElections);
    t.set(197, "RegMgrTimeout", unbuilt, kElections);
    t.set(200, "RegMgrRetiring", unbuilt, kElections);
    t.set(71, "Control", CommandDriver<ControlCommand>::run);
    t.set(15, "GetScheddListTx", CommandDriver<GetScheddListInboundTransaction>::run);
    t.set(121, "DisableSavelog", CommandDriver<DisableSavelogCommandIn>::run);
    t.set(94, "CkptOrder", unbuilt, kCheckpoint);
    t.set(13, "ConfigStats", CommandDriver<KzConfigStatsInboundTx>::run);
    t.set(79, "RawCfgCmd", CommandDriver<InboundRawConfiguratorTransAction>::run);
    t.set(224, "DeregisterHostCmd", CommandDriver<DeregisterHostCommandIn>::run);
}
