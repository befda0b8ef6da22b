#include "kzrapi/model/TaskInstance.h"

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr KZ_Specification kId = 38001;
constexpr KZ_Specification kMachine = 38002;
constexpr KZ_Specification kAddress = 38003;

}  // namespace

int TaskInstance::matches(Element* key) const {
    int id = 0;
    return element_int(key, id) && id == id_;
}

int TaskInstance::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kId, kMachine, kAddress};
    return route_variables(*this, stream, specs, 3, "virtual int TaskInstance::encode(KzStream&)");
}

Element* TaskInstance::fetch(KZ_Specification specification) {
    switch (specification) {
        case kId:
            return Element::allocate_int(id_);
        case kMachine:
            return Element::allocate_string(machine_);
        case kAddress:
            return Element::allocate_string(address_);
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
        default:
            return 1;
    }
}

int TaskInstance::routeFastPath(KzStream& stream) {
    return stream.route(id_) && stream.route(machine_) && stream.route(address_);
}
