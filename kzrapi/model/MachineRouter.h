// MachineRouter: a set of machines that travels as one item (the machine events of the resource manager,
// its machine query). It holds a reference on each machine, keeps them in the order they were added and
// adds each machine once.
//
// Wire forms. In an event (route): an XDR int N, then N machines, each routed as an Element (type 6 and the
// machine's tagged items); a receiver makes new machine objects for what it reads (they do not enter the
// process's machine table). In a machine query's answer (route_machines): the machines as Elements one
// after the other, without a count, then the instances of the machine groups added (addMachineGroup), each
// as an Element (type KZ_MACHINE_GROUP_INSTANCE: its name "<group>.<n>", level and member names), group
// after group in the order added and each group's instances in its own order; the answer's ending integer
// follows them. A reader that keeps only machines passes over the instances.
#pragma once

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzMachineGroup.h"

class MachineRouter {
public:
    MachineRouter() = default;
    MachineRouter(const MachineRouter&) = delete;
    MachineRouter& operator=(const MachineRouter&) = delete;

    // Adds the machine (once); a null machine is ignored.
    void addHost(KzMachine* machine);
    // Adds the machine of that name from the process's machine table; false when the table has none.
    bool addHost(const string& name);
    // Adds a copy of each of the group's instances as it stands now, and the machines of the process's
    // machine table that they name (each once). A null group is ignored.
    void addMachineGroup(KzMachineGroup* group);
    int size() const { return static_cast<int>(machines_.size()); }
    int instanceCount() const { return static_cast<int>(instances_.size()); }
    KzMachine* machine(int i) const { return machines_[static_cast<size_t>(i)].get(); }
    void clear() {
        machines_.clear();
        instances_.clear();
    }

    // Encodes (or, on a decoding stream, decodes) the set in the event form. 1, or 0 when an item failed
    // (a decode keeps what it read whole).
    int route(KzStream& stream);
    // Encodes the machines that keep answers 1 for, then the groups' instances, in the query form. 1, or 0
    // when one failed.
    template <class Keep>
    int route_machines(KzStream& stream, Keep keep) {
        for (const Ref<KzMachine>& m : machines_) {
            Element* e = m.get();
            if (keep(m.get()) && !stream.route(e)) {
                return 0;
            }
        }
        for (const Ref<KzMachineGroupInstance>& i : instances_) {
            Element* e = i.get();
            if (!stream.route(e)) {
                return 0;
            }
        }
        return 1;
    }

private:
    std::vector<Ref<KzMachine>> machines_;
    std::vector<Ref<KzMachineGroupInstance>> instances_;
};
