/*
 * Turns a specification number into a name for the logs, by binary search over a small sorted
 * table.
 */
#include "kzrapi/model/Specification.h"

#include <cstdio>

namespace {

struct SpecificationName {
    KZ_Specification number;
    const char* name;
};

// Names of the specifications the framework's classes route, in number order.
constexpr SpecificationName kNames[] = {
    {2001, "ATTRIBUTED_LIST_ENTRIES"},
    {2002, "ATTRIBUTED_LIST_MODE"},
    {2003, "ATTRIBUTED_LIST_LOCATE_EXISTING"},
    {5001, "CONTEXT_LIST_ELEMENTS"},
    {5002, "CONTEXT_LIST_MODE"},
    {5003, "CONTEXT_LIST_OWNS_ELEMENTS"},
    {5004, "CONTEXT_LIST_LOCATE_EXISTING"},
};

}  // namespace

const char* specification_name(KZ_Specification specification) {
    int lo = 0;
    int hi = static_cast<int>(sizeof kNames / sizeof kNames[0]) - 1;
    // The search relies on kNames ascending by number: 5003 tests index 3 (5001), then index 5,
    // and is found.
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (kNames[mid].number == specification) {
            return kNames[mid].name;
        }
        if (kNames[mid].number < specification) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    // One buffer per thread: the next unnamed number looked up on the same thread overwrites this
    // text.
    static thread_local char unknown[40];
    std::snprintf(unknown, sizeof unknown, "SPECIFICATION_%d", specification);
    return unknown;
}
