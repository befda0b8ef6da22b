/*
 * Takes in a machine's report by decoding it straight into the region manager's own machine
 * object, then puts the heartbeat states back to the manager's values. The machine lock is held
 * throughout, and each adapter record's lock is taken inside it.
 */
#include "regmgr/AdapterStatusInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "regmgr/LockOrder.h"
#include "regmgr/RegMgrComponents.h"

AdapterStatusInboundTransaction::AdapterStatusInboundTransaction(NetRecordStream* stream, Machine* peer)
    : NodeInboundTransaction(191, stream, peer) {}

void AdapterStatusInboundTransaction::do_command() {
    static const char* fn = "virtual void AdapterStatusInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ AdapterStatusInboundTransaction\n");
    RegMgrComponents* c = nullptr;
    RegMgrMachine* machine = nullptr;
    if (!parts(c, machine)) {
        return;
    }
    MachineLock held(*machine, fn);
    // Saved before decoding, which writes into this same object; it is restored even when decoding
    // fails partway.
    HeartbeatStatus_t machine_state = machine->machineHeartbeatStatusValue();
    stream_->decode();
    Element* target = machine;
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS,
                 "AdapterStatusInboundTransaction::do_command: Error receiving machine context from "
                 "Startd at %s\n",
                 machine->name().data());
    }
    machine->setMachineHeartbeatStatusValue(machine_state);
    for_each_interface(machine->adapters(), [&](KzAdapter* a, bool) {
        c->path.withRecord(a->interfaceAddress(), fn, [&](RegMgrAdapter& r) {
            // Records are looked up by interface address, so one may belong to another machine;
            // its state must not be copied here.
            if (r.machine() != machine) {
                return;
            }
            NamedReadLock record_lock(r.adapterLock(), fn, regmgr_lock::kAdapter);
            a->setAdapterHeartbeatStatusValue(r.adapterHeartbeatStatusValue());
        });
        return true;
    });
}
