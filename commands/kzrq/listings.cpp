// kzrq's listings: the driver (DisplayJobInfo) with its counts and summary, the state names, the standard
// listing, the listing of chosen fields (-f), the raw listing (-r) and the host tree of the long listing.
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands/kzrq/kzrq.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/Job.h"

// Turns job records into the short listings and ends them with a count of steps by state.
// DisplayJobInfo makes two passes for the standard and chosen-field listings: the first builds a
// record of each job, counts its steps and measures columns, the second prints the header and the
// rows from the kept records. Standard rows are queued until both passes are over, while the raw
// and long listings are finished in the first pass. StreamJobInfo takes one job per call instead,
// and its counts wait in file-level variables until EndStreamedJobInfo prints and clears them.
// Column widths live in the shared dispRecs table, so measuring has to come before the header.
int Cmd_Debug = 0;
// When set, the owner and class columns of the standard listing and the measured columns of -f are
// fitted to their values. Otherwise only the headings and the step id of the standard listing take
// part in the sizing.
int W_option = 0;
// Picks the wording of the summary: nonzero gives "in queue", zero gives "in query".
int query_all_jobs = 1;
// Shared by DisplayJobInfo and StreamJobInfo: 1 means that the first step is still to come, and
// with it the work done once, which is the header or the passwd check.
int first_trip = 1;
char** Host_List = nullptr;
int Host_List_len = 0;
const MsgCatalog* catd = nullptr;
// Children per machine in the host tree. node_sections sets it from the step's fanout before it
// calls DisplayStepHTreePreorder, which reads it at each level.
int hic_fan_out = 0;
// The machines the host tree is printed from; a machine's index decides its place in the tree.
// node_sections empties the list when it is done with a parallel step.
SimpleVector<_kzq_mach*> step_all_machines(0, 5);

