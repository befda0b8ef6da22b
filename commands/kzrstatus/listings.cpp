// kzrstatus's listings: the standard, formatted and raw listings, the consumable resources, the MCMs, the
// adapters, the regions, the long listing and the summary.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "commands/kzrstatus/kzrstatus.h"
#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/Machine.h"

// Set by Set_ShortFormat_Flags and Set_F_FORMAT_Flags from the records, then read by
// init_default_disp_recs to choose column widths. Nothing here clears them, so once one record has
// widened a column it stays wide for later listings of the same run.
int ShortFormat_wide = 0;
int F_FORMAT_virt_mem_64 = 0;
int F_FORMAT_real_mem_64 = 0;
int F_FORMAT_exe_disk_64 = 0;
int F_FORMAT_load_avg_large = 0;

namespace {

// The columns (init_default_disp_recs).
enum Column {
    // The prefixes group the columns by listing: S_ for the standard one, R_ for the resources, F_
    // for the chosen fields. Each value indexes dispRecs, so COLUMNS has to stay last to size the
    // array.
    S_NAME,
    S_SCHEDD,
    S_INQ,
    S_ACT,
    S_STARTD,
    S_LDAVG,
    S_IDLE,
    S_ARCH,
    S_OPSYS,
    R_MACHINE,
    R_RESOURCES,
    F_NAME,
    F_SCA,
    F_STA,
    F_SCS,
    F_STS,
    F_INQ,
    F_ACT,
    F_LDAVG,
    F_IDLE,
    F_OPSYS,
    F_ARCH,
    F_VMEM,
    F_MEM,
    F_DISK,
    F_CPUS,
    F_CM,
    COLUMNS
};
// Shared by the listings and changed while they run: init_default_disp_recs fills it,
// resize_disp_rec adjusts widths, and cell reads the result. A width changed after the header is
// printed would put the rows out of line with it.
DISPLAY_RECORD dispRecs[COLUMNS];

// The categories of -f and -r: keyword, code, formatted column.
const struct {
    const char* keyword;
    // The codes are distinct powers of two, yet they are compared as whole values and never
    // combined into a mask. Each must match a case label in category_value, which gives an empty
    // text for a code it does not know.
    int code;
    Column column;
} kCategories[] = {{"n", 1, F_NAME},   {"sca", 2, F_SCA},    {"sta", 4, F_STA},      {"scs", 8, F_SCS},
                   {"sts", 16, F_STS}, {"inq", 32, F_INQ},   {"act", 64, F_ACT},     {"l", 128, F_LDAVG},
                   {"i", 256, F_IDLE}, {"o", 512, F_OPSYS},  {"a", 1024, F_ARCH},    {"v", 4096, F_VMEM},
                   {"m", 8192, F_MEM}, {"d", 16384, F_DISK}, {"cpu", 32768, F_CPUS}, {"cm", 65536, F_CM}};

const char* catalog_text(int set, int number, const char* text) {
    return kz_catgets(catd, set, number, text);
}

// The text is passed as an argument and not as the format, so a percent sign in a machine name or
// resource is printed as it stands.
void print_line(const std::string& text) {
    dprintfx(0x83, 15, 6, "%1$s\n", text.c_str());
}

// Lines printed in blocks of about 64 KB: one message (and one write) per block, not per line.
class LineBlock {
public:
    // The last, partly filled block is printed only here, so the listing is complete once the
    // object goes out of scope. Anything printed directly while lines are still held would come
    // out ahead of them.
    ~LineBlock() { flush(); }
    void add(const std::string& line) {
        if (!text_.empty()) {
            text_ += "\n";
        }
        text_ += line;
        // The size is tested after the append, so a line is never split between blocks and a block
        // can exceed 65536 bytes by part of its last line. No newline ends the block because
        // print_line adds it.
        if (text_.size() >= 65536) {
            flush();
        }
    }
    void flush() {
        if (!text_.empty()) {
            print_line(text_);
            text_.clear();
        }
    }

private:
    std::string text_;
};

// Keeps a count inside its column: with a limit of 999999, -5 gives 0 and 1000000 gives 999999.
int p_imax(int v, int limit) {
    return v < 0 ? 0 : std::min(v, limit);
}

// Unlike p_imax, a negative value becomes -1 and not 0, so it stays distinguishable from a real
// zero.
long long z_imax64(long long v, long long limit) {
    return v < 0 ? -1 : std::min(v, limit);
}

double p_dmax(double v, double limit) {
    return v < 0 ? 0.0 : std::min(v, limit);
}

const char* p_ndec(double v) {
    return v < 99.99 ? "%.2f" : v < 999.9 ? "%.1f" : "%.0f";
}

// The text in the column as print_with_width sets it (width > 0 padded and cut, < 0 padded, 0 as it is),
// without a formatted message per cell.
std::string cell(Column c, const std::string& text, int right = 0) {
    int w = dispRecs[c].width;
    size_t width = static_cast<size_t>(w < 0 ? -w : w);
    // Only a positive width cuts. With width 6, "abcdefgh" becomes "abcdef", while width -6 leaves
    // it whole and pads only shorter texts. The cut keeps the leading characters, so a number that
    // is too long would lose its low digits; callers cap numbers or widen the column first.
    std::string out = w > 0 && text.size() > width ? text.substr(0, width) : text;
    if (out.size() < width) {
        out.insert(right ? 0 : out.size(), width - out.size(), ' ');
    }
    return out;
}

void print_header(const std::vector<Column>& columns) {
    std::string line;
    for (Column c : columns) {
        const char* header =
            catalog_text(dispRecs[c].catalog_set, dispRecs[c].message_number, dispRecs[c].header);
        // The header text from the catalog may differ in length from the default one, so it goes
        // to resize_disp_rec before its cell is built. Rows must be set after this call, since
        // they read the same widths.
        resize_disp_rec(&dispRecs[c], header);
        if (!line.empty()) {
            line += " ";
        }
        line += cell(c, header);
    }
    print_line(line);
}

// The value of a category in the formatted (raw false) or the raw listing.
std::string category_value(int code, const MACH_STATUS_SHORT* r, bool raw) {
    auto number64 = [&](long long v, int wide) {
        if (raw) {
            return kz_format("%lld", v);
        }
        // The wide form is chosen for the whole column, not per value. In the narrow form the
        // value is limited to INT_MAX before the cast, because casting a larger long long to int
        // would not keep its value.
        return wide ? kz_format("%lld", z_imax64(v, LLONG_MAX))
                    : kz_format("%d", z_imax(static_cast<int>(std::min<long long>(v, INT_MAX)), INT_MAX));
    };
    switch (code) {
        case 1:
            return r->name;
        case 2:
            return kz_format("%d", r->schedd_avail).data();
        case 4:
            return kz_format("%d", r->startd_avail).data();
        case 8:
            return raw ? r->schedd_state : ShortenState(r->schedd_state.c_str());
        case 16:
            return raw ? r->startd_state : ShortenState(r->startd_state.c_str());
        case 32:
            return kz_format("%d", raw ? r->inq : p_imax(r->inq, 999999)).data();
        case 64:
            return kz_format("%d", raw ? r->act : p_imax(r->act, 999999)).data();
        case 128:
            // A load over 999.99 turns to exponent form, 1234.5 becoming 1.23e+03. The formatted
            // listing does so only with F_FORMAT_load_avg_large set, the flag that also widens the
            // column to 11.
            return kz_format(r->load_avg > 999.99 && (raw || F_FORMAT_load_avg_large) ? "%.2e" : "%.2f",
                             r->load_avg)
                .data();
        case 256:
            return kz_format("%d", raw ? r->idle : p_imax(r->idle, 9999)).data();
        case 512:
            return r->opsys;
        case 1024:
            return r->arch;
        case 4096:
            return number64(r->free_vmem, F_FORMAT_virt_mem_64).data();
        case 8192:
            return number64(r->memory, F_FORMAT_real_mem_64).data();
        case 16384:
            return number64(r->free_disk, F_FORMAT_exe_disk_64).data();
        case 32768:
            return kz_format("%d", raw ? r->cpus : z_imax(r->cpus, 9999)).data();
        case 65536:
            return kz_format("%d", r->custom_metric).data();
        default:
            return std::string();
    }
}

Column column_of(int code) {
    for (const auto& c : kCategories) {
        if (c.code == code) {
            return c.column;
        }
    }
    // An unknown code falls back to the name column, so callers always get a valid index into
    // dispRecs. Codes accepted by CheckUserFormat are found in the table above.
    return F_NAME;
}

// The long listing of one machine, printed whole at its end.
std::string long_text;

// A long-listing line: the label in 20 columns, "= ", the value.
void long_line(int number, const char* label, const std::string& value) {
    // The label is built into the format first: "Name" gives "Name", 16 blanks and "= %1$s", the
    // doubled percent sign leaving %1$s for the second pass. That result is the default text of
    // the message, and the value enters only as its argument.
    std::string format = kz_format("%-20s= %%1$s\n", label).data();
    string line;
    dprintfToBuf(line, 0x83, 15, number, format.c_str(), value.c_str());
    long_text += line.data();
}

std::string kb(long long v) {
    return std::to_string(v) + " kb";
}

std::string mb(long long v) {
    return std::to_string(v) + " mb";
}

std::string time_text(long long seconds) {
    return std::string(NLS_Time_r(seconds).data());
}

}  // namespace

