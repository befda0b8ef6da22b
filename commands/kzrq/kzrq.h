// kzrq, the job query command: its globals, its result records, and the functions of its listings.
//
// The query (main.cpp) hands the jobs it received (framework Job objects) to DisplayJobInfo, which turns each
// into a tree of plain records (records.cpp) holding copies of exactly what the listings print, prints them
// in the standard listing, the long listing (-l), a listing of chosen fields (-f) or a raw listing (-r)
// (listings.cpp, long_listing.cpp, display.cpp), and ends with the summary.
//
// The records own heap copies of their texts (a missing text is a null field); arrays of record pointers
// hold count + 1 slots, the last null; a record's release function releases what it owns and nulls it, the
// caller frees the record. Every message goes through dprintfx with the catalog flag (0x83) and MyName as
// %1$s. kzrq is single-threaded: the text builders return static buffers that the next call overwrites.
#pragma once

#include "commands/common/CommandHelpers.h"
#include "kzrapi/base/MsgCatalog.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/SimpleVector.h"

class AdapterReq;
class CpuUsage;
class Job;
class KzMachine;
class Node;
class Step;
class StepVars;
class Task;
class TaskInstance;

// ---- Globals of the command.
extern int Cmd_Debug;
extern int W_option;
extern int query_all_jobs;
extern int first_trip;
extern char** Host_List;
extern int Host_List_len;
extern const MsgCatalog* catd;
// The long listing's host tree: the fan-out and the host records it draws.
extern int hic_fan_out;
struct _kzq_mach;
extern SimpleVector<_kzq_mach*> step_all_machines;

// ---- Result records.

struct _kzq_task_cpu {
    char* text;
};

struct _kzq_mach {
    char* name;
    char* state_name;
    int cpu_count;
    _kzq_task_cpu** cpus;
};

struct _kzq_adapter_req {
    char* name;
    char* text;
    AdapterReq* req;
};

struct KZQ_LIMITS {
    long long cpu_hard, cpu_soft;
    long long data_hard, data_soft;
    long long core_hard, core_soft;
    long long file_hard, file_soft;
    long long rss_hard, rss_soft;
    long long stack_hard, stack_soft;
    long long step_cpu_hard, step_cpu_soft;
    long long wall_clock_hard, wall_clock_soft;
    int ckpt_hard, ckpt_soft;
    long long as_hard, as_soft;
    long long nproc_hard, nproc_soft;
    long long memlock_hard, memlock_soft;
    long long locks_hard, locks_soft;
    long long nofile_hard, nofile_soft;
};

struct _kzq_task;

struct _kzq_task_inst {
    int task_id;
    char* state_name;
    _kzq_mach* machine;
    int cpu_count;
    _kzq_task_cpu** cpus;
    _kzq_task* task;
};

struct _kzq_node;

struct _kzq_task {
    int task_type;
    char* executable;
    char* exec_args;
    char* resources;
    int instance_count;
    _kzq_task_inst** instances;
    _kzq_node* node;
    Task* task;
};

struct _kzq_step;

struct _kzq_node {
    char* name;
    int node_min;
    int node_max;
    char* requirements;
    char* preferences;
    int machine_count;
    _kzq_mach** machines;
    int task_count;
    _kzq_task** tasks;
    _kzq_step* step;
    Node* node;
    char* resources;
};

struct _kzq_job;

