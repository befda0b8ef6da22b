// kzrq's long listing (-l): a block of labelled lines per step, the node sections of running parallel and
// PVM steps, and the text builders they use.
#include <strings.h>

#include <cstring>

#include "commands/kzrq/kzrq.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Step.h"

namespace {

// A null field is printed as an empty value, so its label still appears.
const char* text_or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// One labelled line: catalog set 14, number, default text with one value.
void labelled(int number, const char* text, const char* value) {
    // number selects the catalog message and text is its default, so the two belong together and
    // must take the same kind of value: a string here, an int in labelled_int.
    dprintfx(0x83, 14, number, text, text_or_empty(value));
}

void labelled(int number, const char* text, const string& value) {
    dprintfx(0x83, 14, number, text, value.data());
}

void labelled_int(int number, const char* text, int value) {
    dprintfx(0x83, 14, number, text, value);
}

const char* yes_no(int v) {
    return v ? "yes" : "no";
}

string time_text(long long t) {
    // Zero or less means that no time is set; the value stays empty instead of showing the start
    // of the epoch.
    if (t <= 0) {
        return string();
    }
    time_t when = static_cast<time_t>(t);
    char buf[64];
    struct tm tm {};
    localtime_r(&when, &tm);
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    return string(buf);
}

// The same states as the function of this name in listings.cpp. Change both together, or the long
// and short listings would disagree about which steps have a completion date.
bool completed_state(int state) {
    return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}

// States 9 and 13 are missing on purpose of the test: they show a completion date with an empty
// code, as in the short listings.
bool completion_code_state(int state) {
    return state == 8 || state == 10 || state == 12 || state == 14;
}

// The first task of the first node, or null.
_kzq_task* first_task(KZQ_STEP* s) {
    // Each level may be null and is checked before the next is read. An empty task list also gives
    // null, because the lists end with a null entry.
    if (s->nodes == nullptr || s->nodes[0] == nullptr || s->nodes[0]->tasks == nullptr) {
        return nullptr;
    }
    return s->nodes[0]->tasks[0];
}

// The resource requirements of a task or a node as text, stripped.
string resources_of(ContextList<KzResourceReq>* reqs) {
    string out;
    if (reqs == nullptr) {
        return out;
    }
    // A null cursor starts the walk at the first element; next moves it along and returns null at
    // the end.
    ContextList<KzResourceReq>::cursor_t cursor = nullptr;
    for (KzResourceReq* r = reqs->next(cursor); r != nullptr; r = reqs->next(cursor)) {
        const char* name = r->name().data();
        // These three names, compared without regard to case, go through the byte formatter. Other
        // resources are printed as plain numbers, so a value of 4 reads ConsumableCpus(4).
        bool memory = strcasecmp(name, "ConsumableMemory") == 0 ||
                      strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
                      strcasecmp(name, "ConsumableLargePageMemory") == 0;
        // Each entry brings a blank in front of it, which separates it from the one before; the
        // stripping below takes off the first.
        out += " ";
        out += r->name();
        out += "(";
        out += memory ? AbbreviatedByteFormat3(r->value())
                      : kz_format("%llu", static_cast<unsigned long long>(r->value()));
        out += ")";
    }
    // Leading and trailing blanks go.
    const char* b = out.data();
    while (*b == ' ') {
        ++b;
    }
    string stripped(b);
    while (!stripped.empty() && stripped[stripped.length() - 1] == ' ') {
        stripped = string(stripped.data(), stripped.length() - 1);
    }
    return stripped;
}

// The total of a consumable resource over the step's tasks (instances times the task's requirement).
long long consumable_total(Step* step, const char* name) {
    // Stays 0 when no task of any node asks for the resource.
    long long total = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = step->nodes().next(nc); n != nullptr; n = step->nodes().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
            ContextList<KzResourceReq>::cursor_t rc = nullptr;
            for (KzResourceReq* r = t->resourceReqs().next(rc); r != nullptr;
                 r = t->resourceReqs().next(rc)) {
                if (strcasecmp(r->name().data(), name) == 0) {
                    // A task that requires 2 and has 4 instances adds 8. A count of zero or less
                    // is taken as one instance, so the same task then adds 2.
                    total += r->value() * (t->numTasks() > 0 ? t->numTasks() : 1);
                }
            }
        }
    }
    return total;
}

