// The master's command table: every code it serves, the name registered for it, its class, the component
// the class is handed (its Component type, checked here) and its sender rule (kzrapi/net/SenderRule.h; on
// the identity the connection's or the datagram's credential proved, never a name the request carries):
//   - the protocol version of a machine (36): a daemon of the cluster;
//   - the saving of full logs switched off (121): an administrator's command;
//   - the configuration service (13, 79, 224): root of a cluster host or an administrator;
//   - the elections and the control command: the class's own (each answers or logs its refusal as its
//     election or command says).
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/HierarchicalMessageIn.h"
#include "master/ckpt/CkptOrderCommand.h"
#include "master/config/ConfigService.h"
#include "master/control/ControlCommand.h"
#include "master/control/ControlSenders.h"
#include "master/elections/ElectionCommands.h"
#include "master/Master.h"
#include "master/schedds/ScheddHostList.h"

namespace {

// An entry whose class is handed the component it serves.
template <class T>
void serve(CommandTable& t, int code, const char* name, typename T::Component& component,
           SenderRule rule = SenderRule::own("checked by the transaction")) {
    t.set(code, name, CommandDriver<T>::run, &component, rule);
}

}  // namespace

void Master::registerCommands() {
    CommandTable& t = commandTable();
    MasterControl& control = *this;
    const SenderRule configuration = SenderRule::clusterRootOrAdministrator();
    t.initialize();
    serve<MasterProtocolResetCommand>(t, 36, "ProtocolReset", senders_, SenderRule::clusterDaemon());
    register_tree_commands(t, "HierarchicalMessage", "HierarchicalFailure");
    serve<CMheartbeatCommandIn>(t, 68, "CMheartbeat", elections_);
    serve<CMnotifyCommandIn>(t, 67, "CMnotify", elections_);
    serve<CMrequestCommandIn>(t, 69, "CMrequest", elections_);
    serve<CMtimeoutCommand>(t, 66, "CMtimeout", elections_);
    serve<CMretiringCommandIn>(t, 70, "CMretiring", elections_);
    serve<RESDheartbeatCommandIn>(t, 194, "RESDheartbeat", elections_);
    serve<RESDnotifyCommandIn>(t, 193, "RESDnotify", elections_);
    serve<RESDrequestCommandIn>(t, 195, "RESDrequest", elections_);
    serve<RESDtimeoutCommand>(t, 192, "RESDtimeout", elections_);
    serve<RESDretiringCommandIn>(t, 196, "RESDretiring", elections_);
    serve<RegMgrheartbeatCommandIn>(t, 198, "RegMgrHeartbeat", elections_);
    serve<RegMgrnotifyCommandIn>(t, 189, "RegMgrNotify", elections_);
    serve<RegMgrrequestCommandIn>(t, 199, "RegMgrRequest", elections_);
    serve<RegMgrtimeoutCommand>(t, 197, "RegMgrTimeout", elections_);
    serve<RegMgrretiringCommandIn>(t, 200, "RegMgrRetiring", elections_);
    serve<ControlCommand>(t, 71, "Control", control);
    serve<GetScheddListInboundTransaction>(t, 15, "GetScheddListTx", schedd_host_list_);
    serve<DisableSavelogCommandIn>(t, 121, "DisableSavelog", senders_, SenderRule::administratorCommand());
    serve<MasterCkptOrderInboundTransaction>(t, 94, "CkptOrder", user_processes_);
    serve<KzConfigStatsInboundTx>(t, 13, "ConfigStats", config_service_, configuration);
    serve<InboundRawConfiguratorTransAction>(t, 79, "RawCfgCmd", config_service_, configuration);
    serve<DeregisterHostCommandIn>(t, 224, "DeregisterHostCmd", config_service_, configuration);
}
