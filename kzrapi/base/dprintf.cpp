/*
 * Turns a logging call into formatted text, hands it to the installed captures and then to the
 * default printer, or to standard error while no printer is set. Callers test one atomic mask
 * before formatting; kz_refresh_enabled_mask rebuilds it from the printer's or the process mask
 * plus the captures' categories, so a change to one of these has to be followed by a refresh. When
 * emit needs both locks, it takes the default printer's shared lock first and the capture mutex
 * second.
 */
#include "kzrapi/base/dprintf.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf_internal.h"
#include "kzrapi/base/kzformat.h"

namespace {

struct FlagName {
    const char* name;
    DebugFlags bits;
};

// Parsing and printing both use this table, and its order is the order of names in
// dprintf_flags_text. A category missing here would be rejected as a word and printed as a hex
// number.
const FlagName kFlagNames[] = {
    {"D_ALWAYS", D_ALWAYS},
    {"D_ERROR", D_ERROR},
    {"D_THREAD", D_THREAD},
    {"D_LOCKING", D_LOCKING},
    {"D_XDR", D_XDR},
    {"D_CKPT", D_CKPT},
    {"D_ROUTE", D_ROUTE},
    {"D_FULLDEBUG", D_FULLDEBUG},
    {"D_TREEDUMP", D_TREEDUMP},
    {"D_SCHEDULER", D_SCHEDULER},
    {"D_CONFIG", D_CONFIG},
    {"D_STEP", D_STEP},
    {"D_HIERARCHICAL", D_HIERARCHICAL},
    {"D_STEPDUMP", D_STEPDUMP},
    {"D_ADAPTER", D_ADAPTER},
    {"D_JOBQUEUE", D_JOBQUEUE},
    {"D_HEARTBEAT", D_HEARTBEAT},
    {"D_ARRIVAL", D_ARRIVAL},
    {"D_REFCOUNT", D_REFCOUNT},
    {"D_SCALEACROSS", D_SCALEACROSS},
    {"D_CREDENTIAL", D_CREDENTIAL},
    {"D_FAIRSHARE", D_FAIRSHARE},
    {"D_AFFINITY", D_AFFINITY},
    {"D_TRANSACTION", D_TRANSACTION},
    {"D_NETWORKS", D_NETWORKS},
};

std::mutex g_stderr_mu;
std::atomic<DebugFlags> g_process_mask{D_ALWAYS | D_ERROR};
// Set by the main thread as the program parses its options, read by every thread that logs (the signal
// thread runs by then).
std::atomic<const char*> g_command{"kelda"};

// Installed log captures.
std::mutex g_capture_mu;
std::vector<LogCapture*>& captures() {
    static std::vector<LogCapture*> v;
    return v;
}
std::atomic<int> g_capture_count{0};

thread_local char t_thread_name[32];

// The categories that log captures enable.
DebugFlags capture_extra() {
    DebugFlags extra = 0;
    std::lock_guard<std::mutex> cg(g_capture_mu);
    for (LogCapture* c : captures()) {
        extra |= c->enabled();
    }
    return extra;
}

}  // namespace

namespace kz_dprintf_detail {
std::atomic<DebugFlags> enabled_mask{D_ALWAYS | D_ERROR};

DebugFlags process_mask() {
    return g_process_mask.load(std::memory_order_relaxed);
}
void set_process_mask(DebugFlags mask) {
    g_process_mask.store(mask, std::memory_order_relaxed);
}

// The arguments are read in the order the flags announce: with D_CATALOG the set and number come
// first, then the format. Another order would misread all that follows.
void emit(DebugFlags flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int set = 0;
    int number = 0;
    if (flags & D_CATALOG) {
        set = va_arg(ap, int);
        number = va_arg(ap, int);
    }
    const char* format = va_arg(ap, const char*);

    // The default printer cannot change (nor be destroyed by its owner's clean-up) while it prints.
    std::shared_lock<std::shared_mutex> g(default_lock());
    Printer* p = default_slot();
    const char* text = nullptr;
    std::shared_ptr<const MsgCatalog> cat;
    if ((flags & D_CATALOG) && p != nullptr) {
        cat = p->catalogRef();
        if (cat) {
            text = cat->get(set, number);
        }
    }
    string s = kz_vformat_as(text, format, ap);
    va_end(ap);

    // A relaxed read is enough as a hint; the list itself is read under the mutex. Captures get
    // the text before the printer does, so they also see messages that are dropped below.
    if (g_capture_count.load(std::memory_order_relaxed) > 0) {
        std::lock_guard<std::mutex> cg(g_capture_mu);
        for (LogCapture* c : captures()) {
            c->add(flags, s.data(), s.length());
        }
    }
    if (p != nullptr) {
        p->print(flags, s.data(), s.length());
        return;
    }
    // No printer: a category that a log capture enabled on its own is not shown.
    DebugFlags bits = flags & ~D_CATALOG;
    // A catalog-only message has no other bits and is shown. With the process mask at its initial
    // 0x3, a D_XDR message (0x40) enabled just by a capture ends here.
    if (bits != 0 && (bits & (process_mask() | D_ALWAYS | D_ERROR)) == 0) {
        return;
    }
    std::lock_guard<std::mutex> sg(g_stderr_mu);
    std::fwrite(s.data(), 1, s.length(), stderr);
}
}  // namespace kz_dprintf_detail

