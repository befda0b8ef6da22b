// KzAdapterHeartbeat: the adapter heartbeat map an execution daemon receives from its region manager: the
// interval of the heartbeats in seconds and the pairs of this node's adapters and the region manager's
// adapters that the heartbeats go between. The map is shared by reference count (the daemon and its
// heartbeat timer hold it): get_ref and rel_ref work under the map's own lock, the last release destroys
// it, and a release below zero is a programming error (it aborts).
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "kzrapi/base/kzstring.h"

class KzAdapterHeartbeat {
public:
    KzAdapterHeartbeat() = default;
    KzAdapterHeartbeat(const KzAdapterHeartbeat&) = delete;
    KzAdapterHeartbeat& operator=(const KzAdapterHeartbeat&) = delete;

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref() const;

    // The heartbeat interval in seconds (0: none).
    int interval() const;
    void interval(int seconds);
    // The (local adapter, region manager address) pairs.
    std::vector<std::pair<string, string>> pairs() const;
    void clearPairs();
    void addPair(const string& local_adapter, const string& remote_address);

private:
    ~KzAdapterHeartbeat() = default;

    mutable std::mutex ref_lock_;
    int ref_count_ = 0;
    mutable std::mutex map_lock_;
    int interval_ = 0;
    std::vector<std::pair<string, string>> pairs_;
};
