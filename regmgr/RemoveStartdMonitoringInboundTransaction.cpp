#include "regmgr/RemoveStartdMonitoringInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/Thread.h"
#include "regmgr/RegMgrComponents.h"
#include "regmgr/SenderRules.h"

RemoveStartdMonitoringInboundTransaction::RemoveStartdMonitoringInboundTransaction(NetRecordStream* stream,
                                                                                   Machine* peer)
    : InboundTransAction(201, stream, peer) {}

int RemoveStartdMonitoringInboundTransaction::commandFilter() {
    return execution_daemon_only(stream_);
}

void RemoveStartdMonitoringInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void RemoveStartdMonitoringInboundTransaction::do_command() {
    static const char* fn = "virtual void RemoveStartdMonitoringInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ RemoveStartdMonitoringInboundTransaction\n");
    auto* c = static_cast<RegMgrComponents*>(data());
    auto* machine = dynamic_cast<RegMgrMachine*>(peer_);
    if (c == nullptr || machine == nullptr) {
        status = 0;
        return;
    }
    {
        MachineLock held(*machine, fn);
        c->path.removeAllAdaptersOfMachine(machine);
    }
    c->machines.removeRegionMachine(machine->name());
}
