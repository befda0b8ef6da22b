/*
 * Converts and checks the values that the job model's classes send and receive in the tagged form.
 * Sending goes through route_variables or a sequence header; on receipt, a decoded Element passes
 * through one of the element_ functions, which test its kind before they touch the output. No
 * state is kept between calls, and a failure comes back as 0 for the caller to pass on.
 */
#include "kzrapi/model/JobRoute.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "kzrapi/base/dprintf.h"

int route_variables(Context& object, KzStream& stream, const KZ_Specification* specs, int count,
                    const char* fn) {
    // Stops at the first item that fails. The items before it have already been routed, so a 0 can
    // leave part of the object in the stream.
    for (int i = 0; i < count; ++i) {
        if (!object.route_variable(stream, specs[i])) {
            dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     specification_name(specs[i]), static_cast<long>(specs[i]), fn);
            return 0;
        }
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(specs[i]),
                 static_cast<long>(specs[i]), fn);
    }
    return 1;
}

int element_int(const Element* value, int& out) {
    if (value == nullptr || value->type() != KZ_INTEGER) {
        return 0;
    }
    return value->to_int(out);
}

int element_int64(const Element* value, long long& out) {
    if (value == nullptr || (value->type() != KZ_INTEGER && value->type() != KZ_INTEGER64)) {
        return 0;
    }
    return value->to_int64(out);
}

int element_string(const Element* value, string& out) {
    if (value == nullptr || value->type() != KZ_STRING) {
        return 0;
    }
    value->to_string(out);
    return 1;
}

int element_int_vector(const Element* value, Vector<int>& out) {
    if (value == nullptr || value->type() != KZ_ARRAY) {
        return 0;
    }
    Vector<string> texts;
    value->to_vector(texts);
    Vector<int> numbers;
    for (int i = 0; i < texts.size(); ++i) {
        const char* text = texts[i].data();
        char* end = nullptr;
        errno = 0;
        long n = std::strtol(text, &end, 10);
        // Empty text needs its own test, because strtol then leaves end on the terminator, as
        // after a good number. "12x" stops at the x, and 3000000000 does not fit an int.
        if (*text == '\0' || end == nullptr || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX) {
            return 0;
        }
        numbers.insert(static_cast<int>(n));
    }
    // Assigned only after every text has parsed, so one bad entry cannot leave a half-filled
    // result.
    out = numbers;
    return 1;
}

Element* allocate_int_vector(const Vector<int>& values) {
    Vector<string> texts;
    for (int i = 0; i < values.size(); ++i) {
        texts.insert(to_string(static_cast<long long>(values[i])));
    }
    return Element::allocate_array(texts);
}

int encode_sequence_header(KzStream& stream, KZ_Specification specification, int count) {
    int tag = specification;
    IntegerElement n(count);
    return stream.route(tag) && n.route(stream);
}

int decode_sequence_count(KzStream& stream, int& count) {
    Element* value = nullptr;
    if (!Element::route_decode(stream, value)) {
        return 0;
    }
    int n = -1;
    int ok = element_int(value, n);
    // The number is copied out first, and the discard comes before the checks so that a refused
    // count releases its element too.
    kz_discard_received(value);
    if (!ok || n < 0 || n > kMaxSequenceCount) {
        return 0;
    }
    count = n;
    return 1;
}
