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
        if (m.get() == machine) {
            return;
        }
    }
    machines_.emplace_back(machine, kLabel);
}

bool MachineRouter::addHost(const string& name) {
    Ref<Machine> found = Ref<Machine>::adopt(Machine::find_machine(name.data(), 0), kLabel);
    KzMachine* m = dynamic_cast<KzMachine*>(found.get());
    if (m == nullptr) {
        return false;
    }
    addHost(m);
    return true;
}

int MachineRouter::route(KzStream& stream) {
    int count = size();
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
    if (count < 0 || count > kMaxSequenceCount) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        Ref<KzMachine> m(new KzMachine(), kLabel);
        Element* target = m.get();
        if (!Element::route_decode(stream, target)) {
            return 0;
        }
        machines_.push_back(std::move(m));
    }
    return 1;
}
