/*
 * Handles transaction 201 by ending the monitoring of the machine that parts yields: its adapters
 * leave the status path, then its name leaves the region list.
 */
#include "regmgr/RemoveStartdMonitoringInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "regmgr/RegMgrComponents.h"

RemoveStartdMonitoringInboundTransaction::RemoveStartdMonitoringInboundTransaction(NetRecordStream* stream,
                                                                                   Machine* peer)
    : NodeInboundTransaction(201, stream, peer) {}

void RemoveStartdMonitoringInboundTransaction::do_command() {
    static const char* fn = "virtual void RemoveStartdMonitoringInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ RemoveStartdMonitoringInboundTransaction\n");
    RegMgrComponents* c = nullptr;
    RegMgrMachine* machine = nullptr;
    // When parts fails, nothing is changed.
    if (!parts(c, machine)) {
        return;
    }
    {
        MachineLock held(*machine, fn);
        c->path.removeAllAdaptersOfMachine(machine);
    }
    // The machine lock is already released here, because the list's lock is taken alone.
    c->machines.removeRegionMachine(machine->name());
}
