// Logging for every Kelda program.
//
// dprintfx(flags, format, ...) logs one message when one of its flag bits is enabled. With the bit
// D_CATALOG (0x80) the catalog set, the message number and the default text follow in place of the format:
//     dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(), ...);
// The other bits are debug categories and severities. D_ALWAYS and D_ERROR are always enabled; a message
// whose only bit is D_CATALOG counts as D_ALWAYS. A disabled category costs one bit test: the arguments
// are not formatted.
#pragma once

#include <cstdint>

using DebugFlags = unsigned long long;

constexpr DebugFlags D_ALWAYS = 0x1;
constexpr DebugFlags D_ERROR = 0x2;
constexpr DebugFlags D_CATALOG = 0x80;

namespace kz_dprintf_detail {
// Bits enabled for this process (D_ALWAYS and D_ERROR always among them).
extern DebugFlags enabled_mask;
void emit(DebugFlags flags, ...);
}  // namespace kz_dprintf_detail

// True when a message with these flags would be logged.
inline bool dprintf_flag_is_set(DebugFlags flags) {
    DebugFlags bits = flags & ~D_CATALOG;
    if (bits == 0) {
        return (flags & D_CATALOG) != 0;
    }
    return (bits & kz_dprintf_detail::enabled_mask) != 0;
}

template <typename... Args>
inline void dprintfx(DebugFlags flags, Args... args) {
    if (dprintf_flag_is_set(flags)) {
        kz_dprintf_detail::emit(flags, args...);
    }
}

// Enables or disables debug categories (D_ALWAYS and D_ERROR stay enabled).
void dprintf_set_enabled(DebugFlags mask);
DebugFlags dprintf_enabled();

// The program's name, for the "%1$s" of messages; set once at start-up.
const char* dprintf_command();
void dprintf_set_command(const char* name);
