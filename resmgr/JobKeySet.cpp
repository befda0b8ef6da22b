/*
 * Routes a key set through a stream as its name followed by its range start, logging the outcome
 * of each field.
 */
#include "resmgr/JobKeySet.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr KZ_Specification kName = 150001;
constexpr KZ_Specification kStart = 150002;

int routed(int ok, const char* name, KZ_Specification spec) {
    static const char* fn = "virtual int JobKeySet::routeFastPath(KzStream&)";
    if (!ok) {
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(), name,
                 static_cast<long>(spec), fn);
        return 0;
    }
    dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), name, static_cast<long>(spec), fn);
    return 1;
}

}  // namespace

int JobKeySet::routeFastPath(KzStream& stream) {
    // The && stops at a failed name, so the start is not routed after it, and 1 means that both
    // fields passed.
    return routed(stream.route(name_), "_name", kName) &&
           routed(stream.route(start_), "_job_key_range_start", kStart);
}
