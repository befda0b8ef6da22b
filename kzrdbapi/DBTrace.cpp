/*
 * Filters the library's messages and passes them to the registered function or standard error. The
 * switch and the function are atomics, so they can be changed while other threads trace.
 */
#include "kzrdbapi/DBTrace.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<bool> g_on{false};
std::atomic<DBTraceFunction> g_function{nullptr};
}  // namespace

void dbtrace_config(int on) {
    g_on.store(on != 0);
}

void dbtrace_register(DBTraceFunction function) {
    g_function.store(function);
}

bool dbtrace_on() {
    return g_on.load();
}

void dbtrace(unsigned long long flags, const char* format, ...) {
    if ((flags & DB_TRACE_ERROR) == 0 && !g_on.load()) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    // Loaded once, so the null test and the call see the same pointer.
    DBTraceFunction f = g_function.load();
    if (f != nullptr) {
        f(flags, format, ap);
    } else {
        std::vfprintf(stderr, format, ap);
    }
    va_end(ap);
}