// The keyword must match exactly, including case, and a null category counts as unknown. The
// function does not add the code to codes; that array and its count taken are the caller's to
// maintain.
int CheckUserFormat(const char* category, int* codes, int taken, int* code) {
    for (const auto& c : kCategories) {
        if (category != nullptr && std::string(category) == c.keyword) {
            *code = c.code;
            // The code is already stored at this point, so a caller that gets -2 still learns
            // which category was repeated.
            for (int i = 0; i < taken; ++i) {
                if (codes[i] == c.code) {
                    return -2;
                }
            }
            return 0;
        }
    }
    *code = -1;
    return -1;
}

// Made for qsort over an array of record pointers, hence the extra level of indirection in the
// casts. The keys are tried in the order arch, opsys, name, and the first that differs decides; if
// one record has no arch, that pair is ordered by opsys.
int Name_Comp(const void* a, const void* b) {
    const MACH_STATUS_SHORT* x = *static_cast<MACH_STATUS_SHORT* const*>(a);
    const MACH_STATUS_SHORT* y = *static_cast<MACH_STATUS_SHORT* const*>(b);
    // Each key counts only when both records have it.
    for (auto key : {&MACH_STATUS_SHORT::arch, &MACH_STATUS_SHORT::opsys, &MACH_STATUS_SHORT::name}) {
        const std::string& p = x->*key;
        const std::string& q = y->*key;
        if (!p.empty() && !q.empty()) {
            int c = p.compare(q);
            if (c != 0) {
                return c < 0 ? -1 : 1;
            }
        }
    }
    return 0;
}

