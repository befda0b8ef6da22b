// ResMgrComponents: the components of the resource manager that its transactions are handed (the data
// pointer of each command-table entry). Each transaction uses the ones it needs.
#pragma once

#include "kzrapi/net/TransAction.h"

class FencedSchedds;
class JobKeySetManager;
class JobMirror;
class MachineMonitor;
class MachineTable;
class rmdSchedulerRegistrationManager;

struct ResMgrComponents {
    MachineTable* machines = nullptr;
    rmdSchedulerRegistrationManager* registry = nullptr;
    JobKeySetManager* keys = nullptr;
    JobMirror* mirror = nullptr;
    FencedSchedds* fences = nullptr;
    // Woken early when a report changes a machine's heartbeat state.
    MachineMonitor* monitor = nullptr;
};

// The components a transaction of the resource manager was handed.
inline ResMgrComponents& components_of(const InboundTransAction& t) {
    return *static_cast<ResMgrComponents*>(t.data());
}
