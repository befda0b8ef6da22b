/*
 * Finds or makes machines in the framework's table as counted references to the region manager's
 * own class, and provides the scoped lock on them. Callers first get a Ref, which keeps the
 * machine alive, and then build a MachineLock on it; the Ref must outlive the lock.
 */
#include "regmgr/RegMgrMachine.h"

#include "kzrapi/base/dprintf.h"
#include "regmgr/LockOrder.h"

RegMgrMachine::RegMgrMachine(const string& name)
    : KzMachine(name), machine_lock_(LockClass::named(regmgr_lock::kMachine)) {}

RegMgrMachine::~RegMgrMachine() = default;

namespace {

Ref<RegMgrMachine> lookup(const string& name, const char* label, int create) {
    static const char* table_label = "Machine* Machine::find_machine(const char*, int)";
    Machine* m = Machine::find_machine(name.data(), create);
    if (m == nullptr) {
        return Ref<RegMgrMachine>();
    }
    // A machine of another class is treated as not found, and the reference taken by the table
    // lookup is returned first.
    auto* ours = dynamic_cast<RegMgrMachine*>(m);
    if (ours == nullptr) {
        m->rel_ref(table_label);
        return Ref<RegMgrMachine>();
    }
    // The table's lookup took the reference; the holder gives it back under the caller's label.
    Ref<RegMgrMachine> held(ours, label);
    // The new holder already has its own reference, so dropping the table's cannot release the
    // last one.
    ours->rel_ref(table_label);
    return held;
}

}  // namespace

Ref<RegMgrMachine> RegMgrMachine::find(const string& name, const char* label) {
    return lookup(name, label, 0);
}

Ref<RegMgrMachine> RegMgrMachine::findOrMake(const string& name, const char* label) {
    return lookup(name, label, 1);
}

MachineLock::MachineLock(RegMgrMachine& machine, const char* fn, Mode mode) : machine_(machine), fn_(fn) {
    const char* name = machine_.name().data();
    if (mode == SHARED) {
        dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", fn_, name);
        // Shared mode takes pr() and exclusive mode p(); the destructor's v() releases either.
        machine_.machineLock().pr();
        dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", fn_, name);
    } else {
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn_, name);
        machine_.machineLock().p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn_, name);
    }
}

MachineLock::~MachineLock() {
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn_, machine_.name().data());
    machine_.machineLock().v();
}
