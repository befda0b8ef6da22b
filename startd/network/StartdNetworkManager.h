// StartdNetworkManager: the execution daemon's allocation of adapter resources for a step's network tables.
// For each task instance of the step on this node and each table of one network usage it asks an adapter
// of the node to allocate a window (KzAggregateAdapter::allocateResources for switch usages, the first "eth"
// or "ml" adapter for those families) and appends the row to the table. The caller holds the machine's
// managed-resource lock for write, so that no other step allocates meanwhile.
#pragma once

#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/Semaphore.h"

class KzNetworkUsage;
class KzSwitchTable;
class StartdStep;

class StartdNetworkManager {
public:
    StartdNetworkManager() = default;

    // Fills the rows of tables (one per instance of usage) for every task instance of the step: 1, or 0 when
    // an adapter could not allocate (the adapter's reason logged and put in reason when given).
    int buildLocalPartialNetworkTables(StartdStep* step, KzNetworkUsage* usage,
                                       std::vector<KzSwitchTable*>& tables, string* reason = nullptr);
    // Tells every switch adapter of the machine to forget the steps it counted as preempted.
    void clearPreemptedResources();

private:
    // Kept for the shape of the daemon's managers; none of the operations takes it.
    Semaphore lock_{1, 0, 0};
};