void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count) {
    for (int i = 0; i < count && records[0] != nullptr; ++i) {
        // The limits are the largest numbers that fit the normal widths, four digits for InQ and
        // three for Act. One machine with 1000 active jobs widens both columns to 6, which also
        // holds the 999999 cap used by the rows.
        if (records[i]->inq > 9999 || records[i]->act > 999) {
            ShortFormat_wide = 1;
        }
    }
}

void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count) {
    for (int i = 0; i < count && records[0] != nullptr; ++i) {
        const MACH_STATUS_SHORT* r = records[i];
        // 2147483648 is the first value beyond a 32-bit signed int. One such record switches the
        // whole column to 64-bit formatting and width 20, enough for the 19 digits of the largest
        // long long.
        F_FORMAT_virt_mem_64 |= r->free_vmem >= 2147483648LL ? 1 : 0;
        F_FORMAT_real_mem_64 |= r->memory >= 2147483648LL ? 1 : 0;
        F_FORMAT_exe_disk_64 |= r->free_disk >= 2147483648LL ? 1 : 0;
        // Large negative loads count too, since -1000.00 takes eight characters and the normal
        // column has seven.
        F_FORMAT_load_avg_large |= (r->load_avg > 999.99 || r->load_avg < -999.99) ? 1 : 0;
    }
}

