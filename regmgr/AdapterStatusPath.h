// AdapterStatusPath: the index of every interface the region manager monitors, by its IPv4 address text
// (one record per address, in the byte order of the dotted texts: 10.0.0.10 before 10.0.0.9), and the
// registry operations on it.
//
// The index holds one reference on each record. Counting into the subnet table happens under the index
// lock: a record is counted into its subnet exactly when it is indexed, and out exactly when it leaves, so
// the counters never include an interface the index refused (a second interface with an address already
// monitored) and never miss one. Lock order: LockOrder.h (the index lock, then one record's lock, then the
// subnet lock).
#pragma once

#include <functional>

#include "kzrapi/base/Ref.h"
#include "kzrapi/thread/BTreeManager.h"
#include "regmgr/RegMgrAdapter.h"

class KzMachine;
class SubnetTable;

class AdapterStatusPath {
public:
    explicit AdapterStatusPath(SubnetTable& subnets);
    ~AdapterStatusPath();
    AdapterStatusPath(const AdapterStatusPath&) = delete;
    AdapterStatusPath& operator=(const AdapterStatusPath&) = delete;

    // Indexes the record in HB_UNKNOWN and counts it into its subnet: 1; 0 when an interface with that
    // address is indexed already (the record is then neither indexed nor counted, and the index takes no
    // reference on it).
    int addAdapterToStatusPath(RegMgrAdapter& record);
    // The record of that address with a reference for the caller; empty when none.
    Ref<RegMgrAdapter> findAdapterByIpAddress(const string& address);
    // Takes every record of the machine (the same object) out of the index and out of its subnet.
    void removeAllAdaptersOfMachine(const KzMachine* machine);
    // Sets every record back to HB_UNKNOWN, moving its subnet count with it.
    void resetAllAdaptersHeartbeatStatus();
    // Logs the whole index (the "HB:dump:" lines) under D_STEP.
    void dumpAdapterStatusPath();

    // Calls fn on the record of that address with the index lock held shared (so that the record stays
    // indexed, and its subnet counted, while fn changes it): true, or false when no record has that address.
    bool withRecord(const string& address, const char* fn_name,
                    const std::function<void(RegMgrAdapter&)>& fn);

    int size();
    // Calls fn on every record in address order with the index lock held shared; fn takes the record's
    // lock itself.
    void walk(const char* fn_name, const std::function<void(RegMgrAdapter&)>& fn);

    static int adapterIpAddressCompare(const void* element, const void* key);

private:
    // With the index lock held for writing: takes the record of that address out (and out of its subnet);
    // 1, or 0 when absent.
    int removeAdapterFromStatusPath(const char* address);

    SubnetTable& subnets_;
    BTreeManager<RegMgrAdapter, char> index_;
};
