/*
 * Turns the received bytes into the node's machine record and rebuilds its monitoring from that
 * record. do_command decodes under the machine locks, drops the old path records, indexes the
 * usable interfaces, then has the heartbeat map generated and the name listed. The order matters:
 * the path and the map must both be made from the newly decoded adapters. The dumps come last,
 * once the machine locks are released.
 */
#include "regmgr/SendAllAdaptersLocalTransaction.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "regmgr/RegMgrComponents.h"

namespace {

constexpr const char* kFn = "virtual void SendAllAdaptersLocalTransaction::do_command()";

}  // namespace

SendAllAdaptersLocalTransaction::SendAllAdaptersLocalTransaction(RegMgrComponents& components,
                                                                 RegMgrMachine* machine, datum buffer)
    : OutboundTransAction(120, SOCKET_STREAM),
      components_(components),
      machine_(machine, "SendAllAdaptersLocalTransaction"),
      buffer_(buffer) {}

SendAllAdaptersLocalTransaction::~SendAllAdaptersLocalTransaction() {
    // After a good decode the pointer is already null and free does nothing; after a failed one
    // the bytes are released here.
    std::free(buffer_.dptr);
}

void SendAllAdaptersLocalTransaction::set_thread_control() {
    Thread::loseControl();
}

void SendAllAdaptersLocalTransaction::do_command() {
    RegMgrMachine& machine = *machine_;
    const string& name = machine.name();
    dprintfx(D_TRANSACTION, "@@@ SendAllAdaptersLocalTransaction from %s\n", name.data());
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.dptr);
    // The stream reads from a vector copy of the bytes; a null pointer gives an empty range
    // whatever dsize says.
    MemoryStream in(std::vector<unsigned char>(bytes, bytes + (buffer_.dptr != nullptr ? buffer_.dsize : 0)));
    RegMgrComponents& c = components_;
    Ref<RegMgrMachine> own = c.ownMachine(kFn);
    {
        MachineLock node_lock(machine, kFn);
        std::optional<MachineLock> own_lock;
        // The sender may be the region manager's own machine, which node_lock already covers, so a
        // second lock is taken only for a different record.
        if (own && own.get() != &machine) {
            own_lock.emplace(*own, kFn);
        }
        Element* target = &machine;
        status = Element::route_decode(in, target);
        if (!status) {
            dprintfx(D_ALWAYS, "%s: Error receiving machine context from Startd at %s\n", kFn, name.data());
            return;
        }
        std::free(buffer_.dptr);
        buffer_ = datum{nullptr, 0};

        // Old records go first, so an interface missing from the new list does not stay monitored.
        c.path.removeAllAdaptersOfMachine(&machine);
        const long long now = kz_now_us();
        const bool traced = dprintf_flag_is_set(D_SCHEDULER);
        for_each_interface(machine.adapters(), [&](KzAdapter* a, bool) {
            if (traced) {
                dprintfx(
                    D_STEP,
                    "HB: Received adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t config "
                    "state(%s)\n",
                    name.data(), a->interfaceName().data(), a->interfaceAddress().data(),
                    a->interfaceNetmask().data(), KzAdapter::adapter_status_name(a->configState()));
            }
            if (!HeartbeatPairing::usable(a->interfaceAddress(), a->interfaceNetmask())) {
                if (traced) {
                    dprintfx(D_STEP, "HB: Ignoring this adapter due to invalid IPv4 address or netmask\n");
                }
                // True carries the walk on to the next interface.
                return true;
            }
            // The path takes its own reference when it indexes the record; one it refuses goes with this.
            Ref<RegMgrAdapter> record(new RegMgrAdapter(*a, &machine, now), kFn);
            c.path.addAdapterToStatusPath(*record);
            return true;
        });
        dprintfx(D_STEP, "HB: (%s) Set initial machine heartbeat status to UNKNOWN\n", name.data());
        machine.setMachineHeartbeatStatusValue(HB_UNKNOWN);
        // Used in place of the region manager's own record when ownMachine gave none.
        KzMachine none;
        c.pairing.generateHeartbeatMap(machine, own ? static_cast<KzMachine&>(*own) : none);
        c.machines.addRegionMachine(name);
    }
    if (dprintf_flag_is_set(D_SCHEDULER)) {
        c.path.dumpAdapterStatusPath();
        c.subnets.dumpSubnets();
        c.machines.dumpRegionMachineNames();
    }
}