// Prints the limits in hard and soft pairs from a table, so a new limit takes one more row. When l
// is null the lines still appear, with empty values.
void limit_lines(const KZQ_LIMITS* l) {
    struct Limit {
        int hard_n;
        const char* hard;
        int soft_n;
        const char* soft;
        int kind;  // 0 time, 1 byte, 2 unit
        // Pointers to members, so the table can be static and still read the values of whichever
        // record is passed in.
        long long KZQ_LIMITS::*h;
        long long KZQ_LIMITS::*s;
    };
    static const Limit limits[] = {
        {53, "     Cpu Hard Limit: %1$s\n", 55, "     Cpu Soft Limit: %1$s\n", 0, &KZQ_LIMITS::cpu_hard,
         &KZQ_LIMITS::cpu_soft},
        {57, "    Data Hard Limit: %1$s\n", 59, "    Data Soft Limit: %1$s\n", 1, &KZQ_LIMITS::data_hard,
         &KZQ_LIMITS::data_soft},
        {779, "      As Hard Limit: %1$s\n", 780, "      As Soft Limit: %1$s\n", 1, &KZQ_LIMITS::as_hard,
         &KZQ_LIMITS::as_soft},
        {781, "   Nproc Hard Limit: %1$s\n", 782, "   Nproc Soft Limit: %1$s\n", 2, &KZQ_LIMITS::nproc_hard,
         &KZQ_LIMITS::nproc_soft},
        {783, " Memlock Hard Limit: %1$s\n", 784, " Memlock Soft Limit: %1$s\n", 1, &KZQ_LIMITS::memlock_hard,
         &KZQ_LIMITS::memlock_soft},
        {785, "   Locks Hard Limit: %1$s\n", 786, "   Locks Soft Limit: %1$s\n", 2, &KZQ_LIMITS::locks_hard,
         &KZQ_LIMITS::locks_soft},
        {787, "  Nofile Hard Limit: %1$s\n", 788, "  Nofile Soft Limit: %1$s\n", 2, &KZQ_LIMITS::nofile_hard,
         &KZQ_LIMITS::nofile_soft},
        {61, "    Core Hard Limit: %1$s\n", 63, "    Core Soft Limit: %1$s\n", 1, &KZQ_LIMITS::core_hard,
         &KZQ_LIMITS::core_soft},
        {65, "    File Hard Limit: %1$s\n", 67, "    File Soft Limit: %1$s\n", 1, &KZQ_LIMITS::file_hard,
         &KZQ_LIMITS::file_soft},
        {69, "   Stack Hard Limit: %1$s\n", 71, "   Stack Soft Limit: %1$s\n", 1, &KZQ_LIMITS::stack_hard,
         &KZQ_LIMITS::stack_soft},
        {73, "     Rss Hard Limit: %1$s\n", 75, "     Rss Soft Limit: %1$s\n", 1, &KZQ_LIMITS::rss_hard,
         &KZQ_LIMITS::rss_soft},
        {77, "Step Cpu Hard Limit: %1$s\n", 79, "Step Cpu Soft Limit: %1$s\n", 0, &KZQ_LIMITS::step_cpu_hard,
         &KZQ_LIMITS::step_cpu_soft},
        {81, "Wall Clk Hard Limit: %1$s\n", 83, "Wall Clk Soft Limit: %1$s\n", 0,
         &KZQ_LIMITS::wall_clock_hard, &KZQ_LIMITS::wall_clock_soft},
    };
    // All three formatters turn a negative value into "unlimited", so the table needs no special
    // entry for that.
    auto format = [](int kind, long long v) {
        return kind == 0 ? FormatTimeLimit(v) : kind == 1 ? FormatByteLimit(v) : FormatUnitLimit(v);
    };
    // The checkpoint pair stands outside the table and comes out ahead of it.
    labelled(429, "    Ckpt Hard Limit: %1$s\n", l != nullptr ? FormatTimeLimit(l->ckpt_hard) : string());
    labelled(431, "    Ckpt Soft Limit: %1$s\n", l != nullptr ? FormatTimeLimit(l->ckpt_soft) : string());
    for (const Limit& x : limits) {
        labelled(x.hard_n, x.hard, l != nullptr ? format(x.kind, l->*x.h) : string());
        labelled(x.soft_n, x.soft, l != nullptr ? format(x.kind, l->*x.s) : string());
    }
}

