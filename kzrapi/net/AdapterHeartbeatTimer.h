// AdapterHeartbeatTimer: the execution daemon's timer of the adapter heartbeats that go to its region
// manager, every interval of the heartbeat map (KzAdapterHeartbeat) the region manager sent. It holds one
// reference on the map it is given. Its interval is 0 (stopped) until a map arrives with the region
// manager's heartbeat transaction; a reconfiguration stops it again until the next map.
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

    // One round of heartbeats over the map's pairs. The datagrams belong to the heartbeat exchange with
    // the region manager, which sets this timer going; no round runs before it.
    void IntervalAction() override {}

private:
    std::mutex m_;
    Ref<KzAdapterHeartbeat> map_;
};