// Formats first and passes the result through "%s", so a percent sign in the finished text is not
// read as a conversion. The catalog bit is cleared because emit would otherwise take a set and
// number from the arguments.
void vvdprintf(unsigned long long flags, const char* format, va_list args) {
    DebugFlags plain = static_cast<DebugFlags>(flags) & ~D_CATALOG;
    if (format == nullptr || !dprintf_flag_is_set(plain)) {
        return;
    }
    va_list copy;
    va_copy(copy, args);
    string text = kz_vformat_as(nullptr, format, copy);
    va_end(copy);
    kz_dprintf_detail::emit(plain, "%s", text.data());
}

using kz_dprintf_detail::default_lock;
using kz_dprintf_detail::default_slot;

// With no printer, a process mask of 0x3 and one capture enabling D_XDR, the result is 0x43.
// D_ALWAYS and D_ERROR are added last, so no source can switch them off.
void kz_refresh_enabled_mask() {
    DebugFlags mask;
    {
        std::shared_lock<std::shared_mutex> g(default_lock());
        Printer* p = default_slot();
        mask = p ? p->wanted() : kz_dprintf_detail::process_mask();
    }
    mask |= capture_extra();
    kz_dprintf_detail::enabled_mask.store(mask | D_ALWAYS | D_ERROR, std::memory_order_relaxed);
}

void dprintf_set_enabled(DebugFlags mask) {
    Printer* p;
    {
        std::shared_lock<std::shared_mutex> g(default_lock());
        p = default_slot();
        if (p == nullptr) {
            kz_dprintf_detail::set_process_mask(mask | D_ALWAYS | D_ERROR);
        }
    }
    if (p != nullptr) {
        p->set_debug_flags(mask);  // refreshes the mask
        return;
    }
    kz_refresh_enabled_mask();
}

DebugFlags dprintf_enabled() {
    return kz_dprintf_detail::enabled_mask.load(std::memory_order_relaxed);
}
const char* dprintf_command() {
    return g_command.load(std::memory_order_acquire);
}
// Keeps the pointer, not a copy, so the name has to outlive its last use. The release store pairs
// with the acquire load in dprintf_command, which makes the characters visible to the reading
// thread.
void dprintf_set_command(const char* name) {
    g_command.store(name, std::memory_order_release);
}

// Words apply from left to right: "D_ALL -D_XDR" leaves out D_XDR, while "-D_XDR D_ALL" keeps it.
// A null text gives 0.
DebugFlags dprintf_parse_flags(const char* text, string* unknown) {
    DebugFlags mask = 0;
    if (text == nullptr) {
        return 0;
    }
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\n' || *p == '\r') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '\n' && *p != '\r') {
            ++p;
        }
        std::string word(start, p - start);
        bool remove = false;
        std::string name = word;
        if (name.size() > 1 && name[0] == '-') {
            remove = true;
            name.erase(0, 1);
        }
        DebugFlags bits = 0;
        bool known = false;
        if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
            char* stop;
            errno = 0;
            // Base 0 reads a leading 0x as hex and a leading 0 as octal, so "010" is 8. Trailing
            // characters, as in "12x", or an overflow leave the word unknown.
            unsigned long long v = std::strtoull(name.c_str(), &stop, 0);
            if (*stop == '\0' && errno == 0) {
                bits = v;
                known = true;
            }
        } else {
            std::string upper = name;
            std::transform(upper.begin(), upper.end(), upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (upper == "D_ALL") {
                bits = D_ALL;
                known = true;
            }
            for (const FlagName& f : kFlagNames) {
                if (upper == f.name) {
                    bits = f.bits;
                    known = true;
                }
            }
        }
        if (!known) {
            if (unknown != nullptr) {
                if (!unknown->empty()) {
                    *unknown += " ";
                }
                *unknown += word.c_str();
            }
            continue;
        }
        // The catalog bit says how arguments are laid out and is no category, so a number such as
        // 0xC0 contributes 0x40 only.
        bits &= ~D_CATALOG;
        if (remove) {
            mask &= ~bits;
        } else {
            mask |= bits;
        }
    }
    return mask;
}