// Prints each node with its hosts and tasks, and for a parallel step the host tree after them.
// Serial steps, steps without nodes and steps not reported as running by GetStepStatus get
// nothing. The node, machine, task and instance arrays are walked up to their null entry, so each
// must end with one; node_count is tested for zero only.
void node_sections(KZQ_STEP* s, bool running) {
    if (!running || (s->step_type != 1 && s->step_type != 2) || s->node_count == 0 || s->nodes == nullptr) {
        return;
    }
    // A null or UNSPECIFIED value means that no blocking was given, and the node minimum and
    // maximum are printed. With blocking, node_max is printed as the number of tasks instead.
    bool blocking = s->blocking != nullptr && std::strcmp(s->blocking, "UNSPECIFIED") != 0;
    dprintfx(0x83, 14, 366,
             "--------------------------------------------------------------------------------\n");
    for (_kzq_node** np = s->nodes; *np != nullptr; ++np) {
        _kzq_node* n = *np;
        dprintfx(0x83, 14, 129, "Node\n");
        dprintfx(0x83, 14, 130, "----\n");
        print_line(string());
        labelled(131, "   Name            : %1$s\n", n->name);
        labelled(132, "   Requirements    : %1$s\n", n->requirements);
        labelled(133, "   Preferences     : %1$s\n", n->preferences);
        if (blocking) {
            labelled(363, "   Blocking        : %1$s\n", s->blocking);
            labelled_int(364, "   Total Tasks     : %1$d\n", n->node_max);
        } else {
            labelled_int(134, "   Node minimum    : %1$d\n", n->node_min);
            labelled_int(135, "   Node maximum    : %1$d\n", n->node_max);
        }
        labelled_int(136, "   Node actual     : %1$d\n", n->machine_count);
        if (n->machines != nullptr) {
            bool first = true;
            for (_kzq_mach** mp = n->machines; *mp != nullptr; ++mp) {
                string third;
                // A parallel step shows the CPUs used on the host, each with a comma in front, so
                // CPUs 0 and 1 on n1 give n1::,0,1. A PVM step shows -1 in that place.
                if (s->step_type == 1) {
                    FormatCpuList((*mp)->cpus, (*mp)->cpu_count, third);
                } else {
                    third = "-1";
                }
                // Only the first host carries the label; the others follow on lines that begin
                // with a plus sign.
                if (first) {
                    dprintfx(0x83, 14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n",
                             text_or_empty((*mp)->name), "", third.data());
                } else {
                    dprintfx(0x83, 14, 138, "                   + %1$s:%2$s:%3$s\n",
                             text_or_empty((*mp)->name), "", third.data());
                }
                first = false;
            }
        } else {
            dprintfx(0x83, 14, 139, "   Allocated Hosts :\n");
        }
        StepVars* vars = s->step != nullptr ? s->step->stepVars() : nullptr;
        // Task details are left out for PVM steps and when flag 0x200 is set. Without step
        // variables the flag counts as not set. The loop goes on with the next node, so its name
        // and hosts are still printed.
        if (s->step_type != 1 || (vars != nullptr && vars->flagIsSet(0x200)) || n->tasks == nullptr) {
            continue;
        }
        for (_kzq_task** tp = n->tasks; *tp != nullptr; ++tp) {
            _kzq_task* t = *tp;
            NewLine();
            string vip;
            bool polyfold_master = false;
            // Type 1 is the master task. It alone shows the executable and arguments, and in a
            // polyfold step its instances also carry the VIP text built here.
            if (t->task_type == 1) {
                dprintfx(0x83, 14, 308, "   Master Task\n");
                dprintfx(0x83, 14, 309, "   -----------\n");
                print_line(string());
                labelled(143, "      Executable   : %1$s\n", t->executable);
                labelled(144, "      Exec Args    : %1$s\n", t->exec_args);
                if (s->vip != nullptr && s->polyfold) {
                    vip = string("VIP=") + s->vip;
                }
                polyfold_master = s->polyfold != 0;
            } else {
                dprintfx(0x83, 14, 140, "   Task\n");
                dprintfx(0x83, 14, 141, "   ----\n");
                print_line(string());
            }
            labelled(145, "      Num Task Inst: %1$s\n", kz_format("%d", t->instance_count));
            if (t->instances != nullptr) {
                for (_kzq_task_inst** ip = t->instances; *ip != nullptr; ++ip) {
                    // FormatTaskInstance returns a pointer into a static string. The copy lets the
                    // VIP text be added without changing that string.
                    string text = FormatTaskInstance(*ip);
                    if (polyfold_master) {
                        text += vip;
                        text += ",";
                    }
                    labelled(146, "      Task Instance: %1$s\n", text);
                }
            } else {
                labelled(146, "      Task Instance: %1$s\n", "");
            }
        }
    }
    // A PVM step ends after its nodes, without the closing rule and the host tree.
    if (s->step_type == 1) {
        dprintfx(0x83, 14, 366,
                 "--------------------------------------------------------------------------------\n");
        // The recursion reads the fan-out from this global, so it has to be set before the tree is
        // started. A fan-out of zero or less prints no tree.
        hic_fan_out = s->fanout;
        if (hic_fan_out > 0 && step_all_machines.size() > 0) {
            DisplayStepHTreePreorder(0, 0, 1, nullptr);
        }
        // Emptied even when no tree was printed, so that these hosts do not turn up in the tree of
        // a later step.
        step_all_machines.clear();
    }
}

}  // namespace

