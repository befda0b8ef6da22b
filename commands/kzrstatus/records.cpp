// kzrstatus's records: what each listing prints of a machine, copied from the resource manager's answer,
// and the two summary tables of the standard and formatted listings.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "commands/kzrstatus/kzrstatus.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/CpuTopology.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzRegion.h"
#include "kzrapi/model/KzRunpolicy.h"

// Nonzero makes join log a warning, and the part it keeps, when a text does not fit its limit.
int Cmd_Debug = 0;
// Nonzero lifts the 2048-byte limit that CreateMachStatusShort otherwise puts on the resource
// text. The long record keeps its limit either way.
int W_option = 0;
std::string ResourceManager;
std::string activeResd;
const MsgCatalog* catd = nullptr;
int some_startd_is_down = 0;
// Set by MachineResourceText when a total configured as "all" was replaced by the machine's own
// figure, which the text marks with "+(". Nothing in these functions clears it, so it speaks for
// all machines handled so far, not for the last one.
int resources_from_startd = 0;
// The same kind of lasting flag for an RDMA amount that was not configured, marked "<(" in the
// text.
int resource_generated = 0;

namespace {

// Goes through a C string, so the copy ends at the first NUL byte. The result owns its bytes and
// may outlive the machine it came from.
std::string text_of(const string& s) {
    return std::string(s.data());
}

// Jobs in queue and active jobs of the machine's job manager.
int active_jobs(KzMachine* m) {
    int sum = 0;
    for (KzMachine::ScheddCount c : {KzMachine::SC_PENDING, KzMachine::SC_REMOVE_PENDING,
                                     KzMachine::SC_RUNNING, KzMachine::SC_STARTING}) {
        // A negative count adds nothing instead of lowering the sum: counts of -1, 0, 2 and 1 give
        // 3.
        sum += std::max(0, m->get_schedd_count(c));
    }
    return sum;
}

// Joins the texts with sep; with limit > 0 it stops before a text that would pass limit - 2 bytes.
std::string join(const std::vector<std::string>& items, const char* sep, int limit) {
    std::string out;
    for (const std::string& item : items) {
        // The separator costs bytes only once something precedes it. With limit 10 and sep " ",
        // "abc" and "defg" make 3 + 1 + 4 = 8 bytes, which just fits limit - 2; a further "h"
        // would make 10 and is left out.
        std::size_t added = (out.empty() ? 0 : std::strlen(sep)) + item.size();
        if (limit > 0 && out.size() + added > static_cast<std::size_t>(limit - 2)) {
            if (Cmd_Debug) {
                dprintfx(
                    3, "Warning: buffer size of %d bytes exceeded. The following string will be truncated.\n",
                    limit);
                dprintfx(3, "%s\n", out.c_str());
            }
            // Stops for good rather than trying later, shorter texts, so the result is an unbroken
            // run of whole items from the front of the list.
            break;
        }
        if (!out.empty()) {
            out += sep;
        }
        out += item;
    }
    return out;
}

// Compares exactly, case included, and keeps the order of first appearance. The search is linear,
// which suits the short lists of one machine.
void add_once(std::vector<std::string>& items, const std::string& item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) {
        items.push_back(item);
    }
}

// The MCM descriptions, each line after margin.
std::string mcm_text(KzMachine* m, const std::string& margin) {
    // Only a machine with rset support type 0 and a known topology has a text here; for others the
    // caller gets an empty string.
    if (m->rset_support_type() != 0 || !m->hasTopology()) {
        return std::string();
    }
    string all;
    for (KzMcm* mcm : m->mcmManager()->mcms()) {
        if (mcm != nullptr) {
            string one;
            mcm->to_string(one, 1);
            all += one;
        }
    }
    std::string out;
    std::string text = text_of(all);
    std::size_t start = 0;
    // Splits at newlines and puts the margin before each piece. With a margin of two spaces,
    // "a\nb\n" becomes "  a\n  b\n": after the last newline start equals the size, so no line of
    // bare margin follows. A last line without a newline ends the loop through the break.
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        out += margin + line;
        if (nl == std::string::npos) {
            break;
        }
        out += "\n";
        start = nl + 1;
    }
    return out;
}

