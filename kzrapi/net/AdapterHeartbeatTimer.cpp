#include "kzrapi/net/AdapterHeartbeatTimer.h"

#include "kzrapi/model/KzAdapterHeartbeat.h"

namespace {
constexpr const char* kLabel = "AdapterHeartbeatTimer";
}  // namespace

AdapterHeartbeatTimer::AdapterHeartbeatTimer() : IntervalTimer(0, "AdapterHeartbeatTimer") {}

AdapterHeartbeatTimer::~AdapterHeartbeatTimer() {
    stop();
    heartbeatMap(nullptr);
}

void AdapterHeartbeatTimer::heartbeatMap(KzAdapterHeartbeat* map) {
    Ref<KzAdapterHeartbeat> next(map, kLabel);
    std::lock_guard<std::mutex> lk(m_);
    std::swap(map_, next);
}

KzAdapterHeartbeat* AdapterHeartbeatTimer::heartbeatMap() {
    std::lock_guard<std::mutex> lk(m_);
    if (map_) {
        map_->get_ref("KzAdapterHeartbeat* AdapterHeartbeatTimer::heartbeatMap()");
    }
    return map_.get();
}
