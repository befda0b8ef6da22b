// HeartbeatStatusInboundTransaction: transaction 206 "HeartbeatStatus", a region manager's report of the
// machines whose adapters changed heartbeat state. The body: one counted byte string holding an int count,
// then per machine its name (string) and its machine as the region manager sees it (an Element); answered
// with int 1 and the end of record, then applied on the sender machine's local queue
// (HeartbeatStatusLocalTransaction).
//
// Taken only from a region manager daemon on a host that some region's REGION_MGR_LIST names, and only for
// the machines of a region whose list names it. Each entry is decoded into a scratch machine and only the
// heartbeat states of its interfaces (an aggregate's members in its place) are taken into the machine's
// record, matched by adapter name: the region manager's view never replaces the execution daemon's
// adapter list. An entry naming a machine the table lacks, or one of another region, is logged and
// skipped, and the next one read. A machine whose execution daemon is "Down" goes through machine_down;
// every other machine named raises a KZR_MACHINE_UPDATE_ADAPTER_EVENT.
#pragma once

#include "kzrapi/stream/datum.h"
#include "resmgr/RegionManagers.h"
#include "resmgr/ReportLocalTransaction.h"

class HeartbeatStatusInboundTransaction : public RegionManagerInboundTransaction {
public:
    HeartbeatStatusInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};

class HeartbeatStatusLocalTransaction : public ReportLocalTransaction {
public:
    HeartbeatStatusLocalTransaction(ResMgrMachine* machine, datum buffer, const ResMgrComponents& components)
        : ReportLocalTransaction(206, machine, buffer, components) {}
    void set_thread_control() override;

protected:
    int apply(KzStream& stream) override;
};

// Takes the heartbeat states of from's interfaces into the interfaces of into of the same adapter names
// (members by their aggregate's name and theirs). The number of interfaces whose state changed.
int take_heartbeat_states(KzMachine& into, KzMachine& from);
