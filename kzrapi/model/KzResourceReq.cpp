#include "kzrapi/model/KzResourceReq.h"

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr KZ_Specification kName = 64001;
constexpr KZ_Specification kValue = 64002;
constexpr KZ_Specification kMplCount = 64003;
constexpr KZ_Specification kMplId = 64004;

}  // namespace

KzResourceReq::KzResourceReq(const string& name, long long value, int mplCount)
    : name_(name), value_(value), mpl_count_(mplCount) {}

int KzResourceReq::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kName, kValue, kMplCount, kMplId};
    return route_variables(*this, stream, specs, 4, "virtual int KzResourceReq::encode(KzStream&)");
}

Element* KzResourceReq::fetch(KZ_Specification specification) {
    switch (specification) {
        case kName:
            return Element::allocate_string(name_);
        case kValue:
            return Element::allocate_int64(value_);
        case kMplCount:
            return Element::allocate_int(mpl_count_);
        case kMplId:
            return Element::allocate_int(mpl_id_);
        default:
            return nullptr;
    }
}

int KzResourceReq::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kName:
            return element_string(value, name_);
        case kValue:
            return element_int64(value, value_);
        case kMplCount:
            return element_int(value, mpl_count_);
        case kMplId:
            return element_int(value, mpl_id_);
        default:
            return 1;
    }
}

int KzResourceReq::routeFastPath(KzStream& stream) {
    return stream.route(name_) && stream.route(value_) && stream.route(mpl_count_) && stream.route(mpl_id_);
}
