// KzSwitchAdapter: an adapter of a switch network, whose windows carry the switch tables of parallel
// steps. Besides an adapter's values it keeps the windows whose switch table could not be unloaded, as the
// starters report them (windowFailure), until the adapter is recovered (clearWindowFailures).
//
// Its recorded state is what its last refresh (record_status) found: one value per window (1 usable, 0
// its table could not be unloaded), the network id, the logical id and the number of windows, and the
// list of available windows (read under the adapter's "Adapter Window List" lock). The adapters are
// simulated: a refresh takes the configured windows and ids (configure) and the window failures.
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

    // The configured windows (0 and up) and ids of the adapter.
    void configure(int windows, long long network_id, long long logical_id);
    // Refreshes the recorded state: 0, or non-zero with the reason in error (the state is then kept).
    virtual int record_status(string& error);
    // The recorded state (see above).
    int resourceCount() const;
    int resourceValue(int index) const;
    long long networkId() const;
    long long logicalId() const;
    long long windowCount() const;
    std::vector<int> availableWindows() const;

private:
    mutable std::mutex m_;
    int configured_windows_ = 0;
    long long configured_network_id_ = 0;
    long long configured_logical_id_ = 0;
    std::vector<int> window_values_;
    long long network_id_ = 0;
    long long logical_id_ = 0;
    long long window_count_ = 0;
    mutable Semaphore window_list_lock_{1, 0, 0};
    std::vector<int> available_windows_;
    std::set<int> failed_windows_;
    string last_error_;
};
