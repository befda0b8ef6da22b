// RegionSettings: the configuration values the region manager works with, taken from the configuration in
// force at start-up and at every reconfiguration (refresh, under the configuration lock held for writing)
// and read by every thread without a lock of the configuration.
//
// The region is the one this host's machine stanza names (REGION); its stanza gives the heartbeat interval
// and retries (ADAPTER_HEARTBEAT_INTERVAL, ADAPTER_HEARTBEAT_RETRIES) and its region manager list; without
// a region stanza they are the built-in defaults. The others are this host's values.
#pragma once

#include <atomic>
#include <mutex>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/Vector.h"

class RegionSettings {
public:
    RegionSettings();

    // Takes the values of the configuration in force (KzConfig); keeps the ones it held when there is none.
    void refresh();

    int adapterHeartbeatInterval() const { return interval_.load(); }
    int adapterHeartbeatRetries() const { return retries_.load(); }
    int adapterHeartbeatPort() const { return port_.load(); }
    // Seconds between the keep-alives to the resource manager.
    int machineUpdateInterval() const { return machine_update_interval_.load(); }
    int startdStreamPort() const { return startd_port_.load(); }
    int masterStreamPort() const { return master_port_.load(); }
    // True when the configuration has a stanza for the region (the record 189 carries).
    bool hasRegion() const { return has_region_.load(); }

    string regionName() const;
    Vector<string> regionManagerList() const;
    // The administrators' names (KELDA_ADMIN).
    Vector<string> administrators() const;
    // This host's name as the cluster knows it.
    string machineName() const;
    // The mail program (MAIL).
    string mailProgram() const;

    // For tests and programs without a configuration.
    void setHeartbeat(int interval, int retries, int port);
    void setAdministrators(const Vector<string>& names);
    void setMachineName(const string& name);

private:
    std::atomic<int> interval_{10};
    std::atomic<int> retries_{3};
    std::atomic<int> port_{9681};
    std::atomic<int> machine_update_interval_{300};
    std::atomic<int> startd_port_{9611};
    std::atomic<int> master_port_{9616};
    std::atomic<bool> has_region_{false};
    mutable std::mutex texts_lock_;
    string region_;
    Vector<string> region_managers_;
    Vector<string> administrators_;
    string machine_name_;
    string mail_program_;
};
