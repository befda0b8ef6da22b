// The region manager's command table: every code it serves, the name registered for it and its class. Each
// entry's data is the daemon's components, which the transactions work on.
#include "kzrapi/net/CommandTable.h"
#include "regmgr/AdapterStatusInboundTransaction.h"
#include "regmgr/RESDnotifyInboundTransaction.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RemoveStartdMonitoringInboundTransaction.h"
#include "regmgr/SendAllAdaptersInboundTransaction.h"

void RegMgrDaemon::registerCommands() {
    CommandTable& t = commandTable();
    void* data = &components_;
    t.set(120, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run, data);
    t.set(191, "AdapterStatus", CommandDriver<AdapterStatusInboundTransaction>::run, data);
    t.set(201, "RemoveStartdMonitoring", CommandDriver<RemoveStartdMonitoringInboundTransaction>::run, data);
    t.set(193, "RESDnotify", CommandDriver<RESDnotifyInboundTransaction>::run, data);
}
