/*
 * Works out which interfaces of a node share a subnet with the region manager's machine and sends
 * the result to the node. generateHeartbeatMap walks the node's interfaces and, for each,
 * insertMatchedHeartbeatPairs walks the region manager's own and adds the matches to one shared
 * map. The finished map is first noted on the monitored records by notePairs and then sent. The
 * node's records must therefore be in the adapter status path beforehand, or their pairs are not
 * noted.
 */
#include "regmgr/HeartbeatPairing.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/net/MachineQueues.h"
#include "regmgr/AdapterHeartbeatMap.h"
#include "regmgr/AdapterStatusPath.h"
#include "regmgr/LockOrder.h"
#include "regmgr/RegMgrMachine.h"
#include "regmgr/RegionMachineList.h"
#include "regmgr/RegionSettings.h"

HeartbeatPairing::HeartbeatPairing(AdapterStatusPath& path, RegionMachineList& machines,
                                   RegionSettings& settings)
    : path_(path),
      machines_(machines),
      settings_(settings),
      send_([](RegMgrMachine& node, OutboundTransAction* t) { return node.queues().queueStartd(t); }) {}

bool HeartbeatPairing::usable(const string& address, const string& netmask) {
    return !address.empty() && address != "0.0.0.0" && !netmask.empty() && netmask != "0.0.0.0";
}

int HeartbeatPairing::generateHeartbeatMap(RegMgrMachine& node, KzMachine& own) {
    Ref<KzAdapterHeartbeat> map(new KzAdapterHeartbeat(),
                                "int RegMgrDaemon::generateHeartbeatMap(RegMgrMachine*)");
    int result = 0;
    // Returning true from the callback goes on to the next interface, so an unusable one, or one
    // whose subnet cannot be found, does not stop the others from being paired.
    for_each_interface(node.adapters(), [&](KzAdapter* a, bool) {
        if (!usable(a->interfaceAddress(), a->interfaceNetmask())) {
            return true;
        }
        struct in_addr subnet {};
        if (KzAdapterHeartbeat::getSubnet(a->interfaceAddress(), a->interfaceNetmask(), &subnet) <= 0) {
            result = -1;
            if (dprintf_flag_is_set(D_SCHEDULER)) {
                dprintfx(D_HEARTBEAT, "HB: getSubnet() failed. Unable to determine subnet id for %s.\n",
                         a->interfaceAddress().data());
            }
            return true;
        }
        // A positive answer means that the own interfaces were all examined, not that a pair was
        // found, so the node is added to the region's machines also when nothing matched. The call
        // is made once for each such interface.
        if (insertMatchedHeartbeatPairs(*map, a->interfaceAddress(), subnet, own) > 0) {
            machines_.addRegionMachine(node.name());
        }
        return true;
    });
    int port = settings_.adapterHeartbeatPort();
    dprintfx(D_SCHEDULER, "HB: Setting adapter heartbeat port to %d\n", port);
    map->set_port(port);
    int interval = settings_.adapterHeartbeatInterval();
    dprintfx(D_SCHEDULER, "HB: Setting adapter heartbeat interval to %d\n", interval);
    map->set_interval(interval);
    map->dump(D_STEP);
    // Must come before the sending: the heartbeat reception drops heartbeats from interfaces
    // without a noted pair, so a node that answered the map quickly would have its first ones
    // refused.
    notePairs(node, *map);
    send_(node, new AdapterHeartbeatMap(map.get()));
    return result;
}

int HeartbeatPairing::insertMatchedHeartbeatPairs(KzAdapterHeartbeat& map, const string& node_address,
                                                  const struct in_addr& node_subnet, KzMachine& own) {
    static const char* fn =
        "int RegMgrDaemon::insertMatchedHeartbeatPairs(KzAdapterHeartbeat*, String, in_addr*)";
    dprintfx(D_STEP, "%s for recvMachine %s. Adapter list size=%d\n", fn, own.name().data(),
             own.adapters().count());
    int result = 1;
    for_each_interface(own.adapters(), [&](KzAdapter* a, bool member) {
        if (!usable(a->interfaceAddress(), a->interfaceNetmask())) {
            return true;
        }
        struct in_addr local {};
        if (KzAdapterHeartbeat::getSubnet(a->interfaceAddress(), a->interfaceNetmask(), &local) <= 0) {
            dprintfx(D_ALWAYS, "HB: %s: getSubnet() failed. Unable to evaluate subnet for %s; netmask %s\n",
                     fn, a->interfaceAddress().data(), a->interfaceNetmask().data());
            // Ends the walk, so own interfaces after this one are not tried for this node
            // interface; the caller then skips addRegionMachine for it but goes on with the node's
            // next interface.
            result = -1;
            return false;
        }
        if (KzAdapterHeartbeat::matchSubnet(&node_subnet, &local) > 0) {
            if (dprintf_flag_is_set(D_SCHEDULER)) {
                string n = KzAdapterHeartbeat::dotted(node_subnet);
                string l = KzAdapterHeartbeat::dotted(local);
                if (member) {
                    dprintfx(D_HEARTBEAT, "HB: %s: matchSubnet(%s, %s) success. inserting %s and %s.\n", fn,
                             n.data(), l.data(), node_address.data(), a->interfaceAddress().data());
                } else {
                    dprintfx(D_HEARTBEAT, "HB: matchSubnet(%s, %s) success. inserting %s and %s.\n", n.data(),
                             l.data(), node_address.data(), a->interfaceAddress().data());
                }
            }
            map.insertHeartbeatPair(node_address, a->interfaceAddress());
        }
        return true;
    });
    return result;
}

void HeartbeatPairing::notePairs(RegMgrMachine& node, const KzAdapterHeartbeat& map) {
    static const char* fn = "void HeartbeatPairing::notePairs(RegMgrMachine&, const KzAdapterHeartbeat&)";
    for (const KzAdapterHeartbeat::Pair& p : map.pairs()) {
        // The lookup releases the index lock before the record's lock is taken; the reference
        // keeps the record alive in between, even if it is removed from the index.
        Ref<RegMgrAdapter> record = path_.findAdapterByIpAddress(p.first);
        // An address monitored for another machine keeps that machine's pairs.
        if (record && record->machine() == &node) {
            NamedWriteLock held(record->adapterLock(), fn, regmgr_lock::kAdapter);
            record->addPairedAddress(p.second);
        }
    }
}