// Resets every column to its default, dropping resizes made by an earlier listing. It has to run
// after the flag functions, whose results choose some widths, and before any resize for long
// names, which it would undo.
void init_default_disp_recs() {
    set_disp_rec(&dispRecs[S_NAME], "Name", 15, 213, 25);
    set_disp_rec(&dispRecs[S_SCHEDD], "Schedd", 15, 214, 6);
    set_disp_rec(&dispRecs[S_INQ], "InQ", 15, 215, ShortFormat_wide ? 6 : 4);
    set_disp_rec(&dispRecs[S_ACT], "Act", 15, 216, ShortFormat_wide ? 6 : 3);
    set_disp_rec(&dispRecs[S_STARTD], "Startd", 15, 217, 6);
    set_disp_rec(&dispRecs[S_LDAVG], "LdAvg", 15, 219, 5);
    set_disp_rec(&dispRecs[S_IDLE], "Idle", 15, 220, 4);
    set_disp_rec(&dispRecs[S_ARCH], "Arch", 15, 221, 9);
    set_disp_rec(&dispRecs[S_OPSYS], "OpSys", 15, 222, 9);
    set_disp_rec(&dispRecs[R_MACHINE], "Machine", 15, 225, 30);
    // The negative width pads short resource texts to 49 but never cuts long ones, so a machine's
    // full resource list is shown.
    set_disp_rec(&dispRecs[R_RESOURCES], "Consumable Resource(Total)", 15, 227, -49);
    set_disp_rec(&dispRecs[F_NAME], "Name", 15, 56, 25);
    set_disp_rec(&dispRecs[F_SCA], "ScA", 15, 57, 4);
    set_disp_rec(&dispRecs[F_STA], "StA", 15, 58, 4);
    set_disp_rec(&dispRecs[F_SCS], "Schedd", 15, 59, 8);
    set_disp_rec(&dispRecs[F_STS], "Startd", 15, 60, 8);
    set_disp_rec(&dispRecs[F_INQ], "InQ", 15, 61, 7);
    set_disp_rec(&dispRecs[F_ACT], "Act", 15, 62, 7);
    set_disp_rec(&dispRecs[F_LDAVG], "LdAvg", 15, 64, F_FORMAT_load_avg_large ? 11 : 7);
    set_disp_rec(&dispRecs[F_IDLE], "Idle", 15, 65, 5);
    set_disp_rec(&dispRecs[F_OPSYS], "OpSys", 15, 66, 8);
    set_disp_rec(&dispRecs[F_ARCH], "Arch", 15, 67, 8);
    set_disp_rec(&dispRecs[F_VMEM], "FreeVMemory", 15, 68, F_FORMAT_virt_mem_64 ? 20 : 12);
    set_disp_rec(&dispRecs[F_MEM], "Memory", 15, 69, F_FORMAT_real_mem_64 ? 20 : 12);
    set_disp_rec(&dispRecs[F_DISK], "FreeDisk", 15, 70, F_FORMAT_exe_disk_64 ? 20 : 12);
    set_disp_rec(&dispRecs[F_CPUS], "Cpus", 15, 72, 5);
    set_disp_rec(&dispRecs[F_CM], "CustMetric", 15, 73, 12);
}