namespace {

// The summary counters.
struct Counts {
    // The sum of the five counters below: count raises it together with exactly one of them, so
    // the figures of the summary add up.
    int total = 0;
    int waiting = 0;
    int pending = 0;
    int running = 0;
    int held = 0;
    int preempted = 0;
};

// Puts a step into one summary counter by its state number. States without a case, such as 8
// (Completed) or 16 (Submission Error), are left out of the total too, although their rows are
// still listed.
void count(Counts& c, const KZQ_STEP& s) {
    switch (s.state) {
        // States 0 and 15 are told apart by the hold flags: with a user or system hold the step
        // counts as held, with neither as waiting.
        case 0:
        case 15:
            ++c.total;
            if (s.flags & (KZQ_USER_HOLD | KZQ_SYSTEM_HOLD)) {
                ++c.held;
            } else {
                ++c.waiting;
            }
            break;
        case 1:
        case 2:
        case 21:
        case 22:
            ++c.total;
            ++c.pending;
            break;
        case 3:
            ++c.total;
            ++c.running;
            break;
        // Hold, Deferred and Not Queued count as held whatever the flags say.
        case 17:
        case 18:
        case 19:
            ++c.total;
            ++c.held;
            break;
        case 20:
            ++c.total;
            ++c.preempted;
            break;
        default:
            break;
    }
}

// The end states whose completion date is shown. State 11 (Vacated) is not among them, so its date
// stays empty.
bool completed_state(int state) {
    return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}

// Narrower than completed_state: 9 (Rejected) and 13 (Not Run) show a completion date but no
// completion code.
bool completion_code_state(int state) {
    return state == 8 || state == 10 || state == 12 || state == 14;
}

const char* text_or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// Joins the columns with single blanks.
void join(string& line, const string& column) {
    // The test is on the text and not on a column index, so a first column that came out empty
    // gets no blank after it. print_header and Display_F_Format go by the index and keep that
    // blank.
    if (!line.empty()) {
        line += " ";
    }
    line += column;
}

// The header or the separator line of columns (each a dispRecs slot).
void print_header(const int* slots, int n, bool separator) {
    string line;
    for (int i = 0; i < n; ++i) {
        DISPLAY_RECORD* c = &dispRecs[slots[i]];
        const char* header = catalog_text(c->catalog_set, c->message_number, c->header);
        // Done for the header and again for the separator line, so both are laid out at a width
        // that takes the heading into account.
        resize_disp_rec(c, header);
        string column;
        if (separator) {
            print_separator(column, c, catalog_text(14, 772, "-"));
        } else {
            print_with_width(column, c, header, 0);
        }
        if (i > 0) {
            line += " ";
        }
        line += column;
    }
    print_line(line);
}

// The dispRecs slot of a category bit (slot 6 + log2 of the bit).
int slot_of(int bit) {
    // Slots 0 to 5 belong to the standard listing. 0x1 gives slot 6 without a shift, 0x10 shifts
    // four times and gives 10, 0x80000 gives 25. The category has to be a single bit, since with
    // several set only the highest would decide.
    int slot = 6;
    while (bit > 1) {
        bit >>= 1;
        ++slot;
    }
    return slot;
}

// The first machine's name of a step (null when it has none).
const char* first_machine(const KZQ_STEP& s) {
    // Either the array or its first entry may be null. The name may still be null or empty, so
    // callers test it before use.
    return s.machines != nullptr && s.machines[0] != nullptr ? s.machines[0]->name : nullptr;
}

// A state above 22 cannot be named: such a step is neither counted nor listed (logged with -D).
bool undeterminable(const KZQ_JOB& job, const KZQ_STEP& s) {
    // 22 is the highest state number GetStepStatus has a name for; a new state needs a name there,
    // a place in count and a higher bound here.
    if (s.state <= 22) {
        return false;
    }
    if (Cmd_Debug) {
        dprintfx(3, "Status of job step %s.%d.%d@%s can not be determined. Status = %d\n",
                 text_or_empty(s.id_host), s.job_number, s.step_number, text_or_empty(job.schedd_host),
                 s.state);
    }
    return true;
}

// Frees a job record and its step records; the steps cleared while listing left null slots, so the steps
// are released one by one.
void release_job_record(KZQ_JOB* job) {
    for (int i = 0; i < job->step_count && job->steps != nullptr; ++i) {
        if (job->steps[i] != nullptr) {
            Free_KZQ_STEP(job->steps[i]);
            std::free(job->steps[i]);
            // Cleared so that Free_KZQ_JOB, called next on the same record, meets no pointer to a
            // freed step.
            job->steps[i] = nullptr;
        }
    }
    Free_KZQ_JOB(job);
    std::free(job);
}

// The empty line and the summary that end the listings but the raw one.
void print_summary(const Counts& counts) {
    NewLine();
    // Both messages take the same six values in the same order. The numbered conversions tie each
    // value to its position, so a translated text can name them in another order.
    if (query_all_jobs) {
        dprintfx(0x83, 14, 511,
                 "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d "
                 "preempted\n",
                 counts.total, counts.waiting, counts.pending, counts.running, counts.held, counts.preempted);
    } else {
        dprintfx(0x83, 14, 595,
                 "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d "
                 "preempted\n",
                 counts.total, counts.waiting, counts.pending, counts.running, counts.held, counts.preempted);
    }
}

}  // namespace

void print_line(const string& text) {
    // The text is passed as a value and not as the format, so a percent sign in a job name is
    // printed as it stands.
    dprintfx(0x83, 15, 6, "%1$s\n", text.data());
}

