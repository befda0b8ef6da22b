/*
 * Routes each finished message by its category bits: print sends it through write_out to the
 * printer object or standard error, or stamps it into the memory buffer, which dumpLogsToFile
 * writes out later. mu_ guards the object, catalog, label, buffer and line state; default_lock
 * guards the process-wide default printer. defaultCatalog takes default_lock and then mu_, so code
 * holding mu_ must not ask for default_lock. Changes to the flags, the buffer or the default
 * printer end with kz_refresh_enabled_mask, called after the lock taken for the change is
 * released.
 */
#include "kzrapi/base/Printer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/LogFile.h"
#include "kzrapi/base/dprintf_internal.h"

namespace kz_dprintf_detail {
// Built at the first call, so it is also ready for code that runs during static initialisation.
std::shared_mutex& default_lock() {
    static std::shared_mutex mu;
    return mu;
}
// Gives the slot itself, not a copy: hold default_lock while reading or setting it.
Printer*& default_slot() {
    static Printer* p = nullptr;
    return p;
}
}  // namespace kz_dprintf_detail

using kz_dprintf_detail::default_lock;
using kz_dprintf_detail::default_slot;

Printer::Printer(PrinterObj* obj, DebugFlags flags) : obj_(obj), flags_(flags | D_ALWAYS | D_ERROR) {}

Printer::~Printer() {
    bool was_default = false;
    {
        std::unique_lock<std::shared_mutex> g(default_lock());
        // Another printer may have become the default meanwhile, and its entry must stay.
        if (default_slot() == this) {
            default_slot() = nullptr;
            was_default = true;
        }
    }
    if (was_default) {
        kz_refresh_enabled_mask();
    }
    delete obj_;
}

// The lock covers only the reading of the pointer. No reference is taken, so the owner must keep
// the printer alive while the caller uses it.
Printer* Printer::defPrinter() {
    std::shared_lock<std::shared_mutex> g(default_lock());
    return default_slot();
}

void Printer::setDefPrinter(Printer* p) {
    {
        std::unique_lock<std::shared_mutex> g(default_lock());
        default_slot() = p;
    }
    kz_refresh_enabled_mask();
}

std::shared_ptr<const MsgCatalog> Printer::defaultCatalog() {
    // Held until the catalog reference is copied: the destructor needs this lock exclusively, so
    // the printer cannot go away in between. The returned reference keeps the catalog alive even
    // if it is then replaced.
    std::shared_lock<std::shared_mutex> g(default_lock());
    Printer* p = default_slot();
    return p ? p->catalogRef() : nullptr;
}

int Printer::get_ref(const char*) {
    std::lock_guard<std::mutex> g(ref_mu_);
    return ++refs_;
}

int Printer::rel_ref(const char*) {
    int count;
    {
        std::lock_guard<std::mutex> g(ref_mu_);
        // The count is copied so that neither the tests nor the return value touch the object
        // after "delete this", and the lock is released before its mutex is destroyed. Going from
        // 1 to 0 deletes; from 0 to -1 aborts.
        count = --refs_;
    }
    if (count < 0) {
        std::fprintf(stderr, "%s: reference count of printer %p released below zero (%d).\n",
                     dprintf_command(), static_cast<void*>(this), count);
        std::abort();
    }
    if (count == 0) {
        delete this;
    }
    return count;
}

int Printer::ref_count() const {
    std::lock_guard<std::mutex> g(ref_mu_);
    return refs_;
}

PrinterObj* Printer::printerObj() const {
    std::lock_guard<std::mutex> g(mu_);
    return obj_;
}

void Printer::setPrinterObj(PrinterObj* obj) {
    PrinterObj* old;
    {
        std::lock_guard<std::mutex> g(mu_);
        old = obj_;
        obj_ = obj;
        // The new output has no half-written line, so its first text gets a prefix.
        at_line_start_ = true;
    }
    // Setting the same object again must not delete it; a replaced one is deleted outside the
    // lock.
    if (old != obj) {
        delete old;
    }
}

void Printer::set_debug_flags(DebugFlags flags) {
    flags_.store(flags | D_ALWAYS | D_ERROR, std::memory_order_relaxed);
    kz_refresh_enabled_mask();
}

void Printer::set_debug_flags(const char* text) {
    set_debug_flags(dprintf_parse_flags(text));
}

DebugFlags Printer::wanted() const {
    DebugFlags w = debug_flags();
    std::lock_guard<std::mutex> g(mu_);
    if (buffer_max_ > 0) {
        w |= buffer_flags();
    }
    return w;
}

