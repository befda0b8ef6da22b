// The master's command table: every code it serves, the name registered for it, its class, the component
// the class is handed (its Component type, checked here) and its sender rule (kzrapi/net/SenderRule.h; on
// the identity the connection's or the datagram's credential proved, never a name the request carries):
//   - the protocol version of a machine (36): a daemon of the cluster;
//   - the saving of full logs switched off (121): an administrator's command;
//   - the configuration service (13, 79, 224): root of a cluster host or an administrator;
//   - the elections, the control command and the checkpoint order: the class's own (each answers or logs
//     its refusal as its election or command says);
//   - the list of job managers (15): any peer.
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/HierarchicalMessageIn.h"
#include "master/ckpt/CkptOrderCommand.h"
#include "master/config/ConfigService.h"
#include "master/control/ControlCommand.h"
#include "master/control/ControlSenders.h"
#include "master/elections/ElectionCommands.h"
#include "master/Master.h"
#include "master/schedds/ScheddHostList.h"

void Master::registerCommands() {
    CommandTable& t = commandTable();
    MasterControl& control = *this;
    const SenderRule configuration = SenderRule::clusterRootOrAdministrator();
    // The elections take their candidates' and managers' messages as each election says, and log a refusal.
    const SenderRule election = SenderRule::own("the election's own senders");
    t.initialize();
    t.serve<MasterProtocolResetCommand>(36, "ProtocolReset", senders_, SenderRule::clusterDaemon());
    register_tree_commands(t, "HierarchicalMessage", "HierarchicalFailure");
    t.serve<CMheartbeatCommandIn>(68, "CMheartbeat", elections_, election);
    t.serve<CMnotifyCommandIn>(67, "CMnotify", elections_, election);
    t.serve<CMrequestCommandIn>(69, "CMrequest", elections_, election);
    t.serve<CMtimeoutCommand>(66, "CMtimeout", elections_, election);
    t.serve<CMretiringCommandIn>(70, "CMretiring", elections_, election);
    t.serve<RESDheartbeatCommandIn>(194, "RESDheartbeat", elections_, election);
    t.serve<RESDnotifyCommandIn>(193, "RESDnotify", elections_, election);
    t.serve<RESDrequestCommandIn>(195, "RESDrequest", elections_, election);
    t.serve<RESDtimeoutCommand>(192, "RESDtimeout", elections_, election);
    t.serve<RESDretiringCommandIn>(196, "RESDretiring", elections_, election);
    t.serve<RegMgrheartbeatCommandIn>(198, "RegMgrHeartbeat", elections_, election);
    t.serve<RegMgrnotifyCommandIn>(189, "RegMgrNotify", elections_, election);
    t.serve<RegMgrrequestCommandIn>(199, "RegMgrRequest", elections_, election);
    t.serve<RegMgrtimeoutCommand>(197, "RegMgrTimeout", elections_, election);
    t.serve<RegMgrretiringCommandIn>(200, "RegMgrRetiring", elections_, election);
    t.serve<ControlCommand>(71, "Control", control,
                            SenderRule::own("an administrator (refused with the command's answer)"));
    t.serve<GetScheddListInboundTransaction>(15, "GetScheddListTx", schedd_host_list_, SenderRule::anyPeer());
    t.serve<DisableSavelogCommandIn>(121, "DisableSavelog", senders_, SenderRule::administratorCommand());
    t.serve<MasterCkptOrderInboundTransaction>(
        94, "CkptOrder", user_processes_,
        SenderRule::own("an execution daemon (the order is read first, then dropped naming its step)"));
    t.serve<KzConfigStatsInboundTx>(13, "ConfigStats", config_service_, configuration);
    t.serve<InboundRawConfiguratorTransAction>(79, "RawCfgCmd", config_service_, configuration);
    t.serve<DeregisterHostCommandIn>(224, "DeregisterHostCmd", config_service_, configuration);
}
