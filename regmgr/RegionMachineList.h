// RegionMachineList: the names of the machines whose adapters the region manager monitors, each at most
// once, in the order they were added. Its lock is taken alone (the lock traces name the operation).
#pragma once

#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/lib/SimpleVector.h"

class RegionMachineList {
public:
    RegionMachineList();

    // Appends the name unless it is there.
    void addRegionMachine(const string& name);
    // Removes the entry of that name (later entries move down one place): 1, or 0 when it was not there.
    int removeRegionMachine(const string& name);
    // Logs the list (the "HB:dump:" lines) under D_STEP.
    void dumpRegionMachineNames();
    std::vector<string> names();

private:
    Semaphore lock_;
    SimpleVector<string> names_;
};
