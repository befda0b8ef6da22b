/*
 * Walks and looks up the shared machine table and applies configuration changes to its records.
 * forEach() is the one walk, and collect(), configure() and reconfigure() are built on it. Work
 * that may take further locks is split in two: the walk gathers references, and the changes follow
 * once the table lock is released.
 */
#include "resmgr/MachineTable.h"

#include "kzrapi/base/BTree.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"

namespace {

constexpr const char* kLabel = "MachineTable";

}  // namespace

void UpdateQueues::lock(const char* fn) {
    // Traced before the wait as well as after it, so a request without a matching acquisition
    // shows a thread still waiting.
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", fn);
    lock_.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", fn);
}

void UpdateQueues::unlock(const char* fn) {
    lock_.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", fn);
}

void MachineTable::forEach(const std::function<void(ResMgrMachine&)>& fn) {
    Machine::MachineSync.pr();
    BT_Path walk(&Machine::machineNameTree);
    BT_Path::PathVector path;
    for (void* e = walk.locate_first(path); e != nullptr; e = walk.locate_next(path)) {
        // The tree yields untyped pointers, so each goes back to Machine first, which the checked
        // cast needs; a record of another class is skipped.
        if (auto* m = dynamic_cast<ResMgrMachine*>(static_cast<Machine*>(e))) {
            fn(*m);
        }
    }
    Machine::MachineSync.v();
}

std::vector<Ref<ResMgrMachine>> MachineTable::collect(const std::function<bool(ResMgrMachine&)>& keep) {
    std::vector<Ref<ResMgrMachine>> out;
    forEach([&](ResMgrMachine& m) {
        if (keep(m)) {
            // The reference is taken while the table is still locked, so the machine stays valid
            // after the walk.
            out.emplace_back(&m, kLabel);
        }
    });
    return out;
}

Ref<ResMgrMachine> MachineTable::find(const string& name, bool create) {
    // adopt takes over the reference that the lookup returns, and the result gets one of its own.
    // No match, or a machine of another class, gives an empty result.
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name.data(), create ? 1 : 0), kLabel);
    return Ref<ResMgrMachine>(dynamic_cast<ResMgrMachine*>(m.get()), kLabel);
}

void MachineTable::configure() {
    static const char* fn = "void ResMgrDaemon::init_params()";
    Vector<string> configured;
    KzConfig::machineList(configured);
    for (int i = 0; i < configured.size(); ++i) {
        // Called only for its effect of creating missing records. It has to finish before the walk
        // below, during which lookups by name are not allowed.
        find(configured[i], true);
    }
    forEach([](ResMgrMachine& m) {
        if (m.isCurrent()) {
            MachineLock lock(m, fn, true);
            m.resdInit(m.name());
        }
    });
}

void MachineTable::reconfigure(bool down_unconfigured, rmdSchedulerRegistrationManager& registry) {
    static const char* fn = "void ResMgrDaemon::reconfig()";
    std::vector<Ref<ResMgrMachine>> to_down;
    std::vector<Ref<ResMgrMachine>> fenced;
    forEach([&](ResMgrMachine& m) {
        MachineLock lock(m, fn, true);
        if (down_unconfigured && m.flag(ResMgrMachine::RESD_REPORTED) && !m.isCurrent()) {
            // Clearing the bit here means a later reconfiguration does not select the machine
            // again unless it has been set anew.
            m.clear_flag(ResMgrMachine::RESD_REPORTED);
            to_down.emplace_back(&m, kLabel);
        }
        if (m.fenced) {
            fenced.emplace_back(&m, kLabel);
        }
    });
    for (Ref<ResMgrMachine>& m : to_down) {
        MachineLock lock(*m, fn, true);
        m->machine_down(registry);
    }
    for (Ref<ResMgrMachine>& m : fenced) {
        MachineLock lock(*m, fn, true);
        // Tested only now, after the machines above were taken down, so a fenced machine on both
        // lists is judged by its state at this point.
        if (m->flag(ResMgrMachine::RESD_SCHEDD_UP)) {
            m->schedd_down(registry);
        }
    }
}