// A negative number stands for no limit, while zero is a limit of its own. Hours run on past a
// day: 90061 seconds give 25:01:01 (90061 seconds).
string FormatTimeLimit(long long seconds) {
    if (seconds < 0) {
        return "unlimited";
    }
    return kz_format("%lld:%02lld:%02lld (%lld seconds)", seconds / 3600, (seconds / 60) % 60, seconds % 60,
                     seconds);
}

// The abbreviated size is followed by the exact count in brackets. As with times, only a negative
// number means no limit.
string FormatByteLimit(long long bytes) {
    if (bytes < 0) {
        return "unlimited";
    }
    return kz_format("%s (%lld bytes)", AbbreviatedByteFormat3(bytes).data(), bytes);
}

string FormatUnitLimit(long long count) {
    return count < 0 ? string("unlimited") : kz_format("%lld", count);
}

// Appends to out without clearing it, which FormatTaskInstance relies on to keep the host and task
// id in front. Each CPU brings its own comma, so texts 0 and 1 add ",0,1". The walk ends at count
// or at the first null entry, whichever comes first, and a null array adds nothing.
void FormatCpuList(_kzq_task_cpu** cpus, int count, string& out) {
    for (int i = 0; cpus != nullptr && i < count && cpus[i] != nullptr; ++i) {
        out += ",";
        out += text_or_empty(cpus[i]->text);
    }
}

// Joins the requirement texts with commas. The result lies in a static buffer that the next call
// overwrites, so print or copy it first. A null or empty list gives an empty text.
char* FormatAdapterReqList(_kzq_adapter_req** reqs, int count) {
    static char temp_buffer[1024];
    temp_buffer[0] = '\0';
    if (reqs == nullptr || count <= 0) {
        return temp_buffer;
    }
    string joined;
    for (int i = 0; i < count && reqs[i] != nullptr; ++i) {
        if (i > 0) {
            joined += ",";
        }
        joined += text_or_empty(reqs[i]->text);
    }
    // The 1024 bytes hold 1023 characters and the terminator: 1019 characters of the list and the
    // four of the ending fill them exactly. A list of just 1019 characters is given the ending
    // too.
    if (joined.length() >= 1019) {
        joined = string(trunc_string(const_cast<char*>(joined.data()), 1019)) + "...)";
    }
    std::strncpy(temp_buffer, joined.data(), sizeof temp_buffer - 1);
    temp_buffer[sizeof temp_buffer - 1] = '\0';
    return temp_buffer;
}

// Gives host, task id and CPUs: machine n1.dom, task 3 and CPUs 0 and 1 give n1:3:,0,1. The text
// is static, so the pointer is good only until the next call. A null instance gives an empty text.
const char* FormatTaskInstance(_kzq_task_inst* instance) {
    static string text;
    text = string();
    if (instance == nullptr) {
        return text.data();
    }
    // This word is printed as the host when the instance has no machine or the machine has no
    // name.
    string host = "null";
    if (instance->machine != nullptr && instance->machine->name != nullptr &&
        *instance->machine->name != '\0') {
        const char* name = instance->machine->name;
        const char* dot = std::strchr(name, '.');
        // Keeps what stands before the first dot, or the whole name when there is none.
        host = dot != nullptr ? string(name, static_cast<int>(dot - name)) : string(name);
        // A longer host keeps 47 characters and ends in a dash that marks the cut, so this part is
        // never longer than 48.
        if (host.length() > 48) {
            host = string(host.data(), 47) + "-";
        }
    }
    text = host + kz_format(":%d", instance->task_id) + ":";
    if (instance->cpus != nullptr) {
        FormatCpuList(instance->cpus, instance->cpu_count, text);
    }
    return text.data();
}

