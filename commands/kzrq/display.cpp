// kzrq's column descriptions, the category keywords of -f and -r, the queue of standard-listing lines with
// its sort order, and the step id and time texts of the listings.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands/kzrq/kzrq.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Step.h"

// Holds the tables and text builders behind the listings. init_default_disp_recs fills dispRecs
// from kColumns, and CheckUserFormat turns a category keyword into its bit. Lines queued in
// query_status_lines are sorted and printed by DisplayQueryStatusLines, which leaves them in the
// queue; FreeStatusLines releases them, so it must come after the printing. CreateIdString and
// CreateTimeString each build their text in a static buffer of their own.
DISPLAY_RECORD dispRecs[26] = {};
SimpleVector<KZQ_STATUS_LINE*> query_status_lines(0, 5);

// Lines and their texts are released with free, so they must come from the malloc family.
void FreeStatusLines() {
    for (int i = 0; i < query_status_lines.size(); ++i) {
        if (query_status_lines[i] != nullptr) {
            std::free(query_status_lines[i]->text);
            std::free(query_status_lines[i]);
            query_status_lines[i] = nullptr;
        }
    }
    query_status_lines.clear();
}

namespace {

// A row names its slot in dispRecs explicitly, so the order of the rows does not matter. Slot 13
// has no row and stays zeroed.
struct Column {
    int slot;
    const char* header;
    int number;
    int width;
};

const Column kColumns[] = {
    {0, "Id", 757, 24},          {1, "Owner", 758, 10},       {2, "Submitted", 759, 11},
    {3, "ST", 760, 2},           {4, "Class", 762, 12},       {5, "Running On", 763, -11},
    {6, "Job Name", 147, 20},    {7, "Step Name", 148, 20},   {8, "Step Id", 149, 24},
    {9, "Owner", 150, 11},       {10, "ST", 151, 2},          {11, "Queue Date", 152, 11},
    {12, "Disp. Date", 153, 11}, {14, "Comp. Date", 154, 11}, {15, "Hold Until", 155, 11},
    {16, "CC", 156, 3},          {17, "Im.Size", 158, 11},    {18, "Type", 159, 4},
    {19, "NM", 160, 4},          {20, "NW", 161, 4},          {21, "Class", 162, 10},
    {22, "KZ Group", 163, 10},   {23, "Unix Group", 164, 10}, {24, "Account", 165, 8},
    {25, "Running On", 166, 24},
};

// The category keywords in their order; the first 18 have these bits (0x80 and 0x8000 belong to none).
const char* const kKeywords[] = {"jn", "sn", "id", "o",  "st", "dq", "dd", "dc", "dh", "cc",
                                 "is", "jt", "nh", "nw", "gl", "gu", "a",  "h",  "Xu"};
// Parallel to kKeywords by index, so a keyword with a bit must be inserted at the same position in
// both arrays: "dc" is at index 7 and gets 0x100. Xu stays last because it has no entry here.
const int kBits[] = {0x1,   0x2,   0x4,    0x8,    0x10,   0x20,    0x40,    0x100,   0x200,
                     0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x10000, 0x20000, 0x40000, 0x80000};

}  // namespace

const char* catalog_text(int set, int number, const char* text) {
    return kz_catgets(catd, set, number, text);
}

void init_default_disp_recs() {
    for (const Column& c : kColumns) {
        set_disp_rec(&dispRecs[c.slot], c.header, 14, c.number, c.width);
    }
}

// Returns 0 for a new category, -1 for an unknown word (with *out_bit set to -1) and -2 for one
// already in chosen, where *out_bit still holds the bit. For example, "dc" gives 0x100 and 0, but
// -2 if chosen already contains 0x100. chosen is only read; adding the bit is left to the caller.
int CheckUserFormat(const char* keyword, int* chosen, int chosen_count, int* out_bit) {
    int found = -1;
    for (size_t i = 0; i < sizeof kKeywords / sizeof kKeywords[0]; ++i) {
        if (strcmpx(keyword, kKeywords[i]) == 0) {
            found = static_cast<int>(i);
            break;
        }
    }
    // Xu has no column of its own here: it is refused like any word that is not a category.
    if (found < 0 || found >= static_cast<int>(sizeof kBits / sizeof kBits[0])) {
        *out_bit = -1;
        return -1;
    }
    *out_bit = kBits[found];
    for (int i = 0; i < chosen_count; ++i) {
        if (chosen[i] == *out_bit) {
            return -2;
        }
    }
    return 0;
}

int status_line_order(int state) {
    return Step::listingOrder(state);
}

