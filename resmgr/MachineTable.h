// MachineTable: the resource manager's view of the framework's machine table (Machine::machineNamePath under
// Machine::MachineSync), whose machines are all ResMgrMachine records, and the update-queues lock that
// serialises the job-manager and machine-down changes of reconfiguration, the monitor and the job-manager
// transactions.
//
// Walks run under MachineSync held for reading, in name order, each with a search path of its own; a walker
// must not look machines up by name meanwhile (the lookup takes MachineSync exclusive). collect() hands
// machines out with references once MachineSync is released again, for work that takes other locks.
#pragma once

#include <functional>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "resmgr/ResMgrMachine.h"

class rmdSchedulerRegistrationManager;

class MachineTable {
public:
    MachineTable() = default;
    MachineTable(const MachineTable&) = delete;
    MachineTable& operator=(const MachineTable&) = delete;

    UpdateQueues& updateQueues() { return update_queues_; }

    // Calls fn for every machine in name order under MachineSync (read).
    static void forEach(const std::function<void(ResMgrMachine&)>& fn);
    // The machines for which keep answers true, in name order, each with a reference.
    static std::vector<Ref<ResMgrMachine>> collect(const std::function<bool(ResMgrMachine&)>& keep);
    // The machine of that name with a reference (made in the table when create is set); empty when none.
    static Ref<ResMgrMachine> find(const string& name, bool create);

    // Configuration time: a record for every machine of the configuration, and resdInit for each current
    // one under its write lock.
    void configure();
    // Reconfiguration (the caller holds the configuration lock for writing): under the update-queues lock,
    // with down_unconfigured takes down every machine that had reported and is no longer configured, and
    // takes the fenced job managers that are marked up down.
    void reconfigure(bool down_unconfigured, rmdSchedulerRegistrationManager& registry);

private:
    UpdateQueues update_queues_;
};
