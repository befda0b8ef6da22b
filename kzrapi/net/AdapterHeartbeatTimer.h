// AdapterHeartbeatTimer: the execution daemon's timer of the adapter heartbeats that go to its region
// manager, every interval of the heartbeat map (KzAdapterHeartbeat) the region manager sent. It holds one
// reference on the map it is given. Its interval is 0 (stopped) until a map arrives with the region
// manager's heartbeat transaction; a reconfiguration stops it again until the next map.
//
// A round sends one UDP datagram over each pair of the map: from the pair's node address (the socket is
// bound to it, so that the region manager sees which interface is alive) to the pair's region manager
// address at the map's port. Its text is "KZ_HB\n" and this host's name. A pair whose node address is not
// an address of this host, or whose datagram cannot be sent, is logged and the round goes on.
#pragma once

#include <mutex>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "kzrapi/thread/IntervalTimer.h"

class AdapterHeartbeatTimer : public IntervalTimer {
public:
    AdapterHeartbeatTimer();
    ~AdapterHeartbeatTimer() override;

    // Takes a reference on map (null: none) and releases the one held before.
    void heartbeatMap(KzAdapterHeartbeat* map);
    // The map held, with a reference for the caller; null when none.
    KzAdapterHeartbeat* heartbeatMap();

    // One round of heartbeats over the map's pairs: the number of datagrams sent.
    int beat();
    void IntervalAction() override { beat(); }

    // The text of a heartbeat datagram.
    static constexpr const char kHeartbeatText[] = "KZ_HB\n";

private:
    std::mutex m_;
    Ref<KzAdapterHeartbeat> map_;
};
