// The master's command table: every code it serves, the name registered for it and its class.
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/HierarchicalMessageIn.h"
#include "master/CkptOrderCommand.h"
#include "master/ConfigService.h"
#include "master/ControlCommand.h"
#include "master/ControlSenders.h"
#include "master/ElectionCommands.h"
#include "master/Master.h"
#include "master/ScheddHostList.h"

void Master::registerCommands() {
    CommandTable& t = commandTable();
    t.initialize();
    t.set(36, "ProtocolReset", CommandDriver<MasterProtocolResetCommand>::run);
    register_tree_commands(t, "HierarchicalMessage", "HierarchicalFailure");
    t.set(68, "CMheartbeat", CommandDriver<CMheartbeatCommandIn>::run);
    t.set(67, "CMnotify", CommandDriver<CMnotifyCommandIn>::run);
    t.set(69, "CMrequest", CommandDriver<CMrequestCommandIn>::run);
    t.set(66, "CMtimeout", CommandDriver<CMtimeoutCommand>::run);
    t.set(70, "CMretiring", CommandDriver<CMretiringCommandIn>::run);
    t.set(194, "RESDheartbeat", CommandDriver<RESDheartbeatCommandIn>::run);
    t.set(193, "RESDnotify", CommandDriver<RESDnotifyCommandIn>::run);
    t.set(195, "RESDrequest", CommandDriver<RESDrequestCommandIn>::run);
    t.set(192, "RESDtimeout", CommandDriver<RESDtimeoutCommand>::run);
    t.set(196, "RESDretiring", CommandDriver<RESDretiringCommandIn>::run);
    t.set(198, "RegMgrHeartbeat", CommandDriver<RegMgrheartbeatCommandIn>::run);
    t.set(189, "RegMgrNotify", CommandDriver<RegMgrnotifyCommandIn>::run);
    t.set(199, "RegMgrRequest", CommandDriver<RegMgrrequestCommandIn>::run);
    t.set(197, "RegMgrTimeout", CommandDriver<RegMgrtimeoutCommand>::run);
    t.set(200, "RegMgrRetiring", CommandDriver<RegMgrretiringCommandIn>::run);
    t.set(71, "Control", CommandDriver<ControlCommand>::run);
    t.set(15, "GetScheddListTx", CommandDriver<GetScheddListInboundTransaction>::run);
    t.set(121, "DisableSavelog", CommandDriver<DisableSavelogCommandIn>::run);
    t.set(94, "CkptOrder", CommandDriver<MasterCkptOrderInboundTransaction>::run);
    t.set(13, "ConfigStats", CommandDriver<KzConfigStatsInboundTx>::run);
    t.set(79, "RawCfgCmd", CommandDriver<InboundRawConfiguratorTransAction>::run);
    t.set(224, "DeregisterHostCmd", CommandDriver<DeregisterHostCommandIn>::run);
}