struct _kzq_step {
    int job_number;
    int step_number;
    char* id_host;
    char* step_name;
    int step_type;
    int mpich;
    int job_kind;
    long long dispatch_time;
    long long completion_date;
    int completion_code;
    int flags;
    int state;
    int machine_count;
    _kzq_mach** machines;
    int node_usage;
    char* dependency;
    char* data_stg_dependency;
    char* task_geometry;
    int bulk_transfer;
    int adapter_req_count;
    _kzq_adapter_req** adapter_reqs;
    char* account;
    char* blocking;
    KZQ_LIMITS* limits;
    int checkpoint;
    char* class_name;
    char* comment;
    char* err;
    long long image_size;
    char* iwd;
    char* shell;
    char* group;
    char* in;
    char* out;
    int notification;
    char* notify_user;
    int restart;
    long long hold_until;
    void* switch_table;
    int node_count;
    _kzq_node** nodes;
    _kzq_job* job;
    Step* step;
    int restart_same_nodes;
    int restart_from_ckpt;
    char* ckpt_dir;
    char* ckpt_file;
    char* ckpt_execute_dir;
    int large_page;
    int preemptable;
    void* preempt_wait_list;
    int preempt_wait_count;
    char* rset;
    char* mcm_affinity;
    char* task_affinity;
    int cpus_per_core;
    int parallel_threads;
    string* preempt_source;
    int coschedule;
    int smt_required;
    int polyfold;
    int polyfold_job_id;
    char* vip;
    int fanout;
    char* cluster_option;
};
using KZQ_STEP = _kzq_step;

struct _kzq_job {
    int version;
    int job_number;
    char* job_name;
    char* schedd_host;
    char* submit_host;
    long long queue_date;
    char* owner;
    char* unix_group;
    int step_count;
    _kzq_step** steps;
    Job* job;
    char* scheduler_id;
};
using KZQ_JOB = _kzq_job;

// One queued line of the standard listing.
struct KZQ_STATUS_LINE {
    int order;
    long long queue_date;
    char* text;
};
extern SimpleVector<KZQ_STATUS_LINE*> query_status_lines;
// Frees the queued status lines of the standard listing and empties the list.
void FreeStatusLines();

// The step flag bits (records.cpp).
enum : int {
    KZQ_USER_HOLD = 0x4,
    KZQ_SYSTEM_HOLD = 0x8,
    KZQ_MOVE_HOLD = 0x8000000,
    KZQ_CHECKPOINTING = 0x800000,
    KZQ_INTERACTIVE = 0x10000,
    KZQ_NOT_SHARED = 0x100000,
    KZQ_SLICE_NOT_SHARED = 0x4000000,
    KZQ_DSTG_FIRST = 0x20000000,
    KZQ_DSTG_SECOND = 0x40000000,
};

// ---- Records (records.cpp).
KZQ_JOB* Create_KZQ_JOB(Job* job);
KZQ_STEP* Create_KZQ_STEP(Step* step, KZQ_JOB* job);
_kzq_node* Create_KZQ_NODE(Node* node, KZQ_STEP* step_record, Step* step);
_kzq_task* Create_KZQ_TASK(Task* task, _kzq_node* node);
_kzq_task_inst* Create_KZQ_TASK_INST(TaskInstance* instance, _kzq_task* task);
_kzq_mach* Create_KZQ_MACH(KzMachine* machine, Step* step, Node* node);
_kzq_task_cpu* Create_KZQ_TASK_CPU(const char* usage);
KZQ_LIMITS* Create_KZQ_LIMITS(StepVars* vars);
void* Create_KZQ_SWITCH(Step* step);
char* VectorStringToChar3(const SimpleVector<string>* words);
void Free_KZQ_JOB(KZQ_JOB* job);
void Free_KZQ_STEP(KZQ_STEP* step);
void Free_KZQ_NODE(_kzq_node* node);
void Free_KZQ_TASK(_kzq_task* task);
void Free_KZQ_TASK_INST(_kzq_task_inst* instance);
void Free_KZQ_MACH(_kzq_mach* machine);
void Free_KZQ_TASK_CPU(_kzq_task_cpu* cpu);
void Free_KZQ_ADAPTER_REQ(_kzq_adapter_req* req);
void Free_KZQ_SWITCH(void* sw);

