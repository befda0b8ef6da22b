// kzrstatus, the machine status command: its globals, its records, and the functions of its listings.
//
// The query (main.cpp) hands each machine of the resource manager's answer (a framework KzMachine) to a
// record builder (records.cpp), which copies what the listings print into a flat record; the listings
// (listings.cpp) print the records in the standard listing and its summary, the long listing (-l), the
// listing of chosen fields (-f), the raw listing (-r), the consumable resources (-R), the MCMs (-M), the
// adapters (-a) and the regions (-d). Every message goes through dprintfx to the default printer, catalog
// messages with the flags 0x83 and MyName as %1$s. kzrstatus is single-threaded.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "commands/common/CommandHelpers.h"
#include "kzrapi/base/MsgCatalog.h"

class KzMachine;
class KzRegion;

// ---- Globals of the command.
extern int Cmd_Debug;
extern int W_option;
// The first configured resource manager, and the one that served the query (the summary names both).
extern std::string ResourceManager;
extern std::string activeResd;
extern const MsgCatalog* catd;
// Footnote flags of the resource listing.
extern int some_startd_is_down;
extern int resources_from_startd;
extern int resource_generated;
// Widening flags of the standard and formatted listings (only ever set to 1).
extern int ShortFormat_wide;
extern int F_FORMAT_virt_mem_64;
extern int F_FORMAT_real_mem_64;
extern int F_FORMAT_exe_disk_64;
extern int F_FORMAT_load_avg_large;

// ---- Records.

struct MACH_STATUS_SHORT {
    std::string name;
    int schedd_avail = 0;
    int startd_avail = 0;
    std::string schedd_state;
    int inq = 0;
    int act = 0;
    std::string startd_state;
    double load_avg = 0;
    int idle = 0;
    std::string arch;
    std::string opsys;
    long long free_vmem = 0;  // kb
    long long memory = 0;     // mb
    long long free_disk = 0;  // kb
    int cpus = 0;
    int custom_metric = 0;
    std::string resources;
    std::string mcm;
};

struct MACH_STATUS_LONG {
    std::string name;
    int schedd_avail = 0;
    int startd_avail = 0;
    std::string startd_state;
    std::string opsys;
    std::string arch;
    std::string machine;
    std::string start, suspend, cont, vacate, kill;
    std::string machine_mode;
    long long free_vmem = 0;
    int entered_state = 0;
    long long free_disk = 0;
    int idle = 0;
    long long tmp = 0;
    double load_avg = 0;
    long long free_real_memory = 0;
    long long pages_freed = 0, pages_scanned = 0, pages_in = 0, pages_out = 0;
    long long large_page_size = 0;
    long long large_page_count = 0;
    long long large_page_free = 0;
    long long total_memory = 0;
    std::string classes;
    std::string pool;
    std::string connectivity;
    std::string adapters;
    std::string features;
    std::string resources;
    std::string mcm;
    std::string rset_type;
    long long memory = 0;
    int max_starters = 0;
    int max_dstg_starters = 0;
    int prestarted = 0;
    int config_time = 0;
    int cpus = 0;
    double speed = 0;
    std::string subnet;
    double master_priority = 0;
    int custom_metric = 0;
    int running = 0, pending = 0, starting = 0, idle_jobs = 0, unexpanded = 0, held = 0, removed = 0,
        remove_pending = 0, completed = 0;
    int total_jobs = 0;
    std::string schedd_state;
    int time_stamp = 0;
    std::string running_steps;
    std::string smt;
    int hb_interval = 0, hb_retries = 0;
    std::string region;
};

struct ADAPTER_STATUS_LONG {
    std::string name;
    std::string adapters;
};

struct REGION_STATUS {
    std::string name;
    std::string active;
};

struct MACH_STATUS_SUMMARY {
    std::string name;
    int submit_only = 0;
    int reported = 0;
};

struct ARCH_OPSYS_SUMMARY {
    std::string key;
    int machines = 0;
    int jobs = 0;
    int running_tasks = 0;
};

// ---- Record builders (records.cpp).
// The job manager's state name of a state code.
const char* ScheddStateName(int code);
// The short form of a state text ("(???)" for none or an unknown one).
const char* ShortenState(const char* state);
void CreateMachStatusShort(KzMachine* machine, MACH_STATUS_SHORT* record, const std::string& text);
void CreateMachStatusLong(KzMachine* machine, MACH_STATUS_LONG* record, const std::string& text,
                          KzRegion* region);
void CreateAdapterStatusLong(KzMachine* machine, ADAPTER_STATUS_LONG* record);
// The consumable resource text of a machine (its resources, each once, joined by blanks; at most limit
// bytes when limit > 0); sets the footnote flags.
std::string MachineResourceText(KzMachine* machine, int limit);
// The summary table of the configured machines, in the configuration's order.
std::vector<MACH_STATUS_SUMMARY> CreateMachStatusSummary();
// The summary's entries by the lower-case name up to its first '.', the key nameCompare's pairs share.
using MachSummaryIndex = std::unordered_multimap<std::string, size_t>;
MachSummaryIndex IndexMachStatusSummary(const std::vector<MACH_STATUS_SUMMARY>& summary);
// Marks the record's machine reported, or adds its name to unlisted when it is not configured.
void UpdateMachStatusSummary(const MACH_STATUS_SHORT* record, std::vector<MACH_STATUS_SUMMARY>& summary,
                             const MachSummaryIndex& index, std::vector<std::string>& unlisted);
// Counts the machine into its architecture/operating-system entry (entry 0 is "Unknown Arch"); 0.
int AppendToArchOpsysSummary(KzMachine* machine, std::vector<ARCH_OPSYS_SUMMARY>& table);

// ---- Listings (listings.cpp).
// The category code of -f and -r: 0 with the code, -1 not a category, -2 one already chosen.
int CheckUserFormat(const char* category, int* codes, int taken, int* code);
int Name_Comp(const void* a, const void* b);
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count);
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count);
void init_default_disp_recs();
void DisplayStandardListing(MACH_STATUS_SHORT** records, int count);
void DisplayFormattedListing(MACH_STATUS_SHORT** records, int count, const int* codes, int ncodes);
void DisplayUser_R_Format(const int* codes, int ncodes, const MACH_STATUS_SHORT* record);
void DisplayResourceListing(MACH_STATUS_SHORT** records, int count);
void DisplayMCMListing(MACH_STATUS_SHORT** records, int count);
void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG* record);
void DisplayRegionFormat(const REGION_STATUS* record);
void DisplayLongFormat(const MACH_STATUS_LONG* record);
// The summary; api_host is the host that served the query (empty: unknown).
void DisplaySummary(const std::vector<MACH_STATUS_SUMMARY>& summary,
                    const std::vector<ARCH_OPSYS_SUMMARY>& arch, const std::vector<std::string>& unlisted,
                    const std::string& api_host);
// The name with the marks of the resource and MCM listings.
std::string MarkedName(const MACH_STATUS_SHORT* record);
// A byte count as a text with its unit ("0 b", "2 mb", "1.5 gb").
std::string AbbreviatedByteFormat2(long long bytes);
