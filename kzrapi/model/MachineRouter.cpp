/*
 * Collects machines and copies of group instances, holding references until they are cleared or
 * the router goes. Names are resolved through the process's machine table, while decoding builds
 * machines of its own and appends them to the set.
 */
#include "kzrapi/model/MachineRouter.h"

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr const char* kLabel = "MachineRouter";

}  // namespace

void MachineRouter::addHost(KzMachine* machine) {
    if (machine == nullptr) {
        return;
    }
    for (const Ref<KzMachine>& m : machines_) {
        // Duplicates are found by object, not by name.
        if (m.get() == machine) {
            return;
        }
    }
    machines_.emplace_back(machine, kLabel);
}

bool MachineRouter::addHost(const string& name) {
    // adopt takes over the reference find_machine already took, so none is added. A missing
    // machine and one that is not a KzMachine both end as null after the cast.
    Ref<Machine> found = Ref<Machine>::adopt(Machine::find_machine(name.data(), 0), kLabel);
    KzMachine* m = dynamic_cast<KzMachine*>(found.get());
    if (m == nullptr) {
        return false;
    }
    addHost(m);
    return true;
}

void MachineRouter::addMachineGroup(KzMachineGroup* group) {
    static const char* fn = "void MachineRouter::addMachineGroup(KzMachineGroup*)";
    if (group == nullptr) {
        return;
    }
    for (Ref<KzMachineGroupInstance>& live : group->instances()) {
        // A copy, read under the instance's lock: the answer is encoded later, and a report may change the
        // group's own instance meanwhile.
        Ref<KzMachineGroupInstance> copy(new KzMachineGroupInstance(), kLabel);
        Vector<string> members(0, 5);
        // Only the copying happens under the instance's lock; the table lookups, which take
        // MachineSync, wait until it is released.
        live->readLock(fn);
        copy->name(live->name());
        copy->level(live->level());
        members = live->machines();
        live->unlock(fn);
        for (int i = 0; i < members.size(); ++i) {
            Ref<Machine> found = Ref<Machine>::adopt(Machine::find_machine(members[i].data(), 0), kLabel);
            // A member name without a KzMachine in the table is left out of the copy as well.
            if (auto* m = dynamic_cast<KzMachine*>(found.get())) {
                copy->add_machine(m);
                addHost(m);
            }
        }
        copy->markAll();
        instances_.push_back(std::move(copy));
    }
}

int MachineRouter::route(KzStream& stream) {
    int count = size();
    // Writes the count when encoding; when decoding, it replaces the count with the sender's.
    if (!stream.route(count)) {
        return 0;
    }
    if (stream.encoding()) {
        for (const Ref<KzMachine>& m : machines_) {
            Element* e = m.get();
            if (!stream.route(e)) {
                return 0;
            }
        }
        return 1;
    }
    // The received count is checked before it drives the loop.
    if (count < 0 || count > kMaxSequenceCount) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        Ref<KzMachine> m(new KzMachine(), kLabel);
        Element* target = m.get();
        if (!Element::route_decode(stream, target)) {
            return 0;
        }
        // Added only once decoded in full, so a failure at the third machine leaves the first two
        // in the set.
        machines_.push_back(std::move(m));
    }
    return 1;
}