// For example, 0x64 gives "D_LOCKING D_XDR 0x4", since the named bits 0x20 and 0x40 are taken out
// of rest first.
string dprintf_flags_text(DebugFlags mask) {
    string out;
    DebugFlags rest = mask & ~D_CATALOG;
    for (const FlagName& f : kFlagNames) {
        if ((rest & f.bits) == f.bits) {
            if (!out.empty()) {
                out += " ";
            }
            out += f.name;
            rest &= ~f.bits;
        }
    }
    if (rest != 0) {
        if (!out.empty()) {
            out += " ";
        }
        out += kz_format("0x%llx", rest);
    }
    return out;
}

void dprintf_set_thread_name(const char* name) {
    if (name == nullptr) {
        t_thread_name[0] = '\0';
        return;
    }
    std::snprintf(t_thread_name, sizeof t_thread_name, "%s", name);
}

// The name lives in this thread's own buffer, cut to fit. The buffer starts zeroed, so an unnamed
// thread, like one given an empty name, answers nullptr.
const char* dprintf_thread_name() {
    return t_thread_name[0] ? t_thread_name : nullptr;
}

// ---- LogCapture

struct LogCapture::State {
    mutable std::mutex mu;
    std::vector<Message> messages;
};

// Registers before refreshing: the refresh collects the categories from the list, and doing it
// earlier would miss this capture's.
LogCapture::LogCapture(DebugFlags enable) : state_(new State), enabled_(enable & ~D_CATALOG) {
    {
        std::lock_guard<std::mutex> cg(g_capture_mu);
        captures().push_back(this);
        g_capture_count.fetch_add(1);
    }
    kz_refresh_enabled_mask();
}

// Leaving the list under the mutex waits for an emit that is walking it, so that emit has finished
// with state_ before it is deleted. The refresh then drops the categories that only this capture
// wanted.
LogCapture::~LogCapture() {
    {
        std::lock_guard<std::mutex> cg(g_capture_mu);
        auto& v = captures();
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
        g_capture_count.fetch_sub(1);
    }
    kz_refresh_enabled_mask();
    delete state_;
}

void LogCapture::add(DebugFlags flags, const char* text, int length) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->messages.push_back(Message{flags, std::string(text, length)});
}

std::vector<LogCapture::Message> LogCapture::messages() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->messages;
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> g(state_->mu);
    std::string all;
    for (const Message& m : state_->messages) {
        all += m.text;
    }
    return all;
}

// Works on the copy that text() makes under its lock; this method must not hold that lock itself,
// as the mutex is not recursive. "a\n\nb" gives "a", "" and "b".
std::vector<std::string> LogCapture::lines() const {
    std::string all = text();
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', start)) {
        out.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    if (start < all.size()) {
        out.push_back(all.substr(start));
    }
    return out;
}

int LogCapture::count(const char* part) const {
    std::lock_guard<std::mutex> g(state_->mu);
    int n = 0;
    for (const Message& m : state_->messages) {
        if (m.text.find(part) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->messages.clear();
}

string kz_dprintf_detail::vformat_catalog(DebugFlags flags, int set, int number, const char* format,
                                          va_list ap) {
    const char* text = nullptr;
    std::shared_ptr<const MsgCatalog> cat;
    if (flags & D_CATALOG) {
        cat = Printer::defaultCatalog();
        if (cat) {
            text = cat->get(set, number);
        }
    }
    return kz_vformat_as(text, format, ap);
}

// The new text is complete before buffer is assigned, so an argument may point into the buffer's
// old text.
string& kz_dprintf_detail::format_to(string& buffer, DebugFlags flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int set = 0;
    int number = 0;
    if (flags & D_CATALOG) {
        set = va_arg(ap, int);
        number = va_arg(ap, int);
    }
    const char* format = va_arg(ap, const char*);
    buffer = vformat_catalog(flags, set, number, format, ap);
    va_end(ap);
    return buffer;
}
