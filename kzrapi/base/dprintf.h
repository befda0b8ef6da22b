// Logging for every Kelda program.
//
// dprintfx(flags, format, ...) logs one message when one of its flag bits is enabled. With the bit
// D_CATALOG (0x80) the catalog set, the message number and the default text follow in place of the format:
//     dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(), ...);
// The other bits are debug categories and severities. D_ALWAYS and D_ERROR are always enabled; a message
// whose only bit is D_CATALOG counts as D_ALWAYS. A disabled category costs one bit test: the arguments
// are not formatted.
//
// Messages go to the default printer (Printer::setDefPrinter, Printer.h), which for a daemon is its log
// file; before one is set they go to standard error. A catalog message takes the text of (set, number)
// from the default printer's message catalog when it holds one whose conversions match the default text's,
// else the default text. Positional conversions ("%2$s") work in every format. See README.md in this
// directory for the category names and the catalog file format.
#pragma once

#include <cstdarg>

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "kzrapi/base/kzstring.h"

using DebugFlags = unsigned long long;

constexpr DebugFlags D_ALWAYS = 0x1;
constexpr DebugFlags D_ERROR = 0x2;
constexpr DebugFlags D_CATALOG = 0x80;

// Debug categories (the names are those of the debug-flag settings, see dprintf_parse_flags).
constexpr DebugFlags D_THREAD = 0x10;                // thread start and stop
constexpr DebugFlags D_LOCKING = 0x20;               // lock and reference traces
constexpr DebugFlags D_XDR = 0x40;                   // record traces
constexpr DebugFlags D_CKPT = 0x200;                 // checkpoint
constexpr DebugFlags D_ROUTE = 0x400;                // routing of objects on streams
constexpr DebugFlags D_FULLDEBUG = 0x800;            // step-by-step progress of the helper programs
constexpr DebugFlags D_TREEDUMP = 0x8000;            // tree dumps
constexpr DebugFlags D_SCHEDULER = 0x20000;          // scheduler and daemon event traces
constexpr DebugFlags D_CONFIG = 0x80000;             // configuration service
constexpr DebugFlags D_STEP = 0x100000;              // step lifecycle, start and order progress
constexpr DebugFlags D_HIERARCHICAL = 0x200000;      // tree messages
constexpr DebugFlags D_STEPDUMP = 0x400000;          // step dumps
constexpr DebugFlags D_ADAPTER = 0x800000;           // network adapters
constexpr DebugFlags D_JOBQUEUE = 0x1000000;         // job queue size traces
constexpr DebugFlags D_HEARTBEAT = 0x2000000;        // adapter heartbeats
constexpr DebugFlags D_ARRIVAL = 0x100000000;        // job arrival and recurring jobs
constexpr DebugFlags D_REFCOUNT = 0x200000000;       // transaction and object reference traces
constexpr DebugFlags D_SCALEACROSS = 0x800000000;    // scale-across traces
constexpr DebugFlags D_CREDENTIAL = 0x1000000000;    // credential switching
constexpr DebugFlags D_FAIRSHARE = 0x2000000000;     // fair share
constexpr DebugFlags D_AFFINITY = 0x4000000000;      // CPU affinity
constexpr DebugFlags D_TRANSACTION = 0x20000000000;  // "@@@" transaction traces
constexpr DebugFlags D_NETWORKS = 0x80000000000;     // virtual addresses and networks
// Every category.
constexpr DebugFlags D_ALL = ~D_CATALOG;

namespace kz_dprintf_detail {
// Bits enabled for this process (D_ALWAYS and D_ERROR always among them).
extern std::atomic<DebugFlags> enabled_mask;
void emit(DebugFlags flags, ...);
}  // namespace kz_dprintf_detail

// True when a message with these flags would be logged.
inline bool dprintf_flag_is_set(DebugFlags flags) {
    DebugFlags bits = flags & ~D_CATALOG;
    if (bits == 0) {
        return (flags & D_CATALOG) != 0;
    }
    return (bits & kz_dprintf_detail::enabled_mask.load(std::memory_order_relaxed)) != 0;
}

template <typename... Args>
inline void dprintfx(DebugFlags flags, Args... args) {
    static_assert((std::is_trivially_copyable_v<Args> && ...),
                  "dprintfx arguments pass through '...': give texts as const char* (string::data())");
    if (dprintf_flag_is_set(flags)) {
        kz_dprintf_detail::emit(flags, args...);
    }
}

// A message in printf form from a va_list (no catalog form): the logger that libraries outside the
// framework are given (the database library's dbtrace_register).
void vvdprintf(unsigned long long flags, const char* format, va_list args);

// Formats a message as dprintfx would into buffer, replacing its text, instead of logging it. With D_CATALOG
// in flags the catalog set, the message number and the default text follow (the default printer's catalog
// text is used when it has one that matches), otherwise the format follows at once. The other flag bits
// select nothing here. Answers the buffer.
namespace kz_dprintf_detail {
string& format_to(string& buffer, DebugFlags flags, ...);
}  // namespace kz_dprintf_detail
template <typename... Args>
inline string& dprintfToBuf(string& buffer, DebugFlags flags, Args... args) {
    static_assert((std::is_trivially_copyable_v<Args> && ...),
                  "dprintfToBuf arguments pass through '...': give texts as const char* (string::data())");
    return kz_dprintf_detail::format_to(buffer, flags, args...);
}

// Enables or disables debug categories (D_ALWAYS and D_ERROR stay enabled). With a default printer this
// sets that printer's debug flags.
void dprintf_set_enabled(DebugFlags mask);
DebugFlags dprintf_enabled();

// The program's name, for the "%1$s" of messages; set once at start-up.
const char* dprintf_command();
void dprintf_set_command(const char* name);

// Turns a debug-flag setting such as "D_LOCKING D_XDR" into a mask. Words are separated by blanks or commas
// and compared without case; a word may also be a number (decimal or 0x hex); "-D_XDR" removes a category;
// "D_ALL" is every category. Unknown words are skipped and, when unknown is given, listed in it.
DebugFlags dprintf_parse_flags(const char* text, string* unknown = nullptr);
// The names of the categories of a mask ("D_LOCKING D_XDR"), bits without a name as one hex number.
string dprintf_flags_text(DebugFlags mask);

// The name that this thread's log lines carry (at most 31 characters; nullptr: its thread id).
void dprintf_set_thread_name(const char* name);
const char* dprintf_thread_name();

// Collects every message logged while it exists, whatever printer is set, for tests. The texts are the
// formatted messages without the log-file prefix. Constructing it with categories enables them (on top of
// the current ones) until it is destroyed.
class LogCapture {
public:
    struct Message {
        DebugFlags flags;
        std::string text;
    };

    explicit LogCapture(DebugFlags enable = 0);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Message> messages() const;
    // All messages, one after the other.
    std::string text() const;
    // That text's lines, without their line ends (a last line without one counts too).
    std::vector<std::string> lines() const;
    // Number of messages that contain part.
    int count(const char* part) const;
    bool contains(const char* part) const { return count(part) > 0; }
    void clear();

    // Called for each message while the capture is installed.
    void add(DebugFlags flags, const char* text, int length);
    DebugFlags enabled() const { return enabled_; }

private:
    struct State;
    State* state_;
    DebugFlags enabled_;
};