void Printer::set_log_buffer(long long max_bytes, DebugFlags flags) {
    {
        std::lock_guard<std::mutex> g(mu_);
        buffer_max_ = max_bytes < 0 ? 0 : max_bytes;
        // D_CATALOG is no category; print strips it from the message bits as well.
        buffer_flags_.store(flags & ~D_CATALOG, std::memory_order_relaxed);
        // A smaller limit drops the oldest entries at once, and a limit of 0 empties the buffer.
        while (buffer_bytes_ > buffer_max_ && !buffer_.empty()) {
            buffer_bytes_ -= static_cast<long long>(buffer_.front().size());
            buffer_.pop_front();
        }
    }
    kz_refresh_enabled_mask();
}

int Printer::dumpLogsToFile() {
    std::lock_guard<std::mutex> g(mu_);
    if (buffer_max_ <= 0) {
        return -3;
    }
    if (buffer_.empty()) {
        return -4;
    }
    std::string all = "=== Begin of the log buffer ===\n";
    // The entries were stamped when they were buffered, so the text goes straight to the object,
    // past write_out, and gets no second prefix.
    for (const std::string& s : buffer_) {
        all += s;
        if (!s.empty() && s.back() != '\n') {
            all += '\n';
        }
    }
    all += "=== End of the log buffer ===\n";
    int rc = 0;
    if (obj_ == nullptr) {
        rc = std::fwrite(all.data(), 1, all.size(), stderr) == all.size() ? 0 : -1;
    } else if (obj_->dprintfx(new string(all.data(), static_cast<int>(all.size()))) < 0) {
        rc = -1;
    }
    // After a failed write the entries stay for another attempt.
    if (rc == 0) {
        buffer_.clear();
        buffer_bytes_ = 0;
    }
    return rc;
}

void Printer::enablePrint(int on) {
    enabled_.store(on != 0, std::memory_order_relaxed);
}

void Printer::disablePrint() {
    // Cleared before waiting for mu_, so that new calls of print can already turn back.
    enabled_.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(mu_);
    if (obj_ != nullptr) {
        obj_->disablePrint();
    }
}

void Printer::flushPrint() {
    std::lock_guard<std::mutex> g(mu_);
    if (obj_ != nullptr) {
        obj_->flushPrint();
    } else {
        std::fflush(stderr);
    }
}

int Printer::catalog(const char* name, const char* program, int) {
    MsgCatalog* cat = MsgCatalog::open(name, program);
    if (cat == nullptr) {
        return -1;
    }
    // Reached only with a catalog in hand; when none is found, the installed one stays.
    setCatalog(cat);
    return 0;
}

void Printer::setCatalog(MsgCatalog* catalog) {
    std::shared_ptr<const MsgCatalog> c(catalog);
    std::lock_guard<std::mutex> g(mu_);
    // The old catalog moves into c, which is declared before the guard and so destroyed after it:
    // the lock is already free when the old texts are released.
    catalog_.swap(c);
}

const MsgCatalog* Printer::getCatalog() const {
    std::lock_guard<std::mutex> g(mu_);
    return catalog_.get();
}

std::shared_ptr<const MsgCatalog> Printer::catalogRef() const {
    std::lock_guard<std::mutex> g(mu_);
    return catalog_;
}

void Printer::set_label(const char* label) {
    std::lock_guard<std::mutex> g(mu_);
    label_ = label ? label : "";
}

string Printer::label() const {
    std::lock_guard<std::mutex> g(mu_);
    return label_;
}

int Printer::dcopy(const char* path) {
    std::lock_guard<std::mutex> g(mu_);
    if (obj_ == nullptr) {
        return -1;
    }
    // The copy reaches the object without prefixes; the next printed text starts with one.
    at_line_start_ = true;
    return obj_->dcopy(path);
}

namespace {
long thread_id() {
    // Kept per thread, so the system call is made once in each thread and not for every message.
    thread_local long tid = static_cast<long>(::syscall(SYS_gettid));
    return tid;
}
}  // namespace

