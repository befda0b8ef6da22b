/*
 * Moves a network usage to and from a tagged stream and renders it as a line of text. encode hands
 * a fixed list of item numbers to route_variables; fetch turns one number into an Element made
 * from the matching field, and do_insert goes the other way, storing a received Element in that
 * same field. The list and the two switches have to agree, so a new field needs an entry in all
 * three.
 */
#include "kzrapi/model/KzNetworkUsage.h"

#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/JobRoute.h"

namespace {

// Sender and receiver know a field by its number alone, so a number in use has to keep both its
// meaning and its value type.
constexpr KZ_Specification kNetwork = 319001;
constexpr KZ_Specification kValue16 = 319002;
constexpr KZ_Specification kAdapter = 319003;
constexpr KZ_Specification kExclusive = 319004;
constexpr KZ_Specification kShared = 319005;
constexpr KZ_Specification kWindowMode = 319006;
constexpr KZ_Specification kIndex = 319007;
constexpr KZ_Specification kUsageValue = 319008;
constexpr KZ_Specification kClass = 319009;
constexpr KZ_Specification kFamily = 319010;
constexpr KZ_Specification kRequested = 319011;

}  // namespace

int KzNetworkUsage::encode(KzStream& stream) {
    // Items are listed in this order, not by number: 319009 (class) stands ahead of 319008 (usage
    // value). The length passed below is computed from the array, so an added number is counted
    // without a second edit.
    static const KZ_Specification specs[] = {kNetwork,    kValue16,    kAdapter,  kExclusive,
                                             kShared,     kWindowMode, kIndex,    kClass,
                                             kUsageValue, kFamily,     kRequested};
    return route_variables(*this, stream, specs, static_cast<int>(sizeof specs / sizeof specs[0]),
                           "virtual int KzNetworkUsage::encode(KzStream&)");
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
        case kUsageValue:
            return Element::allocate_int(usage_value_);
        case kClass:
            return Element::allocate_int(table_class_);
        case kFamily:
            return Element::allocate_int(adapter_family_);
        case kRequested:
            return Element::allocate_int(requested_);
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
        case kUsageValue:
            return element_int(value, usage_value_);
        case kClass:
            return element_int(value, table_class_);
        case kFamily:
            return element_int(value, adapter_family_);
        case kRequested:
            return element_int(value, requested_);
        // An unlisted number changes no field and still reports 1, whereas fetch answers such a
        // number with null.
        default:
            return 1;
    }
}

string& KzNetworkUsage::to_string(string& out) const {
    // The cast makes the argument match %llu on platforms where uint64_t is a different type. For
    // example, network 0, shared_ 0, value16_ 1, class 3 and family 2 give "network 0 not_shared
    // instances 1 class 3 ml".
    out = kz_format("network %llu %s instances %u class %d %s", static_cast<unsigned long long>(networkId()),
                    shared_ == 1 ? "shared" : "not_shared", instances(), table_class_,
                    familyName(adapter_family_));
    return out;
}