// The names of the machine's adapters, each once, each followed by tail.
std::vector<std::string> adapter_names(KzMachine* m, const char* tail) {
    std::vector<std::string> names;
    KzAdapterList& list = m->adapters();
    // A null cursor starts the walk at the list's beginning; next moves it on and returns null at
    // the end.
    KzAdapterList::cursor_t cursor = nullptr;
    for (KzAdapter* a = list.next(cursor); a != nullptr; a = list.next(cursor)) {
        if (!a->adapterName().empty()) {
            // The tail is part of the compared text, but as it is the same for all names,
            // duplicates still match.
            add_once(names, text_of(a->adapterName()) + tail);
        }
    }
    return names;
}

// Removes blanks, tabs and newlines at both ends only. A text of nothing else has no first
// position and gives an empty string, which also keeps e - b + 1 from being computed on npos.
std::string strip(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\n");
    std::size_t e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// Codes 5 and 6 have no name of their own and fall to "Unknown", like any value outside the list.
// Code 7 is also what the record builders test to decide whether the job manager is available, so
// the two must agree.
const char* ScheddStateName(int code) {
    switch (code) {
        case 0:
            return "Avail";
        case 1:
            return "Drained";
        case 2:
            return "Draining";
        case 3:
            return "Flushed";
        case 4:
            return "Flushing";
        case 7:
            return "Down";
        default:
            return "Unknown";
    }
}

// Matches the whole word without regard to case, so "running" gives "Run". "Flushed" and
// "Flushing" from ScheddStateName are not in the table, which has only "Flush", and therefore come
// out as the question marks, as do "Unknown" and a null state.
const char* ShortenState(const char* state) {
    static const struct {
        const char* state;
        const char* short_form;
    } forms[] = {{"Avail", "Avail"},    {"Running", "Run"},   {"Busy", "Busy"},
                 {"Suspend", "Suspnd"}, {"Killed", "Kill"},   {"Checkpointing", "Ckpt"},
                 {"Idle", "Idle"},      {"Down", "Down"},     {"None", "None"},
                 {"Flush", "Flush"},    {"Drained", "Drned"}, {"Draining", "Drning"},
                 {"Reserved", "Resrvd"}};
    if (state != nullptr) {
        for (const auto& f : forms) {
            if (::strcasecmp(state, f.state) == 0) {
                return f.short_form;
            }
        }
    }
    // The question marks are escaped because two of them followed by ")" form a trigraph, which a
    // compiler that honours trigraphs would turn into "]".
    return "(\?\?\?)";
}

// Builds one text per resource in one of three forms: "name(amount)" as configured, "name+(total)"
// for a figure the machine reported, and "RDMA<(n)" for a generated amount. Identical texts appear
// once, and join then applies the limit, where 0 means none.
std::string MachineResourceText(KzMachine* m, int limit) {
    std::vector<std::string> items;
    bool rdma_configured = false;
    const Vector<string>& resources = m->get_resources();
    for (int i = 0; i < resources.size(); ++i) {
        std::string entry = text_of(resources[i]);
        // For "ConsumableCpus(all)" open is 14 and close is 18, so the amount is the 3 characters
        // between them. Without "(" the whole entry is the name and the amount stays empty;
        // without ")" the amount runs to the end.
        std::size_t open = entry.find('(');
        std::string name = entry.substr(0, open);
        std::string amount;
        if (open != std::string::npos) {
            std::size_t close = entry.find(')', open);
            amount =
                entry.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        }
        if (::strcasecmp(name.c_str(), "RDMA") == 0) {
            rdma_configured = true;
        }
        // A total the configuration leaves to the machine ("all") is the one its execution daemon reports.
        if (::strcasecmp(amount.c_str(), "all") == 0) {
            // -1 stands for "no figure". It remains for an "all" on any other resource name, and a
            // negative report counts the same; the entry is then printed as configured,
            // "name(all)".
            long long total = -1;
            if (::strcasecmp(name.c_str(), "ConsumableCpus") == 0) {
                total = m->get_cpus();
            } else if (::strcasecmp(name.c_str(), "ConsumableMemory") == 0) {
                total = m->get_real_memory();
            } else if (::strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0) {
                total = m->get_swap_space();
            }
            if (total >= 0) {
                resources_from_startd = 1;
                // With 16 CPUs, "ConsumableCpus(all)" becomes "ConsumableCpus+(16)". The continue
                // below keeps the configured form from being added as well.
                add_once(items, name + "+(" + std::to_string(total) + ")");
                continue;
            }
        }
        add_once(items, name + "(" + amount + ")");
    }
    // RDMA of a machine that has RDMA adapters and no configured amount is made by the framework.
    if (!rdma_configured && m->get_rdma() > 0) {
        resource_generated = 1;
        add_once(items, "RDMA<(" + std::to_string(m->get_rdma()) + ")");
    }
    return join(items, " ", limit);
}

// Clears the record first, so one that is reused carries nothing over from another machine. The
// unnamed last parameter has no effect.
void CreateMachStatusShort(KzMachine* m, MACH_STATUS_SHORT* r, const std::string&) {
    *r = MACH_STATUS_SHORT();
    r->name = text_of(m->name());
    r->schedd_avail = m->get_schedd_state() != 7 ? 1 : 0;
    r->startd_avail = m->get_startd_state() != "Down" ? 1 : 0;
    r->schedd_state = ScheddStateName(m->get_schedd_state());
    r->inq = m->get_schedd_total_steps();
    r->act = active_jobs(m);
    r->startd_state = text_of(m->get_startd_state());
    r->load_avg = std::max(0.0, m->get_load_average());
    // Caps the idle time at 9999, so the figure has at most four digits.
    r->idle = std::min(m->get_keyboard_idle(), 9999);
    r->arch = text_of(m->get_architecture());
    r->opsys = text_of(m->get_opsys());
    r->free_vmem = m->get_swap_space();
    r->memory = m->get_real_memory();
    r->free_disk = m->get_disk();
    r->cpus = m->get_cpus();
    r->custom_metric = m->get_custom_metric();
    r->resources = MachineResourceText(m, W_option ? 0 : 2048);
    r->mcm = mcm_text(m, std::string(13, ' '));
}

// Fills the record in full from the machine; region may be null, and the two heartbeat fields then
// keep the values the fresh record gave them. The same holds for the expression, starter and class
// fields when the machine has no current run policy.
void CreateMachStatusLong(KzMachine* m, MACH_STATUS_LONG* r, const std::string&, KzRegion* region) {
    *r = MACH_STATUS_LONG();
    r->name = text_of(m->name());
    r->machine = r->name;
    r->schedd_avail = m->get_schedd_state() != 7 ? 1 : 0;
    r->startd_avail = m->get_startd_state() != "Down" ? 1 : 0;
    r->startd_state = text_of(m->get_startd_state());
    r->opsys = text_of(m->get_opsys());
    r->arch = text_of(m->get_architecture());
    KzRunpolicy* policy = m->getCurrentRunpolicy();
    if (policy != nullptr) {
        r->start = text_of(policy->startExpression());
        r->suspend = text_of(policy->suspendExpression());
        r->cont = text_of(policy->continueExpression());
        r->vacate = text_of(policy->vacateExpression());
        r->kill = text_of(policy->killExpression());
        r->max_starters = policy->maxStarters();
        // A negative setting means no limit and is stored as INT_MAX; the machine's starters get
        // the same treatment in most below, so that the minimum with a class's slots leaves the
        // class figure alone.
        r->max_dstg_starters = policy->dstgMaxStarters() < 0 ? INT_MAX : policy->dstgMaxStarters();
        r->prestarted = policy->prestartedStarters();
        // Configured classes: each class's slots, at most the machine's starters; a class of none is left
        // out. Running steps: every class's, each once.
        int most = policy->maxStarters() < 0 ? INT_MAX : policy->maxStarters();
        std::vector<std::string> steps;
        for (int i = 0; i < policy->classCount(); ++i) {
            KzRunclass* c = policy->runclass(i);
            if (c == nullptr) {
                continue;
            }
            // On a machine with 4 starters, a class of 10 is shown as "(4)". A class with zero or
            // negative slots fails the test below and is not shown.
            int count = std::min(c->maxStarters(), most);
            if (count > 0) {
                r->classes += text_of(c->name()) + "(" + std::to_string(count) + ") ";
            }
            // Stands outside the test on count, so steps still running in a class that is not
            // shown are listed too.
            for (int s = 0; s < c->steps().size(); ++s) {
                add_once(steps, text_of(c->steps()[s]));
            }
        }
        r->running_steps = join(steps, " ", 0);
    }
    r->machine_mode = text_of(m->get_machine_mode());
    r->free_vmem = m->get_swap_space();
    r->entered_state = m->get_startd_enteredstate();
    r->free_disk = m->get_disk();
    r->idle = std::min(m->get_keyboard_idle(), 9999);
    r->tmp = m->get_tmp();
    r->load_avg = std::max(0.0, m->get_load_average());
    r->free_real_memory = m->get_free_real_memory();
    r->pages_freed = m->get_pages_freed();
    r->pages_scanned = m->get_pages_scanned();
    r->pages_in = m->get_pages_paged_in();
    r->pages_out = m->get_pages_paged_out();
    r->large_page_size = m->get_large_page_size();
    r->large_page_count = m->get_large_page_count();
    r->large_page_free = m->get_large_page_free();
    r->total_memory = m->get_total_real_memory();
    for (int i = 0; i < m->get_pool_list().size(); ++i) {
        r->pool += text_of(m->get_pool_list()[i]) + " ";
    }
    // The separator puts each further name on a new line behind 22 spaces, the same margin the MCM
    // text gets below.
    r->adapters = join(adapter_names(m, ""), (std::string("\n") + std::string(22, ' ')).c_str(), 8192);
    for (int i = 0; i < m->get_feature_list().size(); ++i) {
        r->features += text_of(m->get_feature_list()[i]) + " ";
    }
    r->resources = MachineResourceText(m, 2048);
    // Strips the margin of the first line and the final newline, while the lines between keep
    // their 22 spaces. The first line can thus stand right behind a label.
    r->mcm = strip(mcm_text(m, std::string(22, ' ')));
    r->rset_type = "RSET_NONE";
    r->memory = m->get_real_memory();
    // Depends on startd_avail having been set above; a machine whose state is "Down" gets 0
    // instead of a time.
    r->config_time = r->startd_avail ? m->get_startd_configtime() : 0;
    r->cpus = m->get_cpus();
    r->speed = m->get_machine_speed();
    r->subnet = text_of(m->get_subnet());
    r->master_priority = m->get_master_node_exclusive() ? 1.0 : 0.0;
    r->custom_metric = m->get_custom_metric();
    r->running = m->get_schedd_count(KzMachine::SC_RUNNING);
    r->pending = m->get_schedd_count(KzMachine::SC_PENDING);
    r->starting = m->get_schedd_count(KzMachine::SC_STARTING);
    r->idle_jobs = m->get_schedd_count(KzMachine::SC_IDLE);
    r->unexpanded = m->get_schedd_count(KzMachine::SC_UNEXPANDED);
    r->held = m->get_schedd_count(KzMachine::SC_HELD);
    r->removed = m->get_schedd_count(KzMachine::SC_REMOVED);
    r->remove_pending = m->get_schedd_count(KzMachine::SC_REMOVE_PENDING);
    r->completed = m->get_schedd_count(KzMachine::SC_COMPLETED);
    r->total_jobs = m->get_schedd_total_steps();
    r->schedd_state = ScheddStateName(m->get_schedd_state());
    r->time_stamp = static_cast<int>(m->get_time_stamp());
    int smt = m->get_smt_state();
    // 1 and 3 both count as enabled; any value other than 0, 1 and 3 reads "Not Supported".
    r->smt = smt == 0 ? "Disabled" : (smt == 1 || smt == 3) ? "Enabled" : "Not Supported";
    if (region != nullptr) {
        r->hb_interval = region->get_adapterHeartbeatInterval();
        r->hb_retries = region->get_adapterHeartbeatRetries();
    }
    r->region = text_of(m->regionName());
}

void CreateAdapterStatusLong(KzMachine* m, ADAPTER_STATUS_LONG* r) {
    *r = ADAPTER_STATUS_LONG();
    r->name = text_of(m->name());
    // Here the newline belongs to each name and the separator is empty, so the last name ends its
    // line as well.
    r->adapters = join(adapter_names(m, "\n"), "", 8192);
}

// Makes one entry per configured name, in the order of the configuration. The entries start as not
// reported; UpdateMachStatusSummary marks them later.
std::vector<MACH_STATUS_SUMMARY> CreateMachStatusSummary() {
    std::vector<MACH_STATUS_SUMMARY> table;
    Vector<string> names(0, 64);
    KzConfig::machineList(names);
    for (int i = 0; i < names.size(); ++i) {
        MACH_STATUS_SUMMARY entry;
        entry.name = text_of(names[i]);
        auto machine = Ref<Machine>::adopt(Machine::find_machine(names[i].data(), 1), "kzrstatus summary");
        // The cast gives null both when no machine was found and when the object is of another
        // type. The entry then keeps the configured name and its default submit-only value, and
        // still goes into the table.
        if (auto* m = dynamic_cast<KzMachine*>(machine.get())) {
            entry.name = text_of(m->name());
            entry.submit_only = m->get_submit_only() ? 1 : 0;
        }
        table.push_back(entry);
    }
    return table;
}

namespace {

// Reduces a name to its lower-case first label: "Node1.example.com" and "node1" both give "node1".
// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
std::string summary_key(const std::string& name) {
    std::string key = name.substr(0, name.find('.'));
    for (char& c : key) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

}  // namespace

// The index holds positions in the vector, not pointers. Entries must not be moved, removed or
// renamed while it is in use, or lookups would mark the wrong machine.
MachSummaryIndex IndexMachStatusSummary(const std::vector<MACH_STATUS_SUMMARY>& summary) {
    MachSummaryIndex index;
    for (size_t i = 0; i < summary.size(); ++i) {
        index.emplace(summary_key(summary[i].name), i);
    }
    return index;
}

// The key only narrows the search to entries with the same first label; Machine::nameCompare
// decides. The first match is marked and ends the search. A name without a match goes to unlisted
// on each call, so pass each record once.
void UpdateMachStatusSummary(const MACH_STATUS_SHORT* r, std::vector<MACH_STATUS_SUMMARY>& summary,
                             const MachSummaryIndex& index, std::vector<std::string>& unlisted) {
    auto range = index.equal_range(summary_key(r->name));
    for (auto it = range.first; it != range.second; ++it) {
        MACH_STATUS_SUMMARY& e = summary[it->second];
        if (Machine::nameCompare(e.name.c_str(), r->name.c_str()) == 0) {
            e.reported = 1;
            return;
        }
    }
    unlisted.push_back(r->name);
}

int AppendToArchOpsysSummary(KzMachine* m, std::vector<ARCH_OPSYS_SUMMARY>& table) {
    // The first call reserves row 0 for "Unknown Arch", so that row leads the table even if no
    // machine ever falls into it.
    if (table.empty()) {
        table.push_back(ARCH_OPSYS_SUMMARY{"Unknown Arch", 0, 0, 0});
    }
    // A machine that reports neither architecture nor system is counted as "Unknown Arch" (never as "/").
    std::string key = m->get_architecture().empty() && m->get_opsys().empty()
                          ? std::string("Unknown Arch")
                          : text_of(m->get_architecture()) + "/" + text_of(m->get_opsys());
    // A machine lacking just one of the two parts gets a row of its own, such as "x86_64/".
    auto it =
        std::find_if(table.begin(), table.end(), [&](const ARCH_OPSYS_SUMMARY& e) { return e.key == key; });
    if (it == table.end()) {
        table.push_back(ARCH_OPSYS_SUMMARY{key, 0, 0, 0});
        // push_back may move the rows to new storage, which makes the old iterator invalid, so it
        // is taken again.
        it = table.end() - 1;
    }
    it->machines += 1;
    it->jobs += m->get_schedd_total_steps();
    it->running_tasks += m->get_running_tasks();
    return 0;
}
