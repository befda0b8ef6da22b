#include "kzrapi/base/dprintf.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kz_dprintf_detail {
DebugFlags enabled_mask = D_ALWAYS | D_ERROR;

void emit(DebugFlags flags, ...) {
    static std::mutex mu;
    va_list ap;
    va_start(ap, flags);
    const char* format;
    if (flags & D_CATALOG) {
        (void)va_arg(ap, int);  // catalog set
        (void)va_arg(ap, int);  // message number
    }
    format = va_arg(ap, const char*);
    std::lock_guard<std::mutex> lock(mu);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}
}  // namespace kz_dprintf_detail

static const char* g_command = "kelda";

void dprintf_set_enabled(DebugFlags mask) { kz_dprintf_detail::enabled_mask = mask | D_ALWAYS | D_ERROR; }
DebugFlags dprintf_enabled() { return kz_dprintf_detail::enabled_mask; }
const char* dprintf_command() { return g_command; }
void dprintf_set_command(const char* name) { g_command = name; }
