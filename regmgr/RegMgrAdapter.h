// RegMgrAdapter: the region manager's record of one monitored network interface of an execution node: a
// copy of the interface the node sent (KzAdapter's values and the node's machine), with its own lock, the
// time of its last heartbeat, the heartbeat intervals missed in a row, and the region manager's addresses
// the interface was paired with in the node's heartbeat map.
//
// The record is reference counted (get_ref/rel_ref, traced "+REF(RegMgrAdapter)" / "-REF(RegMgrAdapter)"
// under D_REFCOUNT with its address and the label); the adapter status path holds one reference on each
// record it indexes, a lookup hands out one more. The last release destroys the record; a release below 0
// aborts the process.
//
// adapterLock() guards lastHeartbeat, missedHeartbeats, the heartbeat state and the paired addresses; it is
// taken inside the adapter status path's lock (LockOrder.h).
#pragma once

#include <ctime>
#include <memory>
#include <vector>

#include "kzrapi/model/KzAdapter.h"
#include "kzrapi/thread/Semaphore.h"

class KzMachine;

class RegMgrAdapter : public KzAdapter {
public:
    // A record of the interface, belonging to machine, heard last at now_us (the intake's time, in
    // microseconds), no missed heartbeats.
    RegMgrAdapter(const KzAdapter& interface, KzMachine* machine, long long now_us);
    ~RegMgrAdapter() override;

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    Semaphore& adapterLock() { return *adapter_lock_; }

    // The time of the last heartbeat, in microseconds: the missed heartbeats are counted against it to the
    // microsecond, not to the second, so that a silence is noticed within one interval of its deadline.
    long long lastHeartbeatUs = 0;
    int missedHeartbeats = 0;
    time_t lastHeartbeat() const { return static_cast<time_t>(lastHeartbeatUs / 1000000); }

    // The region manager's addresses this interface sends its heartbeats to (under adapterLock).
    void addPairedAddress(const string& local);
    bool paired() const { return !paired_.empty(); }
    // True when local is one of the paired addresses; with an empty local (the receiving address is not
    // known) true when the interface has any pair.
    bool pairedWith(const string& local) const;
    const std::vector<string>& pairedAddresses() const { return paired_; }

    // The interface's subnet in dotted text under its netmask; empty when it cannot be computed, or when it
    // is "0.0.0.0" (such a subnet never enters the counters).
    string subnetText() const;

private:
    std::unique_ptr<Semaphore> adapter_lock_;
    std::vector<string> paired_;
};
