#include "kzrapi/model/KzNetworkUsage.h"

#include "kzrapi/model/JobRoute.h"

namespace {

constexpr KZ_Specification kNetwork = 319001;
constexpr KZ_Specification kValue16 = 319002;
constexpr KZ_Specification kAdapter = 319003;
constexpr KZ_Specification kExclusive = 319004;
constexpr KZ_Specification kShared = 319005;
constexpr KZ_Specification kWindowMode = 319006;
constexpr KZ_Specification kIndex = 319007;

}  // namespace

int KzNetworkUsage::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kNetwork, kValue16,    kAdapter, kExclusive,
                                             kShared,  kWindowMode, kIndex};
    return route_variables(*this, stream, specs, 7, "virtual int KzNetworkUsage::encode(KzStream&)");
}

Element* KzNetworkUsage::fetch(KZ_Specification specification) {
    switch (specification) {
        case kNetwork:
            return Element::allocate_int64(network_);
        case kValue16:
            return Element::allocate_int(value16_);
        case kAdapter:
            return Element::allocate_string(adapter_);
        case kExclusive:
            return Element::allocate_int(exclusive_);
        case kShared:
            return Element::allocate_int(shared_);
        case kWindowMode:
            return Element::allocate_int(window_mode_);
        case kIndex:
            return Element::allocate_int(index_);
        default:
            return nullptr;
    }
}

int KzNetworkUsage::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kNetwork:
            return element_int64(value, network_);
        case kValue16:
            return element_int(value, value16_);
        case kAdapter:
            return element_string(value, adapter_);
        case kExclusive:
            return element_int(value, exclusive_);
        case kShared:
            return element_int(value, shared_);
        case kWindowMode:
            return element_int(value, window_mode_);
        case kIndex:
            return element_int(value, index_);
        default:
            return 1;
    }
}