// Replaces whatever out held before; a null step leaves it empty.
void FormatNetworkUsage(Step* step, string& out) {
    // Each usage the job command file asked for, "network 7 shared instances 2 class 0 switch", separated by
    // ", ".
    out = string();
    if (step == nullptr) {
        return;
    }
    const Vector<KzNetworkUsage*>& usages = step->networkUsages();
    for (int i = 0; i < usages.size(); ++i) {
        if (usages[i]->requested() == 0) {
            continue;
        }
        string text;
        // Tests the text built so far and not the index. Usages that were not requested are
        // skipped, and going by the index would put a separator before the first one printed when
        // an earlier one was skipped.
        if (!out.empty()) {
            out += ", ";
        }
        out += usages[i]->to_string(text);
    }
}

void DisplayUsersJCF(Job* job) {
    // Jobs as the resource manager mirrors them carry no job command file.
    (void)job;
    // The message is the same for each job; only the program name in it varies.
    dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

// Prints one step as labelled lines in a fixed order and ends with node_sections. Most values come
// from the record; resources, consumable totals and network usages are read from the Step behind
// it and are empty or zero when s->step is null. Nothing is printed for a null step or one without
// a job. The step's preempt_source must be set.
void DisplayStepLong(int, KZQ_STEP* s, int, Job*) {
    if (s == nullptr || s->job == nullptr) {
        return;
    }
    KZQ_JOB* j = s->job;
    // A serial step has no node section, so its command, requirements and host are printed among
    // the labelled lines instead.
    bool serial = s->step_type == 0;
    int running = 0;
    int idle = 0;
    dprintfx(3, "=============== Job Step %1$s.%2$d.%3$d@%4$s ===============\n", text_or_empty(s->id_host),
             s->job_number, s->step_number, text_or_empty(j->schedd_host));
    dprintfx(3, "        Job Step Id: %1$s.%2$d.%3$d@%4$s\n", text_or_empty(s->id_host), s->job_number,
             s->step_number, text_or_empty(j->schedd_host));
    labelled(11, "           Job Name: %1$s\n", j->job_name);
    labelled(12, "          Step Name: %1$s\n", s->step_name);
    labelled_int(13, "  Structure Version: %1$d\n", j->version);
    labelled(14, "              Owner: %1$s\n", j->owner);
    labelled(15, "         Queue Date: %1$s\n", time_text(j->queue_date));
    // This call also fills running, which the allocated host line and node_sections read further
    // down, so it has to stay ahead of both.
    labelled(16, "             Status: %1$s\n",
             string(GetStepStatus(s->state, s->flags, 1, &running, &idle, *s->preempt_source)));
    labelled(17, "      Dispatch Time: %1$s\n", time_text(s->dispatch_time));
    _kzq_task* first = first_task(s);
    // Printed only when one of the two staging flags is set and there is a task to take the
    // executable from.
    if ((s->flags & (KZQ_DSTG_FIRST | KZQ_DSTG_SECOND)) && first != nullptr) {
        labelled(807, "Data Staging Script: %1$s\n", first->executable);
    }
    labelled(19, "    Completion Date: %1$s\n",
             completed_state(s->state) ? time_text(s->completion_date) : string());
    labelled(20, "    Completion Code: %1$s\n",
             completion_code_state(s->state) ? kz_format("%d", s->completion_code) : string());
    static const char* const notifications[] = {"Always", "Error", "Start", "Never", "Complete"};
    // The range test guards the array index; a value outside 0 to 4 leaves the line empty.
    labelled(26, "      Notifications: %1$s\n",
             s->notification >= 0 && s->notification <= 4 ? notifications[s->notification] : "");
    // The formatter takes bytes, hence the factor: a stored 2048 is passed on as 2097152. The -f
    // and raw listings show the stored number instead.
    labelled(28, " Virtual Image Size: %1$s\n", AbbreviatedByteFormat3(s->image_size * 1024));
    labelled(602, "         Large Page: %1$s\n", s->large_page == 1 ? "Y" : s->large_page == 2 ? "M" : "N");
    labelled(750, "         Coschedule: %1$s\n", yes_no(s->coschedule));
    // Any value other than 0 and 1 reads as_is.
    labelled(753, "       SMT required: %1$s\n",
             s->smt_required == 0   ? "no"
             : s->smt_required == 1 ? "yes"
                                    : "as_is");
    labelled(755, "    PolyFold Job: %1$s\n", yes_no(s->polyfold));
    if (s->polyfold) {
        labelled_int(756, "  PolyFold JobID: %1$d\n", s->polyfold_job_id);
    }
    labelled(432, "     Checkpointable: %1$s\n",
             s->checkpoint == 3   ? "yes"
             : s->checkpoint == 5 ? "interval"
                                  : "no");
    string prefix;
    // The directory goes in front of a relative file name only: /ckpt and a.1 give /ckpt/a.1,
    // while a file /tmp/a.1 is printed alone. Without a file name the directory stands by itself.
    // The test for an empty directory also keeps the index of the last character valid below.
    if (s->ckpt_dir != nullptr && *s->ckpt_dir != '\0' &&
        (s->ckpt_file == nullptr || s->ckpt_file[0] != '/')) {
        prefix = s->ckpt_dir;
        if (prefix[prefix.length() - 1] != '/') {
            prefix += "/";
        }
    }
    if (s->polyfold) {
        dprintfx(0x83, 14, 754, "  Checkpoint SubDir: %1$s%2$s\n", prefix.data(),
                 text_or_empty(s->ckpt_file));
    } else {
        dprintfx(0x83, 14, 426, "    Checkpoint File: %1$s%2$s\n", prefix.data(),
                 text_or_empty(s->ckpt_file));
    }
    labelled(682, "   Ckpt Execute Dir: %1$s\n", s->ckpt_execute_dir);
    labelled(517, "  Restart From Ckpt: %1$s\n", yes_no(s->restart_from_ckpt));
    labelled(427, " Restart Same Nodes: %1$s\n", yes_no(s->restart_same_nodes));
    labelled(30, "            Restart: %1$s\n", yes_no(s->restart));
    labelled(627, "        Preemptable: %1$s\n", yes_no(s->preemptable));
    labelled_int(628, " Preempt Wait Count: %1$d\n", s->preempt_wait_count);
    labelled(31, "     Hold Job Until: %1$s\n", time_text(s->hold_until));
    labelled(711, "               RSet: %1$s\n", s->rset);
    labelled(712, "Mcm Affinity Option: %1$s\n", s->mcm_affinity);
    labelled(789, "      Task Affinity: %1$s\n", s->task_affinity);
    labelled_int(790, "      Cpus Per Core:  %1$d\n", s->cpus_per_core);
    labelled_int(797, "   Parallel Threads:  %1$d\n", s->parallel_threads);
    // For a parallel step node_sections prints these two with the master task.
    if (serial) {
        labelled(32, "                Cmd: %1$s\n", first != nullptr ? first->executable : nullptr);
        labelled(33, "               Args: %1$s\n", first != nullptr ? first->exec_args : nullptr);
    }
    labelled(34, "                Env: %1$s\n", "");
    labelled(35, "                 In: %1$s\n", s->in);
    labelled(36, "                Out: %1$s\n", s->out);
    labelled(37, "                Err: %1$s\n", s->err);
    labelled(38, "Initial Working Dir: %1$s\n", s->iwd);
    labelled(39, "         Dependency: %1$s\n", s->dependency);
    labelled(40, "Data Stg Dependency: %1$s\n", s->data_stg_dependency);
    // Left out altogether when there is no geometry, whereas the lines around it stay with an
    // empty value.
    if (s->task_geometry != nullptr && *s->task_geometry != '\0') {
        labelled(361, "      Task_geometry: %1$s\n", s->task_geometry);
    }
    Step* step = s->step;
    ContextList<KzResourceReq>* task_reqs = nullptr;
    ContextList<KzResourceReq>* node_reqs = nullptr;
    if (step != nullptr) {
        // Job type 1 looks for a task other than the master, other types for the master task. If
        // the step yields none, the task behind the record's first task is used, and if that is
        // null as well the Resources line stays empty.
        Task* t = step->jobType() == 1 ? step->getAnyNonMasterTask() : step->masterTask();
        if (t == nullptr && s->nodes != nullptr && s->nodes[0] != nullptr && first != nullptr) {
            t = first->task;
        }
        task_reqs = t != nullptr ? &t->resourceReqs() : nullptr;
        ContextList<Node>::cursor_t nc = nullptr;
        // Only the first node is asked, so requirements that differ on later nodes do not show in
        // this line.
        Node* n = step->nodes().next(nc);
        node_reqs = n != nullptr ? &n->resourceReqs() : nullptr;
    }
    labelled(362, "          Resources: %1$s\n", resources_of(task_reqs));
    labelled(777, "     Node Resources: %1$s\n", resources_of(node_reqs));
    // Null both when there is no node array and when the array is empty.
    _kzq_node* first_node = s->nodes != nullptr ? s->nodes[0] : nullptr;
    if (serial) {
        labelled(41, "       Requirements: %1$s\n",
                 first_node != nullptr ? first_node->requirements : nullptr);
        labelled(42, "        Preferences: %1$s\n",
                 first_node != nullptr ? first_node->preferences : nullptr);
    }
    string type = s->step_type == 0   ? "Serial"
                  : s->step_type == 1 ? (s->mpich ? "MPICH Parallel" : "General Parallel")
                  : s->step_type == 2 ? "PVM3"
                                      : "";
    // Added to whichever type was chosen above, so an interactive serial step reads Serial
    // (Interactive).
    if (s->flags & KZQ_INTERACTIVE) {
        type += " (Interactive)";
    }
    labelled(43, "          Step Type: %1$s\n", type);
    if (serial) {
        labelled(44, "     Min Processors: %1$s\n", "");
        labelled(45, "     Max Processors: %1$s\n", "");
        // The name is shown for Pending and Starting too, since GetStepStatus reports those as
        // running. An idle step that already has a machine leaves the value empty.
        const char* host =
            running && s->machines != nullptr && s->machines[0] != nullptr ? s->machines[0]->name : nullptr;
        labelled(46, "     Allocated Host: %1$s\n", host);
    }
    // KZQ_SLICE_NOT_SHARED is tested first, so it decides when both flags are set.
    labelled(342, "         Node Usage: %1$s\n",
             (s->flags & KZQ_SLICE_NOT_SHARED) ? "slice_not_shared"
             : (s->flags & KZQ_NOT_SHARED)     ? "not_shared"
                                               : "shared");
    labelled(47, "    Submitting Host: %1$s\n", j->submit_host);
    labelled(656, "        Schedd Host: %1$s\n", j->schedd_host);
    labelled(670, "      Job Queue Key: %1$s\n", "");
    labelled(48, "        Notify User: %1$s\n", s->notify_user);
    labelled(49, "              Shell: %1$s\n", s->shell);
    labelled(50, "  Keldane Group: %1$s\n", s->group);
    labelled(51, "              Class: %1$s\n", s->class_name);
    limit_lines(s->limits);
    labelled(84, "            Comment: %1$s\n", s->comment);
    labelled(85, "            Account: %1$s\n", s->account);
    labelled(86, "         Unix Group: %1$s\n", j->unix_group);
    labelled(621, "      Bulk Transfer: %1$s\n", s->bulk_transfer > 0 ? "Yes" : "No");
    labelled(209, "Adapter Requirement: %1$s\n", FormatAdapterReqList(s->adapter_reqs, s->adapter_req_count));
    // Summed as long long and narrowed to int for the %1$d of the message. Without a Step this
    // total and the memory totals below are 0, and their lines are still printed.
    long long cpus = step != nullptr ? consumable_total(step, "ConsumableCpus") : 0;
    labelled_int(417, "          Step Cpus: %1$d\n", static_cast<int>(cpus));
    labelled(500, "Step Virtual Memory: %1$s\n",
             AbbreviatedByteFormat3(step != nullptr ? consumable_total(step, "ConsumableVirtualMemory") : 0));
    labelled(501, "   Step Real Memory: %1$s\n",
             AbbreviatedByteFormat3(step != nullptr ? consumable_total(step, "ConsumableMemory") : 0));
    labelled(
        804, "Step Large Page Mem: %1$s\n",
        AbbreviatedByteFormat3(step != nullptr ? consumable_total(step, "ConsumableLargePageMemory") : 0));
    string usages;
    FormatNetworkUsage(step, usages);
    labelled(828, "     Network Usages: %1$s\n", usages);
    dprintfx(3, "       Scheduler ID: %s\n", text_or_empty(j->scheduler_id));
    // running is nonzero for states 1 to 3, so a step that is still Pending or Starting gets its
    // node sections too.
    node_sections(s, running != 0);
}
