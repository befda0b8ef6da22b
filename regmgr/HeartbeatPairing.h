// HeartbeatPairing: which interface of an execution node sends its heartbeats to which interface of the
// region manager's own machine, and the heartbeat map (transaction 190) that tells the node.
//
// Every usable interface of the node (address and netmask neither empty nor "0.0.0.0"; an aggregate
// adapter stands for its members) is paired with every usable interface of the region manager's machine on
// the same subnet. The pairs, the heartbeat port and the interval go to the node's execution daemon in an
// AdapterHeartbeatMap, also when there is no pair. Each pair is also noted on the node's record of that
// interface in the adapter status path, so that the heartbeat reception takes a heartbeat only from an
// interface it paired, arriving at the address it was paired with.
#pragma once

#include <netinet/in.h>

#include <functional>

#include "kzrapi/base/kzstring.h"

class AdapterStatusPath;
class KzAdapterHeartbeat;
class KzMachine;
class OutboundTransAction;
class RegionMachineList;
class RegionSettings;
class RegMgrMachine;

class HeartbeatPairing {
public:
    // Hands the map's transaction to the node's execution daemon (the queue takes it): 1, or 0.
    using Send = std::function<int(RegMgrMachine& node, OutboundTransAction* transaction)>;

    HeartbeatPairing(AdapterStatusPath& path, RegionMachineList& machines, RegionSettings& settings);

    // By default the transaction goes on the node's execution daemon queue.
    void setSender(Send send) { send_ = std::move(send); }

    // Pairs the node's interfaces with own's, notes the pairs on the node's records and sends the map: 0, or
    // -1 when the subnet of a usable interface of the node could not be determined (the map is sent all the
    // same).
    int generateHeartbeatMap(RegMgrMachine& node, KzMachine& own);
    // Pairs one node interface with own's interfaces on its subnet: 1 when every own interface was
    // examined, -1 when one's subnet could not be evaluated (the pairs found before it stay).
    int insertMatchedHeartbeatPairs(KzAdapterHeartbeat& map, const string& node_address,
                                    const struct in_addr& node_subnet, KzMachine& own);

    // True for an interface whose address and netmask are both neither empty nor "0.0.0.0".
    static bool usable(const string& address, const string& netmask);

private:
    void notePairs(RegMgrMachine& node, const KzAdapterHeartbeat& map);

    AdapterStatusPath& path_;
    RegionMachineList& machines_;
    RegionSettings& settings_;
    Send send_;
};
