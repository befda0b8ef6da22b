// RegionUpdateTimer: the region manager's periodic keep-alive to the resource manager, once per machine
// update interval on the timer thread: the orphan check, then updateRegionInfo (208).
#pragma once

#include <functional>

#include "kzrapi/thread/IntervalTimer.h"

class RegionUpdateTimer : public IntervalTimer {
public:
    explicit RegionUpdateTimer(std::function<void()> action)
        : IntervalTimer(0, "RegionUpdateTimer"), action_(std::move(action)) {}
    ~RegionUpdateTimer() override { stop(); }

    void IntervalAction() override { action_(); }

private:
    std::function<void()> action_;
};