void DisplayStandardListing(MACH_STATUS_SHORT** records, int count) {
    Set_ShortFormat_Flags(records, count);
    init_default_disp_recs();
    if (W_option) {
        for (int i = 0; i < count; ++i) {
            // Without W_option the name column keeps its width of 25 and longer names are cut. All
            // names are gone through before the header is printed, so that header and rows use the
            // same final width.
            resize_disp_rec(&dispRecs[S_NAME], records[i]->name.c_str());
        }
    }
    print_header({S_NAME, S_SCHEDD, S_INQ, S_ACT, S_STARTD, S_LDAVG, S_IDLE, S_ARCH, S_OPSYS});
    LineBlock block;
    for (int i = 0; i < count; ++i) {
        const MACH_STATUS_SHORT* r = records[i];
        std::string load = kz_format(p_ndec(r->load_avg), p_dmax(r->load_avg, 99999)).data();
        std::string line = cell(S_NAME, r->name) + " " +
                           cell(S_SCHEDD, ShortenState(r->schedd_state.c_str())) + " " +
                           cell(S_INQ, std::to_string(p_imax(r->inq, 999999)), 1) + " " +
                           cell(S_ACT, std::to_string(p_imax(r->act, 999999)), 1) + " " +
                           cell(S_STARTD, ShortenState(r->startd_state.c_str())) + " " + cell(S_LDAVG, load) +
                           " " + cell(S_IDLE, std::to_string(p_imax(r->idle, 9999)), 1) + " " +
                           cell(S_ARCH, r->arch) + " " + cell(S_OPSYS, r->opsys);
        block.add(line);
    }
}

// The columns appear in the order of codes, as the user chose them. Flags, defaults, name resizing
// and header must run in this sequence, because each step relies on the widths left by the one
// before.
void DisplayFormattedListing(MACH_STATUS_SHORT** records, int count, const int* codes, int ncodes) {
    Set_F_FORMAT_Flags(records, count);
    init_default_disp_recs();
    if (W_option) {
        for (int i = 0; i < count; ++i) {
            resize_disp_rec(&dispRecs[F_NAME], records[i]->name.c_str());
        }
    }
    std::vector<Column> columns;
    for (int i = 0; i < ncodes; ++i) {
        columns.push_back(column_of(codes[i]));
    }
    print_header(columns);
    LineBlock block;
    for (int i = 0; i < count; ++i) {
        std::string line;
        for (int k = 0; k < ncodes; ++k) {
            if (k > 0) {
                line += " ";
            }
            line += cell(columns[static_cast<size_t>(k)], category_value(codes[k], records[i], false));
        }
        block.add(line);
    }
}

void DisplayUser_R_Format(const int* codes, int ncodes, const MACH_STATUS_SHORT* r) {
    if (r == nullptr) {
        return;
    }
    std::string line;
    for (int k = 0; k < ncodes; ++k) {
        // Each value is followed by "!" and the last one is removed below, so codes 1 and 32 on a
        // machine named nodea with 5 queued jobs give "nodea!5". With no codes, an empty line is
        // printed.
        line += category_value(codes[k], r, true) + "!";
    }
    if (!line.empty()) {
        line.pop_back();
    }
    print_line(line);
}

std::string MarkedName(const MACH_STATUS_SHORT* r) {
    std::string name = r->name;
    if (!r->startd_avail) {
        // The result is kept to the 30 characters of the Machine column. A 35-character name
        // becomes 28 characters plus "-#" when the startd is down, or 29 plus "-" when it is up,
        // the "-" showing that the name was cut. With W_option the name stays whole.
        if (!W_option && name.size() > 29) {
            return name.substr(0, 28) + "-#";
        }
        return name + "#";
    }
    if (!W_option && name.size() > 30) {
        return name.substr(0, 29) + "-";
    }
    return name;
}

