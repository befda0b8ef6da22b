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
    if (map != nullptr) {
        map->get_ref(kLabel);
    }
    KzAdapterHeartbeat* old;
    {
        std::lock_guard<std::mutex> lk(m_);
        old = map_;
        map_ = map;
    }
    if (old != nullptr) {
        old->rel_ref(kLabel);
    }
}

KzAdapterHeartbeat* AdapterHeartbeatTimer::heartbeatMap() {
    std::lock_guard<std::mutex> lk(m_);
    if (map_ != nullptr) {
        map_->get_ref("KzAdapterHeartbeat* AdapterHeartbeatTimer::heartbeatMap()");
    }
    return map_;
}
