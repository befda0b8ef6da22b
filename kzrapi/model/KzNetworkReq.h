// KzNetworkReq: what the execution daemon asks of an adapter for one task instance of a step's network
// usage; KzAdapterUsage: what the adapter allocated for it (one row of a network table).
#pragma once

#include <cstdint>

#include "kzrapi/base/kzformat.h"
#include "kzrapi/base/kzstring.h"

struct KzNetworkReq {
    int mcmId = -1;
    string usageText;
    int usageValue = 0;
    int usageFlag = 0;  // 1 shared, 0 not shared
    uint64_t networkId = 0;
    int taskInstanceId = 0;
    // The step the window is held for.
    string stepId;

    string& to_string(string& out) const {
        out = kz_format("step %s task instance %d network %llu text \"%s\" value %d flag %d mcm %d",
                        stepId.data(), taskInstanceId, static_cast<unsigned long long>(networkId),
                        usageText.data(), usageValue, usageFlag, mcmId);
        return out;
    }
};

struct KzAdapterUsage {
    int usageInt1 = 0;       // the window
    int usageInt2 = 0;       // the request's usage value
    int usageInt3 = 0;       // the request's flag
    uint64_t usageLong = 0;  // the network id
    string usageName;        // the adapter's name
    int adapterId = 0;       // the adapter's switch adapter id
    int usageInt4 = 0;       // the request's MCM id
    int usageInt5 = 0;       // the adapter's type
    int usageInt6 = 0;       // the adapter's window count
    string address;

    const string& interfaceAddress() const { return address; }
};