void DisplayResourceListing(MACH_STATUS_SHORT** records, int count) {
    init_default_disp_recs();
    bool any = false;
    for (int i = 0; i < count; ++i) {
        any = any || !records[i]->resources.empty();
    }
    if (!any) {
        dprintfx(0x83, 15, 207,
                 "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n", MyName,
                 "consumable resources");
        return;
    }
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        std::string n = MarkedName(records[i]);
        // This cap matters only with W_option, as marked names are otherwise at most 30
        // characters. It bounds how far one long name can stretch the column.
        names.push_back(n.size() > 128 ? n.substr(0, 128) : n);
        if (W_option) {
            resize_disp_rec(&dispRecs[R_MACHINE], names.back().c_str());
        }
    }
    print_header({R_MACHINE, R_RESOURCES});
    const char* unit = catalog_text(15, 212, "-");
    string a, b;
    // The separators are made after print_header because only then are the column widths final.
    print_separator(a, &dispRecs[R_MACHINE], unit);
    print_separator(b, &dispRecs[R_RESOURCES], unit);
    print_line(std::string(a.data()) + " " + b.data());
    for (int i = 0; i < count; ++i) {
        if (!records[i]->startd_avail) {
            // The flag is set while the rows are printed, so the footnotes must come after this
            // loop. The other two footnote flags come from building the resource texts, before
            // this function runs.
            some_startd_is_down = 1;
        }
        print_line(cell(R_MACHINE, names[static_cast<size_t>(i)]) + " " +
                   cell(R_RESOURCES, records[i]->resources));
    }
    bool first = true;
    // The blank line is printed once, before the first footnote that applies, and not at all when
    // none does.
    auto footnote = [&](int flag, int number, const char* text) {
        if (flag) {
            if (first) {
                NewLine();
                first = false;
            }
            dprintfx(0x83, 15, number, text);
        }
    };
    footnote(resources_from_startd, 113,
             "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    footnote(resource_generated, 153,
             "Resources with \"<\" appended to their names were created automatically.\n");
    footnote(some_startd_is_down, 111,
             "Kelda_startd daemons of machines with \"#\" appended to their names are down.\n");
}

void DisplayMCMListing(MACH_STATUS_SHORT** records, int count) {
    bool any = false;
    for (int i = 0; i < count; ++i) {
        any = any || !records[i]->mcm.empty();
    }
    if (!any) {
        dprintfx(0x83, 15, 207,
                 "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n", MyName,
                 "MCMs");
        return;
    }
    dprintfx(3, "Machine               MCM details \n");
    dprintfx(3, "--------------------- -------------------------------------------------\n");
    for (int i = 0; i < count; ++i) {
        // Once one machine has MCMs, every machine in the list is printed; one without them shows
        // its marked name followed by an empty line.
        dprintfx(3, "%s\n", MarkedName(records[i]).c_str());
        dprintfx(3, "%s\n", records[i]->mcm.c_str());
    }
}

// A null record prints a line of 79 "=" signs instead of a machine. DisplayRegionFormat and
// DisplayLongFormat pass their own null records here to get the same line.
void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG* r) {
    if (r == nullptr) {
        dprintfx(0x83, 15, 74, "%1$s\n", std::string(79, '=').c_str());
        return;
    }
    dprintfx(3, "%s\n", r->name.c_str());
    if (!r->adapters.empty()) {
        dprintfx(3, "%s\n", r->adapters.c_str());
    } else {
        dprintfx(0x83, 15, 250, "No adapters are available.\n\n");
    }
}

void DisplayRegionFormat(const REGION_STATUS* r) {
    if (r == nullptr) {
        DisplayAdapterLongFormat(nullptr);
        return;
    }
    dprintfx(3, "%s: %s\n", r->name.c_str(), r->active.c_str());
}

