/*
 * Routes one running copy of a task and manages its optional CPU binding. The binding is held as a
 * counted CpuUsage but travels as a plain list of CPU numbers, so both ways of decoding rebuild it
 * through the cpuList setter. That setter, like the destructor, goes through cpuUsage, the one
 * place where references are taken and released.
 */
#include "kzrapi/model/TaskInstance.h"

#include "kzrapi/model/CpuUsage.h"
#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr KZ_Specification kId = 38001;
constexpr KZ_Specification kMachine = 38002;
constexpr KZ_Specification kAddress = 38003;
constexpr KZ_Specification kCpus = 38004;
constexpr const char* kCpuLabel = "TaskInstance::cpuUsage";

}  // namespace

TaskInstance::~TaskInstance() {
    cpuUsage(nullptr);
}

void TaskInstance::cpuUsage(CpuUsage* usage) {
    // The new reference is taken before the old one is released, so setting the object already
    // held moves a count of 1 to 2 and back, never through 0.
    if (usage != nullptr) {
        usage->get_ref(kCpuLabel);
    }
    if (cpu_usage_ != nullptr) {
        cpu_usage_->rel_ref(kCpuLabel);
    }
    cpu_usage_ = usage;
}

Vector<int> TaskInstance::cpuList() const {
    Vector<int> cpus(0, 5);
    if (cpu_usage_ != nullptr) {
        const BitArray& bits = cpu_usage_->cpus();
        for (int i = 0; i < bits.size(); ++i) {
            if (bits.test(i)) {
                cpus.insert(i);
            }
        }
    }
    return cpus;
}

void TaskInstance::cpuList(const Vector<int>& cpus) {
    int top = -1;
    for (int i = 0; i < cpus.size(); ++i) {
        // One number out of range rejects the whole list before anything changes, so the earlier
        // binding stays.
        if (cpus[i] < 0 || cpus[i] >= BitArray::kMaxBits) {
            return;
        }
        top = cpus[i] > top ? cpus[i] : top;
    }
    // Only an empty list gets here with top still -1, and it removes the binding.
    if (top < 0) {
        cpuUsage(nullptr);
        return;
    }
    // The highest number fixes the size: {3, 1, 3} gives top 3 and four bits with 1 and 3 set,
    // which cpuList() returns as {1, 3}, without the duplicate.
    BitArray bits(top + 1, 0);
    for (int i = 0; i < cpus.size(); ++i) {
        bits.set(cpus[i]);
    }
    cpuUsage(new CpuUsage(bits));
}

int TaskInstance::matches(Element* key) const {
    int id = 0;
    return element_int(key, id) && id == id_;
}

int TaskInstance::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kId, kMachine, kAddress, kCpus};
    // kCpus stands last in specs so that a count of 3 leaves it out when there is no binding.
    return route_variables(*this, stream, specs, cpu_usage_ != nullptr ? 4 : 3,
                           "virtual int TaskInstance::encode(KzStream&)");
}

Element* TaskInstance::fetch(KZ_Specification specification) {
    switch (specification) {
        case kId:
            return Element::allocate_int(id_);
        case kMachine:
            return Element::allocate_string(machine_);
        case kAddress:
            return Element::allocate_string(address_);
        case kCpus:
            return allocate_int_vector(cpuList());
        default:
            return nullptr;
    }
}

int TaskInstance::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kId:
            return element_int(value, id_);
        case kMachine:
            return element_string(value, machine_);
        case kAddress:
            return element_string(value, address_);
        case kCpus: {
            Vector<int> cpus(0, 5);
            // Converting into a local list keeps the present binding when the conversion fails.
            if (!element_int_vector(value, cpus)) {
                return 0;
            }
            cpuList(cpus);
            return 1;
        }
        default:
            return 1;
    }
}

int TaskInstance::routeFastPath(KzStream& stream) {
    if (!stream.route(id_) || !stream.route(machine_) || !stream.route(address_)) {
        return 0;
    }
    // Unlike the tagged form, this one sends the list even when unbound; an empty list then clears
    // the receiver's binding.
    Vector<int> cpus = stream.encoding() ? cpuList() : Vector<int>(0, 5);
    if (!stream.route(cpus)) {
        return 0;
    }
    if (stream.decoding()) {
        cpuList(cpus);
    }
    return 1;
}
