// Taking the value of a received item into a field: each answers 1 when the Element has a value of the
// field's kind (and stores it), 0 when it has not (the field is left unchanged), so that a decoder can
// refuse an item of the wrong type.
#pragma once

#include "kzrapi/model/Element.h"
#include "kzrapi/lib/Vector.h"

namespace kz_item {

inline int take(Element* value, string& out) {
    if (value == nullptr || value->type() != KZ_STRING) {
        return 0;
    }
    value->to_string(out);
    return 1;
}

inline int take(Element* value, int& out) {
    return value != nullptr && value->to_int(out);
}

inline int take(Element* value, long& out) {
    long long v = 0;
    if (value == nullptr || !value->to_int64(v)) {
        return 0;
    }
    out = static_cast<long>(v);
    return 1;
}

inline int take(Element* value, double& out) {
    return value != nullptr && value->to_float(out);
}

inline int take(Element* value, Vector<string>& out) {
    return value != nullptr && value->to_vector(out);
}

}  // namespace kz_item
