// The region manager's command table: every code it serves, the name registered for it, its class and its
// sender rule (on the identity the connection proved). Each entry's data is the daemon's components, which
// the transactions work on.
//
// - An execution daemon's reports about its own machine (120, 191, 201): a daemon of the execution kind.
//   The record goes into the machine the credential names, so a node can only describe itself.
// - The master's notice of a new resource manager (193): the master of this host.
#include "kzrapi/net/CommandTable.h"
#include "regmgr/AdapterStatusInboundTransaction.h"
#include "regmgr/RESDnotifyInboundTransaction.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RemoveStartdMonitoringInboundTransaction.h"
#include "regmgr/SendAllAdaptersInboundTransaction.h"

void RegMgrDaemon::registerCommands() {
    CommandTable& t = commandTable();
    RegMgrComponents& data = components_;
    const SenderRule node = SenderRule::daemon(KIND_STARTD);
    t.serve<SendAllAdaptersInboundTransaction>(120, "SendAllAdapters", data, node);
    t.serve<AdapterStatusInboundTransaction>(191, "AdapterStatus", data, node);
    t.serve<RemoveStartdMonitoringInboundTransaction>(201, "RemoveStartdMonitoring", data, node);
    t.serve<RESDnotifyInboundTransaction>(193, "RESDnotify", data, SenderRule::localDaemon(KIND_MASTER));
}