// Puts the larger order first and, within one order, the earlier queue date. Lines equal in both
// compare as 0, and qsort promises no particular sequence for those. Both entries must be
// non-null.
int Comp_QS_Lines(const void* a, const void* b) {
    const auto* x = *static_cast<KZQ_STATUS_LINE* const*>(a);
    const auto* y = *static_cast<KZQ_STATUS_LINE* const*>(b);
    if (x->order != y->order) {
        return x->order > y->order ? -1 : 1;
    }
    if (x->queue_date != y->queue_date) {
        return x->queue_date < y->queue_date ? -1 : 1;
    }
    return 0;
}

// Sorts nodes by falling initiator count; a record without a Node counts as 0.
int Comp_KZQ_NODE(const void* a, const void* b) {
    const auto* x = *static_cast<_kzq_node* const*>(a);
    const auto* y = *static_cast<_kzq_node* const*>(b);
    int cx = x->node != nullptr ? x->node->initiatorCount(0) : 0;
    int cy = y->node != nullptr ? y->node->initiatorCount(0) : 0;
    return cx > cy ? -1 : cx < cy ? 1 : 0;
}

void DisplayQueryStatusLines() {
    int count = query_status_lines.size();
    // The extra slot keeps the request above zero bytes: calloc may return null for an empty
    // queue, which would then be taken for lack of memory.
    auto** lines =
        static_cast<KZQ_STATUS_LINE**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(KZQ_STATUS_LINE*)));
    if (lines == nullptr) {
        OutOfMemory();
    }
    for (int i = 0; i < count; ++i) {
        lines[i] = query_status_lines[i];
    }
    // Only the copied pointers are sorted; the queue keeps its own order and still owns the lines.
    std::qsort(lines, static_cast<size_t>(count), sizeof(KZQ_STATUS_LINE*), Comp_QS_Lines);
    for (int i = 0; i < count; ++i) {
        dprintfx(0x83, 15, 6, "%1$s\n", lines[i]->text != nullptr ? lines[i]->text : "");
    }
    std::free(lines);
}

char* CreateIdString(KZQ_STEP* step, int width, int host_keep, int tail_keep) {
    static char buffer[1024];
    string host = trim_domain(string(step->id_host != nullptr ? step->id_host : ""));
    string tail =
        kz_format("%d.%d@%s", step->job_number, step->step_number,
                  step->job != nullptr && step->job->schedd_host != nullptr ? step->job->schedd_host : "");
    // This cap applies even with -W or a width of 0.
    if (tail.length() > 263) {
        tail = string(tail.data(), 263);
    }
    // Keeps the first n characters of text, the last of them replaced by "-".
    auto cut = [](string& text, int n) {
        // The room left for a part can be zero or negative when the other part fills the width;
        // the part is then dropped entirely.
        if (n < 1) {
            text = string();
            return;
        }
        if (static_cast<int>(text.length()) > n) {
            text = string(text.data(), n - 1) + "-";
        } else if (static_cast<int>(text.length()) == n) {
            text = string(text.data(), n - 1) + "-";
        }
    };
    int hl = static_cast<int>(host.length());
    int tl = static_cast<int>(tail.length());
    // The "." between the parts takes one character, hence width - 1. Take width 24, host_keep 8
    // and tail_keep 15. Lengths 10 and 20 both exceed their share and become 8 and 15, 24 with the
    // dot. Lengths 5 and 20 leave the host whole and cut the tail to 24 - 5 - 1 = 18. Lengths 12
    // and 13 cut the host to 24 - 13 - 1 = 10.
    if (width > 0 && !W_option && hl + tl > width - 1) {
        if (hl > host_keep && tl > tail_keep) {
            cut(host, host_keep);
            cut(tail, tail_keep);
        } else if (tl > tail_keep) {
            cut(tail, width - hl - 1);
        } else {
            cut(host, width - tl - 1);
        }
    }
    string id = host + "." + tail;
    char* t = trunc_string(const_cast<char*>(id.data()), 1023);
    // id is a local string, so its text has to reach the static buffer before the return. strncpy
    // adds no terminator when the source fills the count, so the last byte is set separately.
    std::strncpy(buffer, t, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

// Gives local time, with the year only for form 1. The short form, such as "12/31 23:59", is 11
// characters, the width of the date columns in kColumns. Two calls within one print statement
// would show the same text twice.
char* CreateTimeString(long long time, int form) {
    static char buffer[32];
    time_t t = static_cast<time_t>(time);
    struct tm tm {};
    localtime_r(&t, &tm);
    std::strftime(buffer, sizeof buffer, form == 1 ? "%m/%d/%Y %H:%M" : "%m/%d %H:%M", &tm);
    return buffer;
}