// Names a state, in long form when form is 1 and in short form for other values. running and idle
// must point to ints: both are cleared first and at most one becomes 1. f_value and
// Display_R_Format also call it for these two alone and drop the text. The result lies in a static
// buffer that the next call overwrites, so callers turn it into a string at once.
char* GetStepStatus(int state, int flags, int form, int* running, int* idle, string preempt_source) {
    static char buffer[64];
    *running = 0;
    *idle = 0;
    bool lng = form == 1;
    bool user = (flags & KZQ_USER_HOLD) != 0;
    // A move hold counts as a system hold as well, so a step with that flag alone shows S, or
    // "System Hold (MoveJob)" in long form.
    bool system = (flags & (KZQ_SYSTEM_HOLD | KZQ_MOVE_HOLD)) != 0;
    bool move = (flags & KZQ_MOVE_HOLD) != 0;
    string text;
    switch (state) {
        case 0:
        case 15:
        case 17:
            // State 17 is a hold in itself: it is not reported as idle, and without any hold flag
            // its text is Hold and not Idle.
            if (state != 17) {
                *idle = 1;
            }
            if (user && system) {
                text = lng ? (move ? "User & System Hold (Move Job)" : "User & System Hold") : "HS";
            } else if (user) {
                text = lng ? "User Hold" : "H";
            } else if (system) {
                text = lng ? (move ? "System Hold (MoveJob)" : "System Hold") : "S";
            } else if (state == 17) {
                text = lng ? "Hold" : "H";
            } else {
                text = lng ? "Idle" : "I";
            }
            break;
        // Pending and Starting already report running, so the listings show a step's machine
        // before it reaches state 3.
        case 1:
            *running = 1;
            text = lng ? "Pending" : "P";
            break;
        case 2:
            *running = 1;
            text = lng ? "Starting" : "ST";
            break;
        case 3:
            *running = 1;
            if (flags & KZQ_CHECKPOINTING) {
                text = lng ? "Checkpointing" : "CK";
            } else {
                text = lng ? "Running" : "R";
            }
            break;
        case 20:
            // The long text of state 20 names the source of a system preemption; that of 21 says
            // only that the system started it.
            text = !lng                     ? string("E")
                   : preempt_source.empty() ? string("Preempted (user-initiated)")
                                            : string("Preempted (system-initiated-") + preempt_source + ")";
            break;
        case 21:
            text = !lng                     ? "EP"
                   : preempt_source.empty() ? "Preempt Pending (user-initiated)"
                                            : "Preempt Pending (system-initiated)";
            break;
        default: {
            static const char* const names[][2] = {
                {"CP", "Complete Pending"}, {"XP", "Reject Pending"}, {"RP", "Remove Pending"},
                {"VP", "Vacate Pending"},   {"C", "Completed"},       {"X", "Rejected"},
                {"RM", "Removed"},          {"V", "Vacated"},         {"CA", "Canceled"},
                {"NR", "Not Run"},          {"TX", "Terminated"}};
            // The table begins at state 4, hence the subtraction: state 8 reads names[4],
            // Completed, and state 14 reads the last entry, names[10]. Adding or removing an entry
            // would shift the names of the states after it.
            if (state >= 4 && state <= 14) {
                text = names[state - 4][lng ? 1 : 0];
            } else if (state == 16) {
                text = lng ? "Submission Error" : "SX";
            } else if (state == 18) {
                text = lng ? "Deferred" : "D";
            } else if (state == 19) {
                text = lng ? "Not Queued" : "NQ";
            } else if (state == 22) {
                text = lng ? "Resume Pending" : "MP";
            } else {
                text = lng ? "Unknown" : "?";
            }
        }
    }
    // strncpy writes no terminator when the text reaches the limit, so the last byte is set by
    // hand and at most 63 characters remain. The long text of state 20 has 29 characters around
    // the source name, so a source of more than 34 characters makes it lose its end.
    std::strncpy(buffer, text.data(), sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

// kind selects the work: 1 prints the header, 2 the separator, 8 only measures, 16 prints the row
// at once, and any other value queues it (DisplayJobInfo passes 4). The step is not read for 1 and
// 2. A row needs step->job and step->preempt_source to be set.
void DisplayStepStandard(int kind, KZQ_STEP* step, int) {
    static const int slots[] = {0, 1, 2, 3, 4, 5};
    if (kind == 1 || kind == 2) {
        print_header(slots, 6, kind == 2);
        return;
    }
    const char* owner = text_or_empty(step->job->owner);
    const char* klass = text_or_empty(step->class_name);
    // The whole id, so that it can be copied into a command.
    char* id = CreateIdString(step, 0, 0, 0);
    // The id column is fitted on each row as well as in the measuring pass, whatever W_option
    // says.
    resize_disp_rec(&dispRecs[0], id);
    if (kind == 8) {
        if (W_option) {
            resize_disp_rec(&dispRecs[1], owner);
            resize_disp_rec(&dispRecs[4], klass);
        }
        return;
    }
    string id_text = id;
    time_t q = static_cast<time_t>(step->job->queue_date);
    struct tm tm {};
    localtime_r(&q, &tm);
    // Padding after the day as well as before the month keeps the text at 11 characters: month 3,
    // day 5, 9:07 gives " 3/5  09:07".
    string submitted = kz_format("%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    int running = 0;
    int idle = 0;
    string status = GetStepStatus(step->state, step->flags, 2, &running, &idle, *step->preempt_source);
    string on;
    const char* first = first_machine(*step);
    // A scale_across step shows that word in place of a machine. Either way the column stays blank
    // unless GetStepStatus, called above, reported running.
    if (step->cluster_option != nullptr && strcasecmp(step->cluster_option, "scale_across") == 0) {
        on = running ? "scale_across" : "";
    } else if (first != nullptr && *first != '\0' && running) {
        on = trim_domain(string(first));
    }
    string line;
    string column;
    const char* values[] = {id_text.data(), owner, submitted.data(), status.data(), klass, on.data()};
    for (int i = 0; i < 6; ++i) {
        print_with_width(column, &dispRecs[i], values[i], 0);
        join(line, column);
    }
    if (kind == 16) {
        print_line(line);
        return;
    }
    // The queued line gets an order value for the state, the queue date and its own text, but no
    // pointer to the step, because DisplayJobInfo frees the records before it prints the queue.
    auto* queued = static_cast<KZQ_STATUS_LINE*>(std::calloc(1, sizeof(KZQ_STATUS_LINE)));
    if (queued == nullptr) {
        OutOfMemory();
    }
    queued->order = status_line_order(step->state);
    queued->queue_date = step->job->queue_date;
    queued->text = kzq_copy(line.data());
    query_status_lines.insert(queued);
}

namespace {

// The value of one -f category, and whether its column grows to its width.
string f_value(int bit, KZQ_STEP* s, bool& measured) {
    measured = false;
    int running = 0;
    int idle = 0;
    // A time of zero or less counts as not set and leaves the column blank.
    auto time_text = [](long long t) { return t > 0 ? string(CreateTimeString(t, 0)) : string(); };
    switch (bit) {
        case 0x1:
            measured = true;
            return text_or_empty(s->job->job_name);
        case 0x2:
            measured = true;
            return text_or_empty(s->step_name);
        case 0x4:
            measured = true;
            return CreateIdString(s, 24, 18, 10);
        case 0x8:
            measured = true;
            return text_or_empty(s->job->owner);
        case 0x10:
            return GetStepStatus(s->state, s->flags, 4, &running, &idle, *s->preempt_source);
        case 0x20:
            return time_text(s->job->queue_date);
        case 0x40:
            return time_text(s->dispatch_time);
        case 0x100:
            return completed_state(s->state) ? time_text(s->completion_date) : string();
        case 0x200:
            return time_text(s->hold_until);
        case 0x400:
            if (!completion_code_state(s->state)) {
                return string();
            }
            // Held between -1 and 999 to bound the width: 1500 prints as 999 and -7 as -1. The raw
            // listing prints the code as stored.
            return kz_format("%d", s->completion_code < 0     ? -1
                                   : s->completion_code > 999 ? 999
                                                              : s->completion_code);
        case 0x800:
            // Sizes of up to eleven digits are printed in full. From 100000000000 on the exponent
            // form takes over, which turns that value into 1.000e+11, nine characters.
            return s->image_size < 100000000000LL ? kz_format("%lld", s->image_size)
                                                  : kz_format("%.3e", static_cast<double>(s->image_size));
        case 0x1000:
            return s->step_type == 0 ? "SER" : s->step_type == 1 ? "PAR" : s->step_type == 2 ? "PVM3" : "";
        case 0x2000:
            return kz_format("%d", s->machine_count < 0      ? -1
                                   : s->machine_count > 9999 ? 9999
                                                             : s->machine_count);
        case 0x4000:
            return string();
        case 0x10000:
            measured = true;
            return text_or_empty(s->group);
        case 0x20000:
            measured = true;
            return text_or_empty(s->job->unix_group);
        case 0x40000:
            measured = true;
            return text_or_empty(s->account);
        case 0x80000: {
            measured = true;
            const char* first = first_machine(*s);
            if (first == nullptr || *first == '\0') {
                return string();
            }
            // Called for running and idle only. States 1 to 3 show the machine, an idle step that
            // already has a machine shows (alloc), and the rest stay blank.
            GetStepStatus(s->state, s->flags, 4, &running, &idle, *s->preempt_source);
            return running ? trim_domain(string(first)) : idle ? string("(alloc)") : string();
        }
        default:
            return string();
    }
}

}  // namespace

// kind 1 prints the header, 2 the separator, 4 a row, and 8 only measures. Columns come out in the
// order of categories, each entry being one bit. There may be at most 32 of them, the size of
// slots.
void Display_F_Format(int kind, KZQ_STEP* step, int* categories, int category_count) {
    if (kind == 1 || kind == 2) {
        int slots[32];
        for (int i = 0; i < category_count; ++i) {
            slots[i] = slot_of(categories[i]);
        }
        print_header(slots, category_count, kind == 2);
        return;
    }
    string line;
    for (int i = 0; i < category_count; ++i) {
        bool measured = false;
        string value = f_value(categories[i], step, measured);
        DISPLAY_RECORD* c = &dispRecs[slot_of(categories[i])];
        // Only columns that f_value marks as measured follow their values; others, such as status
        // and times, keep the width they have.
        if (measured && (kind == 8 || W_option)) {
            resize_disp_rec(c, value.data());
        }
        if (kind == 8) {
            continue;
        }
        string column;
        // Category 0x4000 has no value and skips the padding, so in a row it adds nothing but the
        // blank in front of it, and not even that when it comes first.
        if (categories[i] == 0x4000) {
            column = value;
        } else {
            print_with_width(column, c, value.data(), 0);
        }
        if (i > 0) {
            line += " ";
        }
        line += column;
    }
    if (kind == 4) {
        print_line(line);
    }
}

// Writes the fields with "!" between them and without the padding of the -f listing. A field
// without a value keeps its place, so the position of a field is fixed by the request: name a, no
// step name and owner b give a!!b.
void Display_R_Format(KZQ_STEP* s, int* categories, int category_count) {
    string line;
    for (int i = 0; i < category_count; ++i) {
        int running = 0;
        int idle = 0;
        string v;
        auto time_text = [](long long t) { return t >= 1 ? string(CreateTimeString(t, 1)) : string(); };
        switch (categories[i]) {
            case 0x1:
                v = text_or_empty(s->job->job_name);
                break;
            case 0x2:
                v = text_or_empty(s->step_name);
                break;
            case 0x4:
                v = string(text_or_empty(s->id_host)) +
                    kz_format(".%d.%d@%s", s->job_number, s->step_number, text_or_empty(s->job->schedd_host));
                break;
            case 0x8:
                v = text_or_empty(s->job->owner);
                break;
            case 0x10:
                v = GetStepStatus(s->state, s->flags, 8, &running, &idle, *s->preempt_source);
                break;
            case 0x20:
                v = time_text(s->job->queue_date);
                break;
            case 0x40:
                v = time_text(s->dispatch_time);
                break;
            case 0x200:
                v = time_text(s->hold_until);
                break;
            case 0x100:
                v = completed_state(s->state) ? time_text(s->completion_date) : string();
                break;
            case 0x400:
                v = completion_code_state(s->state) ? kz_format("%d", s->completion_code) : string();
                break;
            case 0x800:
                v = kz_format("%lld", s->image_size);
                break;
            case 0x1000:
                v = s->step_type == 1   ? (s->mpich ? "MPICH Parallel" : "General Parallel")
                    : s->step_type == 2 ? "PVM3"
                    : s->step_type == 0 ? "Serial"
                                        : "";
                break;
            case 0x2000:
                v = s->machine_count < 1 ? string("0") : kz_format("%d", s->machine_count);
                break;
            case 0x10000:
                v = text_or_empty(s->group);
                break;
            case 0x20000:
                v = text_or_empty(s->job->unix_group);
                break;
            case 0x40000:
                v = text_or_empty(s->account);
                break;
            case 0x80000: {
                const char* first = first_machine(*s);
                if (first != nullptr && *first != '\0') {
                    GetStepStatus(s->state, s->flags, 8, &running, &idle, *s->preempt_source);
                    // The machine name is printed whole here, while the -f and standard listings
                    // pass it through trim_domain.
                    v = running ? string(first) : idle ? string("(alloc)") : string();
                }
                break;
            }
            default:
                break;
        }
        line += v;
        line += "!";
    }
    // Each field put a "!" after itself, so the last one comes off. With no categories the line is
    // empty and there is nothing to cut.
    if (!line.empty()) {
        line = string(line.data(), line.length() - 1);
    }
    print_line(line);
}

// Prints the tree parent first, finding children by arithmetic: those of index lie at index + k *
// stride for k from 1 to hic_fan_out, and the stride is multiplied by the fan-out at each level.
// With a fan-out of 2 and 7 machines, 0 leads to 1 and 2, 1 to 3 and 5, 2 to 4 and 6, so the order
// is 0, 1, 3, 5, 2, 4, 6. Start with index 0 and stride 1; another start would miss or misplace
// machines.
void DisplayStepHTreePreorder(int index, int depth, int stride, const char* cluster) {
    // Ends a branch: the last level need not be full, so a computed child may lie past the end of
    // the list.
    if (index >= step_all_machines.size()) {
        return;
    }
    // Only the root has index 0, so the heading appears once, and the children can be given a null
    // cluster.
    if (index == 0) {
        if (cluster != nullptr) {
            dprintfx(0x83, 14, 819, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n", cluster);
        } else {
            dprintfx(0x83, 14, 774, "Job Step Status on Allocated Hosts \n");
            dprintfx(0x83, 14, 775, "----------------------------------\n\n");
        }
    }
    _kzq_mach* m = step_all_machines[index];
    const char* state = m->state_name;
    if (state != nullptr && std::strcmp(state, "SOME_RUNNING") == 0) {
        state = "RUNNING";
    }
    dprintfx(0x83, 14, 776, "    %1$s:%2$s\n", text_or_empty(m->name), text_or_empty(state));
    for (int k = 1; k <= hic_fan_out; ++k) {
        DisplayStepHTreePreorder(index + k * stride, depth + 1, stride * hic_fan_out, nullptr);
    }
}

// mode is 1 for the long listing, 2 for the standard one, 4 for chosen fields and 8 for raw;
// categories matter for 4 and 8. The array of jobs may end early with a null entry, but a null
// array ends the program with status 1.
void DisplayJobInfo(Job** jobs, int job_count, int* categories, int category_count, int mode, int extra) {
    if (jobs == nullptr) {
        ::exit(1);
    }
    // The spare zeroed slot keeps the request above zero bytes when there are no jobs, a case
    // where calloc may return null and look like a failure. The zeroed slots also stop the later
    // loops when jobs ended early.
    auto** records =
        static_cast<KZQ_JOB**>(std::calloc(static_cast<size_t>(job_count) + 1, sizeof(KZQ_JOB*)));
    if (records == nullptr) {
        OutOfMemory();
    }
    Counts counts;
    for (int j = 0; j < job_count && jobs[j] != nullptr; ++j) {
        KZQ_JOB* job = Create_KZQ_JOB(jobs[j]);
        records[j] = job;
        for (int i = 0; i < job->step_count && job->steps != nullptr; ++i) {
            KZQ_STEP* s = job->steps[i];
            if (s == nullptr) {
                continue;
            }
            // The check runs once, at the first step met, and only for the long listing. It ends
            // the program if the user has no passwd entry; nothing is read from the entry itself.
            if (first_trip) {
                first_trip = 0;
                if (mode == 1) {
                    char buffer[1024];
                    struct passwd entry {};
                    struct passwd* found = nullptr;
                    uid_t uid = ::getuid();
                    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
                        dprintfx(0x83, 2, 78, "%1$s: 8393-122 Unable to get passwd entry for uid \"%2$d\"\n",
                                 MyName, static_cast<int>(uid));
                        ::exit(1);
                    }
                }
            }
            if (undeterminable(*job, *s)) {
                // Freed here with its slot set to null, so that the second pass and
                // release_job_record both pass over it.
                Free_KZQ_STEP(s);
                std::free(s);
                job->steps[i] = nullptr;
                continue;
            }
            count(counts, *s);
            // Modes 8 and 1 print right here. Modes 2 and 4 only measure, because the header
            // cannot be printed until the widths of all steps are known.
            if (mode == 4 && W_option) {
                Display_F_Format(8, s, categories, category_count);
            } else if (mode == 8) {
                Display_R_Format(s, categories, category_count);
            } else if (mode == 1) {
                DisplayStepLong(4, s, extra, jobs[j]);
            } else if (mode == 2) {
                DisplayStepStandard(8, s, extra);
            }
        }
    }
    if (mode == 2 || mode == 4) {
        // The first pass has used up the flag. Setting it again brings out the header once, ahead
        // of the first row, and not at all when no step is left to list.
        first_trip = 1;
        for (int j = 0; j < job_count && records[j] != nullptr; ++j) {
            KZQ_JOB* job = records[j];
            for (int i = 0; i < job->step_count && job->steps != nullptr; ++i) {
                KZQ_STEP* s = job->steps[i];
                if (s == nullptr) {
                    continue;
                }
                if (first_trip) {
                    first_trip = 0;
                    if (mode == 4) {
                        Display_F_Format(1, s, categories, category_count);
                        Display_F_Format(2, s, categories, category_count);
                    } else {
                        DisplayStepStandard(1, s, extra);
                        DisplayStepStandard(2, s, extra);
                    }
                }
                if (mode == 4) {
                    Display_F_Format(4, s, categories, category_count);
                } else {
                    DisplayStepStandard(4, s, extra);
                }
            }
        }
    }
    for (int j = 0; j < job_count && records[j] != nullptr; ++j) {
        release_job_record(records[j]);
    }
    std::free(records);
    // Standard rows were only queued so far, so they have to come out here to stand between the
    // header and the summary.
    if (query_status_lines.size() > 0) {
        DisplayQueryStatusLines();
    }
    if (mode == 8) {
        return;
    }
    print_summary(counts);
}

namespace {

// These outlive the single calls of StreamJobInfo, which sees one job at a time.
Counts streamed_counts;
bool streamed_any = false;

}  // namespace

void StreamJobInfo(Job* job, int extra) {
    // Set before the steps are looked at, so a job without any step to list still leads to a
    // summary.
    streamed_any = true;
    KZQ_JOB* record = Create_KZQ_JOB(job);
    for (int i = 0; i < record->step_count && record->steps != nullptr; ++i) {
        KZQ_STEP* s = record->steps[i];
        // A step that cannot be named stays in its record here and is freed with it at the end.
        if (s == nullptr || undeterminable(*record, *s)) {
            continue;
        }
        count(streamed_counts, *s);
        if (first_trip) {
            first_trip = 0;
            // The header's id column is as wide as the first id.
            DisplayStepStandard(8, s, extra);
            DisplayStepStandard(1, s, extra);
            DisplayStepStandard(2, s, extra);
        }
        // Kind 16 prints at once, so rows keep the order of arrival and nothing is left in the
        // queue.
        DisplayStepStandard(16, s, extra);
    }
    release_job_record(record);
}

// Call it after the last job. It prints the summary and clears the counts, so that the next series
// starts from zero. False means that StreamJobInfo was not called since the last time, and nothing
// is printed.
bool EndStreamedJobInfo() {
    bool any = streamed_any;
    if (any) {
        print_summary(streamed_counts);
    }
    streamed_counts = Counts();
    streamed_any = false;
    return any;
}