// "MM/DD HH:MM:SS.uuuuuu [thread]" then the label (or one blank) before each line.
void Printer::stamp(std::string& out, const char* text, int length) {
    // Needs mu_ held, for label_ and at_line_start_. The time is taken once, so all lines of one
    // text carry the same prefix.
    long long us = kz_now_us();
    time_t secs = static_cast<time_t>(us / 1000000);
    struct tm tm;
    localtime_r(&secs, &tm);
    char prefix[96];
    const char* name = dprintf_thread_name();
    int n;
    if (name != nullptr) {
        n = std::snprintf(prefix, sizeof prefix, "%02d/%02d %02d:%02d:%02d.%06d [%s]", tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us % 1000000), name);
    } else {
        n = std::snprintf(prefix, sizeof prefix, "%02d/%02d %02d:%02d:%02d.%06d [%ld]", tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us % 1000000),
                          thread_id());
    }
    // snprintf returns the length it would have needed. A thread name of 100 characters gives 124,
    // but prefix holds only 95 and the final zero, so the real length is measured.
    if (n < 0 || n >= static_cast<int>(sizeof prefix)) {
        n = static_cast<int>(std::strlen(prefix));
    }
    std::string head(prefix, n);
    head += label_.empty() ? " " : label_.c_str();
    out.reserve(length + head.size() + 8);
    // The line state lasts between calls: "ab" followed by "c\nd\n" gives the two lines "abc" and
    // "d", each with one prefix.
    for (int i = 0; i < length; ++i) {
        if (at_line_start_) {
            out += head;
            at_line_start_ = false;
        }
        out += text[i];
        if (text[i] == '\n') {
            at_line_start_ = true;
        }
    }
}

// Needs mu_ held. Only an object that asks for stamped lines gets the prefix; standard error and
// other objects receive the bare text.
void Printer::write_out(const char* text, int length) {
    if (obj_ == nullptr) {
        std::fwrite(text, 1, length, stderr);
        return;
    }
    if (!obj_->stamps_lines()) {
        obj_->dprintfx(new string(text, length));
        return;
    }
    std::string out;
    stamp(out, text, length);
    obj_->dprintfx(new string(out.data(), static_cast<int>(out.size())));
}

void Printer::print(DebugFlags flags, const char* text, int length) {
    if (!enabled_.load(std::memory_order_relaxed) || length <= 0) {
        return;
    }
    DebugFlags bits = flags & ~D_CATALOG;
    // A message that carries no category bit besides D_CATALOG is treated as D_ALWAYS and so is
    // written out.
    if (bits == 0) {
        bits = D_ALWAYS;
    }
    // Held through the write, so that texts from several threads reach the output whole and the
    // line state matches what was written.
    std::lock_guard<std::mutex> g(mu_);
    // The output comes first: a message written here is not buffered too.
    if (bits & debug_flags()) {
        write_out(text, length);
        return;
    }
    if (buffer_max_ > 0 && (bits & buffer_flags())) {
        std::string entry;
        // A buffered entry always starts with its own prefix. The saved state is put back because
        // the output's current line has not moved.
        bool saved = at_line_start_;
        at_line_start_ = true;
        stamp(entry, text, length);
        at_line_start_ = saved;
        buffer_bytes_ += static_cast<long long>(entry.size());
        buffer_.push_back(std::move(entry));
        // The newest entry stays even when it alone exceeds the limit. With a limit of 100, adding
        // 50 bytes to a buffered 60 makes 110, so the older entry goes and 50 remain.
        while (buffer_bytes_ > buffer_max_ && buffer_.size() > 1) {
            buffer_bytes_ -= static_cast<long long>(buffer_.front().size());
            buffer_.pop_front();
        }
    }
}

int KzPrinter::initialize(DebugFlags extra_flags, const KzLogSettings& settings) {
    int rc = 0;
    PrinterToLogFile* current = dynamic_cast<PrinterToLogFile*>(printerObj());
    // For the same open path only the limit changes: the file is not reopened, so trunc_on_open
    // does not empty it on reconfiguration.
    if (current != nullptr && current->is_open() && current->path() == settings.path) {
        current->set_max_size(settings.max_size);
    } else {
        PrinterToLogFile* log =
            new PrinterToLogFile(settings.path.c_str(), settings.max_size, settings.trunc_on_open);
        // The new file is tried before the old output is given up; setPrinterObj then deletes the
        // old one.
        if (log->is_open()) {
            setPrinterObj(log);
        } else {
            // Deleting the log may change errno, which the caller needs for the reason.
            int saved = errno;
            delete log;
            errno = saved;
            rc = -1;
        }
    }
    set_log_buffer(settings.buffer_size, dprintf_parse_flags(settings.buffer_flags.c_str()));
    set_debug_flags(dprintf_parse_flags(settings.debug_flags.c_str()) | extra_flags);
    return rc;
}
