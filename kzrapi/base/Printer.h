// Printers: the filter and destination of a program's messages.
//
// dprintfx hands every enabled message to the default printer (setDefPrinter). A printer writes a message
// to its printer object when the message's bits meet its debug flags (D_ALWAYS and D_ERROR always do); a
// message of a category that is only in the printer's buffer flags is kept in the in-memory log buffer
// instead, and dumpLogsToFile writes that buffer out on demand (a daemon does so when it exits with an
// error). Without a printer object a printer writes to standard error.
//
// A printer is reference counted (get_ref/rel_ref; deleted when the count returns to 0 from above, a count
// below 0 aborts). Making a printer the default does not take a reference: the owner clears the default
// before it lets the printer go (destroying the default printer also clears the default).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "kzrapi/base/MsgCatalog.h"
#include "kzrapi/base/PrinterObj.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzstring.h"

class Printer {
public:
    // Takes ownership of obj. flags: the debug flags the printer starts with.
    explicit Printer(PrinterObj* obj = nullptr, DebugFlags flags = D_ALWAYS);
    virtual ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // The default printer (null when none); defPrinter and getDefPrinter are the same.
    static Printer* defPrinter();
    static Printer* getDefPrinter() { return defPrinter(); }
    // Makes p (or no printer, with null) the printer of dprintfx; its debug flags become the process's.
    static void setDefPrinter(Printer* p);
    // The default printer's catalog (null when there is no default printer or it has no catalog).
    static std::shared_ptr<const MsgCatalog> defaultCatalog();

    int get_ref(const char* label = nullptr);
    int rel_ref(const char* label = nullptr);
    int ref_count() const;

    PrinterObj* printerObj() const;
    // Replaces (and deletes) the printer object.
    void setPrinterObj(PrinterObj* obj);

    DebugFlags debug_flags() const { return flags_.load(std::memory_order_relaxed); }
    void set_debug_flags(DebugFlags flags);
    // A debug-flag setting in text form (dprintf_parse_flags); D_ALWAYS stays on.
    void set_debug_flags(const char* text);
    bool debug_flag_is_set(DebugFlags flags) const { return (flags & debug_flags()) != 0; }

    // The in-memory log buffer: at most max_bytes of the latest messages of the categories in flags that
    // the debug flags do not already write out. 0 bytes switches the buffer off.
    void set_log_buffer(long long max_bytes, DebugFlags flags);
    DebugFlags buffer_flags() const { return buffer_flags_.load(std::memory_order_relaxed); }
    // Writes the buffered messages to the printer object and empties the buffer: 0 done, -3 the buffer is
    // off, -4 it is empty, -1 they could not be written.
    int dumpLogsToFile();

    void enablePrint(int on = 1);
    void disablePrint();
    int printing() const { return enabled_.load(std::memory_order_relaxed) ? 1 : 0; }
    void flushPrint();

    // Opens the message catalog name for the program; 0 when it was found, -1 when the default texts stand.
    int catalog(const char* name, const char* program, int flags = 0);
    // Installs a catalog (owned; null removes it).
    void setCatalog(MsgCatalog* catalog);
    // The catalog handle, valid until the catalog is replaced; null when none.
    const MsgCatalog* getCatalog() const;
    std::shared_ptr<const MsgCatalog> catalogRef() const;

    // Text put after the time and thread of each log-file line (for example " kzuserproxy(-i) ").
    void set_label(const char* label);
    string label() const;

    // Copies a file into the printer's output (under the printer's lock); -1 when not possible.
    int dcopy(const char* path);

    // Writes one finished message: to the output, to the log buffer, or nowhere, as the flags say.
    void print(DebugFlags flags, const char* text, int length);

protected:
    // The debug flags and buffer flags together (what dprintfx must let through for this printer).
    DebugFlags wanted() const;

private:
    void write_out(const char* text, int length);
    void stamp(std::string& out, const char* text, int length);

    mutable std::mutex mu_;
    PrinterObj* obj_;
    std::atomic<DebugFlags> flags_;
    std::atomic<DebugFlags> buffer_flags_{0};
    std::atomic<bool> enabled_{true};
    std::shared_ptr<const MsgCatalog> catalog_;
    string label_;
    bool at_line_start_ = true;
    long long buffer_max_ = 0;
    long long buffer_bytes_ = 0;
    std::deque<std::string> buffer_;
    mutable std::mutex ref_mu_;
    int refs_ = 0;

    friend void kz_refresh_enabled_mask();
};

// How a process's log file is set up: what the daemons' log hooks return.
struct KzLogSettings {
    string path;
    string debug_flags;         // text form, e.g. "D_LOCKING D_XDR"
    long long max_size = 0;     // bytes; 0: no limit
    int trunc_on_open = 0;      // empty the file when it is opened
    long long buffer_size = 0;  // bytes of the in-memory log buffer; 0: none
    string buffer_flags;        // categories kept in the buffer, text form
};

// The printer of a process's log file.
class KzPrinter : public Printer {
public:
    explicit KzPrinter(PrinterObj* obj = nullptr, DebugFlags flags = D_ALWAYS) : Printer(obj, flags) {}

    // Points the printer at the log file of settings (opening it unless it is already the file in use) and
    // takes the limits and flags from settings; extra_flags are enabled on top (1 keeps D_ALWAYS). On
    // reconfiguration call it again with the new settings. Returns 0, or -1 with errno when the file cannot
    // be opened (the printer then keeps its previous output; limits and flags are taken all the same).
    int initialize(DebugFlags extra_flags, const KzLogSettings& settings);
};

// Recomputes the process's enabled categories from the default printer and the log captures.
void kz_refresh_enabled_mask();
