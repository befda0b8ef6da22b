// KzSwitchAdapter: an adapter of a switch network, whose windows carry the switch tables of parallel
// steps. Besides an adapter's values it keeps the windows whose switch table could not be unloaded, as the
// starters report them (windowFailure), until the adapter is recovered (clearWindowFailures).
#pragma once

#include <mutex>
#include <set>
#include <vector>

#include "kzrapi/model/KzAdapter.h"

template <typename T>
class SimpleVector;

class KzSwitchAdapter : public KzAdapter {
public:
    KzSwitchAdapter() = default;
    explicit KzSwitchAdapter(const string& adapter_name) : KzAdapter(adapter_name) {}

    int sub_type() const override { return KZ_SWITCH_ADAPTER; }
    const char* type_name() const override { return "KzSwitchAdapter"; }
    int isKindOf(int type) const override { return type == KZ_SWITCH_ADAPTER || type == KZ_ADAPTER; }

    // Takes in windows whose switch table could not be unloaded; error is the reason the reporter gave
    // (may be empty). 0.
    virtual int windowFailure(const SimpleVector<int>& windows, const string& error);
    // The failed windows, in ascending order.
    std::vector<int> failedWindows() const;
    void clearWindowFailures();

private:
    mutable std::mutex m_;
    std::set<int> failed_windows_;
    string last_error_;
};
