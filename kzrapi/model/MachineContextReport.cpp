/*
 * Turns the bytes of a machine report into an instance and a machine that the report then owns.
 * Both are decoded into local references, the machine's name is filled in from the instance, and
 * only a complete pair is handed over.
 */
#include "kzrapi/model/MachineContextReport.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/stream/MemoryStream.h"

namespace {

constexpr const char* kLabel = "MachineContextReport";

// A machine that notes the attributes it is given.
class ReportedMachine : public KzMachine {
public:
    explicit ReportedMachine(std::vector<int>& seen) : seen_(seen) {}
    // The id is noted before decoding, so an attribute whose decoding fails is listed too. The
    // vector must outlive any decode of this machine.
    int decode(KZ_Specification specification, KzStream& stream) override {
        seen_.push_back(specification);
        return KzMachine::decode(specification, stream);
    }

private:
    std::vector<int>& seen_;
};

}  // namespace

MachineContextReport::~MachineContextReport() {
    if (instance != nullptr) {
        instance->rel_ref(kLabel);
    }
    if (machine != nullptr) {
        machine->rel_ref(kLabel);
    }
}

int decode_machine_context(const datum& body, MachineContextReport& report) {
    if (body.dptr == nullptr || body.dsize <= 0) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(body.dptr);
    MemoryStream in(std::vector<unsigned char>(p, p + body.dsize));
    Ref<KzMachineGroupInstance> instance(new KzMachineGroupInstance(), kLabel);
    Ref<ReportedMachine> machine(new ReportedMachine(report.attributes), kLabel);
    Element* i = instance.get();
    Element* m = machine.get();
    // The instance comes first in the stream, so the order of these two calls is fixed.
    if (!Element::route_decode(in, i) || !Element::route_decode(in, m)) {
        return 0;
    }
    // The report carries the machine's attributes, not its name: the machine is the one its instance holds.
    if (machine->name().empty() && instance->machines().size() > 0) {
        machine->insert(KZ_MACHINE_NAME, Element::allocate_string(instance->machines()[0]));
    }
    if (machine->name().empty()) {
        return 0;
    }
    // Ownership moves only after the last check: on an earlier return the local references release
    // both objects and the report's pointers stay untouched, though attributes may already hold
    // ids.
    report.instance = instance.release();
    report.machine = machine.release();
    return 1;
}