// Text helpers of the records and listings: a copy (null for null, OutOfMemory on failure), a name without
// its domain (the part before the first "."; an address stays whole), and a byte amount abbreviated
// ("1.5 gb", "512 kb").
char* kzq_copy(const char* text);
string trim_domain(const string& host);
string AbbreviatedByteFormat3(long long bytes);

// ---- Display records and user formats (display.cpp).
extern DISPLAY_RECORD dispRecs[26];
void init_default_disp_recs();
int CheckUserFormat(const char* keyword, int* chosen, int chosen_count, int* out_bit);
int Comp_QS_Lines(const void* a, const void* b);
int Comp_KZQ_NODE(const void* a, const void* b);
void DisplayQueryStatusLines();
// The step's id, host.job.step@job manager; without -W cut to the width (each part to what it keeps, its
// last character a "-"); a width of 0 keeps the whole id.
char* CreateIdString(KZQ_STEP* step, int width, int host_keep, int tail_keep);
char* CreateTimeString(long long time, int form);
// The catalog text of (set, number), the default text when the catalog has none.
const char* catalog_text(int set, int number, const char* text);
// The order of a step's state in the standard listing's sort.
int status_line_order(int state);

// ---- Another cluster's jobs (remote.cpp): kzrq -X CLUSTER [-h HOST] through the job manager on
// schedd_host (this host's when empty) at schedd_port (the configured one when 0); the exit code.
int RemoteJobQuery(const char* cluster, const char* target_host, int display, const char* schedd_host,
                   int schedd_port);

// ---- Listings (listings.cpp).
char* GetStepStatus(int state, int flags, int form, int* running, int* idle, string preempt_source);
void DisplayJobInfo(Job** jobs, int job_count, int* categories, int category_count, int mode, int extra);
// The standard listing of an answer that arrives in the listing's order (a sorted answer): each job's steps
// are counted and their lines printed at once (the header before the first), none queued for the sort.
// EndStreamedJobInfo prints the summary and answers whether any job came.
void StreamJobInfo(Job* job, int extra);
bool EndStreamedJobInfo();
// Kind 16 prints the step's standard line at once instead of queueing it (kind 4); kind 8 only measures
// (the id column always, the owner and class columns with -W). The id is never cut: a printed id longer
// than its column widens the column from that line on.
void DisplayStepStandard(int kind, KZQ_STEP* step, int extra);
void Display_F_Format(int kind, KZQ_STEP* step, int* categories, int category_count);
void Display_R_Format(KZQ_STEP* step, int* categories, int category_count);
void DisplayStepHTreePreorder(int index, int depth, int stride, const char* cluster);
// Prints one finished listing line (catalog set 15, number 6).
void print_line(const string& text);

// ---- Long listing (long_listing.cpp).
void DisplayStepLong(int kind, KZQ_STEP* step, int extra, Job* job);
char* FormatAdapterReqList(_kzq_adapter_req** reqs, int count);
void FormatCpuList(_kzq_task_cpu** cpus, int count, string& out);
const char* FormatTaskInstance(_kzq_task_inst* instance);
void FormatNetworkUsage(Step* step, string& out);
void DisplayUsersJCF(Job* job);

// kzrq -w (wlmstat.cpp). ProcessWlmStat asks the execution daemon of hosts[0] for the figures of steps[0];
// ProcessJobsForWlmStat asks every machine of every running step of the jobs (a NULL-terminated array) for
// its figures; DisplayWlmStatInfo prints one machine's block (-1, nothing printed, for a NULL record). A
// failure sets the exit code to 1 (set_rc).
class WlmStat;
int ProcessWlmStat(void* rm, char** hosts, char** steps);
int ProcessJobsForWlmStat(void* rm, Job** jobs);
int DisplayWlmStatInfo(const char* host, WlmStat* stat);
// The limit formatters of the long listing: a negative value is "unlimited".
string FormatTimeLimit(long long seconds);
string FormatByteLimit(long long bytes);
string FormatUnitLimit(long long count);