std::string AbbreviatedByteFormat2(long long bytes) {
    static const char* const units[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    double v = static_cast<double>(bytes < 0 ? 0 : bytes);
    int u = 0;
    // Each step divides by 1024: 1536 gives "1.5 kb" and 16777216 gives "16 mb". The bound on u
    // keeps the index within units. Plain bytes skip the floating-point format, and a negative
    // count is shown as "0 b".
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    return u == 0 ? std::to_string(bytes < 0 ? 0 : bytes) + " b"
                  : std::string(kz_format("%.3g %s", v, units[u]).data());
}

void DisplayLongFormat(const MACH_STATUS_LONG* r) {
    if (r == nullptr) {
        DisplayAdapterLongFormat(nullptr);
        return;
    }
    auto num = [](long long v) { return std::to_string(v); };
    auto dbl = [](double v) { return std::string(kz_format("%f", v).data()); };
    // An unset or negative page size becomes 0, which prints as "undefined" and makes both page
    // memory products 0. With pages of 16777216 bytes and a count of 4, LargePageMemory reads "64
    // mb".
    long long page = r->large_page_size > 0 ? r->large_page_size : 0;
    // long_text is shared by all long_line calls, so it must be emptied here or the previous
    // machine's lines would be printed again.
    long_text.clear();
    long_line(8, "Name", r->name);
    long_line(9, "Machine", r->machine);
    long_line(10, "Arch", r->arch);
    long_line(11, "OpSys", r->opsys);
    long_line(116, "VirtualMemory", kb(std::max(0LL, r->free_vmem)));
    long_line(117, "Disk", kb(r->free_disk));
    long_line(16, "KeyboardIdle", num(r->idle));
    long_line(118, "Tmp", kb(r->tmp));
    long_line(18, "LoadAvg", dbl(r->load_avg));
    long_line(19, "ConfiguredClasses", r->classes);
    long_line(23, "Pool", r->pool);
    long_line(92, "FabricConnectivity", r->connectivity);
    long_line(24, "Adapter", r->adapters);
    long_line(25, "Feature", r->features);
    long_line(26, "Max_Starters", num(r->max_starters));
    long_line(245, "Max_Dstg_Starters", num(r->max_dstg_starters));
    long_line(131, "Prestarted_Starters", num(r->prestarted));
    long_line(130, "Total Memory", mb(std::max(0LL, r->total_memory)));
    long_line(119, "Memory", mb(std::max(0LL, r->memory)));
    long_line(120, "FreeRealMemory", mb(r->free_real_memory));
    long_line(127, "LargePageSize", page > 0 ? AbbreviatedByteFormat2(page) : std::string("undefined"));
    long_line(128, "LargePageMemory", AbbreviatedByteFormat2(std::max(0LL, r->large_page_count) * page));
    long_line(129, "FreeLargePageMemory", AbbreviatedByteFormat2(std::max(0LL, r->large_page_free) * page));
    long_line(121, "PagesFreed", num(r->pages_freed));
    long_line(122, "PagesScanned", num(r->pages_scanned));
    long_line(123, "PagesPagedIn", num(r->pages_in));
    long_line(124, "PagesPagedOut", num(r->pages_out));
    long_line(98, "ConsumableResources", r->resources);
    long_line(28, "ConfigTimeStamp", time_text(r->config_time));
    long_line(29, "Cpus", num(r->cpus));
    // These two lines bypass the catalog, so their labels are padded by hand to the 20 columns
    // that long_line uses.
    long_text += "RSetSupportType     = " + r->rset_type + "\n";
    if (r->rset_type == "RSET_MCM_AFFINITY") {
        long_text += "Mcms                = " + r->mcm + "\n";
    }
    long_line(30, "Speed", dbl(r->speed));
    long_line(31, "Subnet", r->subnet);
    long_line(32, "MasterMachPriority", dbl(r->master_priority));
    long_line(33, "CustomMetric", num(r->custom_metric));
    long_line(34, "StartdAvail", num(r->startd_avail));
    long_line(35, "State", r->startd_state);
    long_line(36, "EnteredCurrentState", time_text(r->entered_state));
    long_line(37, "START", r->start);
    long_line(38, "SUSPEND", r->suspend);
    long_line(39, "CONTINUE", r->cont);
    long_line(40, "VACATE", r->vacate);
    long_line(41, "KILL", r->kill);
    long_line(82, "Machine Mode", r->machine_mode);
    long_line(43, "ScheddAvail", num(r->schedd_avail));
    long_line(44, "ScheddState", r->schedd_state);
    long_line(45, "ScheddRunning", num(r->running));
    long_line(46, "Pending", num(r->pending));
    long_line(47, "Starting", num(r->starting));
    // Prints idle_jobs; the field r->idle has already gone out under KeyboardIdle.
    long_line(48, "Idle", num(r->idle_jobs));
    long_line(49, "Unexpanded", num(r->unexpanded));
    long_line(50, "Held", num(r->held));
    long_line(51, "Removed", num(r->removed));
    long_line(52, "RemovedPending", num(r->remove_pending));
    long_line(53, "Completed", num(r->completed));
    long_line(54, "TotalJobs", num(r->total_jobs));
    long_line(132, "Running Steps", r->running_steps);
    long_line(211, "SMT", r->smt);
    long_line(251, "Region", r->region);
    long_line(55, "TimeStamp", time_text(r->time_stamp));
    // An interval of 0 leaves out both heartbeat lines, so the retries never appear alone.
    if (r->hb_interval != 0) {
        long_line(247, "AdapterHBInterval", num(r->hb_interval));
        long_line(248, "AdapterHBRetries", num(r->hb_retries));
    }
    // The text is passed as an argument because values such as the START expression may contain
    // percent signs.
    dprintfx(3, "%s", long_text.c_str());
}

void DisplaySummary(const std::vector<MACH_STATUS_SUMMARY>& summary,
                    const std::vector<ARCH_OPSYS_SUMMARY>& arch, const std::vector<std::string>& unlisted,
                    const std::string& api_host) {
    int machines = 0, jobs = 0, tasks = 0;
    for (const ARCH_OPSYS_SUMMARY& e : arch) {
        // The catch-all entry is hidden while it is empty. Skipping it does not disturb the totals
        // as far as machines are concerned, since it has none to add.
        if (e.key == "Unknown Arch" && e.machines == 0) {
            continue;
        }
        dprintfx(0x83, 15, 232, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n",
                 e.key.c_str(), e.machines, e.jobs, e.running_tasks);
        machines += e.machines;
        jobs += e.jobs;
        tasks += e.running_tasks;
    }
    dprintfx(0x83, 15, 233, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n",
             machines, jobs, tasks);
    NewLine();
    if (!api_host.empty()) {
        // Must come before the comparisons below: activeResd decides both the resource manager
        // wording and which machine is spared from the absent list. An empty api_host leaves the
        // earlier value in place.
        activeResd = api_host;
    }
    if (activeResd == ResourceManager) {
        dprintfx(3, "The Resource Manager is defined on %1$s\n\n", ResourceManager.c_str());
    } else {
        dprintfx(3, "The Resource Manager is defined on %1$s, but is unusable\n", ResourceManager.c_str());
        dprintfx(3, "Alternate Resource Manager is serving from %s\n", activeResd.c_str());
        NewLine();
    }
    // The lists point into summary, which must stay unchanged while they are in use.
    std::vector<const MACH_STATUS_SUMMARY*> submit_only, absent;
    for (const MACH_STATUS_SUMMARY& e : summary) {
        // This test comes first, so a submit-only machine that did not report is listed as such
        // and never as absent. The machine serving the query is left out of the absent list as
        // well, even when it is not marked reported.
        if (e.submit_only) {
            submit_only.push_back(&e);
        } else if (!e.reported && Machine::nameCompare(e.name.c_str(), activeResd.c_str()) != 0) {
            absent.push_back(&e);
        }
    }
    if (!submit_only.empty()) {
        if (submit_only.size() == 1) {
            dprintfx(0x83, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
        } else {
            dprintfx(0x83, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
        }
        for (const MACH_STATUS_SUMMARY* e : submit_only) {
            print_line(e->name);
        }
        NewLine();
    }
    if (!absent.empty()) {
        if (absent.size() == 1) {
            dprintfx(0x83, 15, 80, "The following machine is absent\n");
        } else {
            dprintfx(0x83, 15, 81, "The following %1$d machines are marked absent\n",
                     static_cast<int>(absent.size()));
        }
        for (const MACH_STATUS_SUMMARY* e : absent) {
            print_line(e->name);
        }
        NewLine();
    } else {
        dprintfx(0x83, 15, 2, "All machines on the machine_list are present.\n");
    }
    if (!unlisted.empty()) {
        NewLine();
        if (unlisted.size() == 1) {
            dprintfx(0x83, 15, 83, "The following machine is present, but not on the machine_list.\n");
        } else {
            dprintfx(0x83, 15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
                     static_cast<int>(unlisted.size()));
        }
        for (const std::string& n : unlisted) {
            print_line(n);
        }
    }
}
