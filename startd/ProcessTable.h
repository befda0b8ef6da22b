// ProcessTable: the execution daemon's snapshot of processes, read from /proc/<pid>/stat, from which it
// measures the CPU usage of each step's process tree and finds the descendants of a starter.
//
// A snapshot of the steps (walk_trees) reads only the starters and their descendants: each process's
// children come from the kernel's /proc/<pid>/task/<tid>/children lists (one per thread: a child forked by
// a thread is listed under it), so the cost follows the steps' processes, not the host's. On a kernel
// without those lists it reads the whole process directory instead (walk_tree), which finds the same trees.
// The step usage passes of the starter table then sum, for
// each starter, the usage of its terminated children and of every living descendant with its terminated
// children (the job usage), and the starter's own usage apart (the starter usage). Times are scaled by the
// machine speed factor before they are summed.
//
// The stat line is parsed after the last ")" of the process name, so a name holding blanks or parentheses
// ("a b) c") does not shift the fields; a process that ends between the directory read and its stat file is
// left out of the snapshot rather than failing it.
//
// The table has its own lock ("process table"), taken after the starter table's lock is released, with the
// step locks taken inside it one at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kzrapi/model/Usage.h"
#include "kzrapi/thread/Semaphore.h"

// The fields of one /proc/<pid>/stat line the daemon uses.
struct ProcInfo {
    int pid = 0;
    int ppid = 0;
    char state = '?';
    char name[17] = {};
    unsigned long long flags = 0;
    unsigned long long minflt = 0;
    unsigned long long majflt = 0;
    long long utime = 0;
    long long stime = 0;
    long long cutime = 0;
    long long cstime = 0;
    unsigned long long nswap = 0;
    long num_threads = 0;
};

// Parses a stat line: 1, or 0 when it is not one (fewer than 42 items, no name in parentheses, bad numbers).
int parse_stat_line(const char* line, ProcInfo& out);

struct ProcessTableEntry {
    int pid = 0;
    int ppid = 0;
    // The process name; "*zombie*" for a zombie.
    std::string name;
    ProcInfo info;
    // The process's own usage and that of its terminated children (get_usage).
    rusage64 own{};
    rusage64 children{};
    void get_usage();
};

class ProcessTable {
public:
    // Snapshots of the process directory at proc_root (/proc on a live node).
    explicit ProcessTable(std::string proc_root = "/proc");

    // Reads a new snapshot of every process: 1, or 0 when /proc could not be read.
    int walk_tree();
    // Reads a new snapshot of the roots and their descendants (a root that has ended is left out): 1, or 0
    // when /proc could not be read.
    int walk_trees(const std::vector<int>& roots);
    // Every descendant of pid in the snapshot (children first, breadth first).
    std::vector<int> descendants(int pid) const;
    const ProcessTableEntry* find(int pid) const;
    // The usage of a starter's tree (see above), scaled by factor.
    void collect_job_usage(int starter_pid, float factor, rusage64& starter_usage, rusage64& job_usage) const;
    int size() const { return static_cast<int>(entries_.size()); }

    Semaphore& lock() { return lock_; }

private:
    // Reads the stat file of pid into entry; false when the process is gone.
    bool read_entry(const std::string& pid, ProcessTableEntry& entry) const;
    // Adds the children the kernel lists for every thread of entry's process to out; false when the
    // kernel keeps no such lists.
    bool read_children(const ProcessTableEntry& entry, std::vector<int>& out) const;

    std::string proc_root_;
    std::vector<ProcessTableEntry> entries_;
    Semaphore lock_{1, 0, 0};
};

// CPU speed scaling: a value times the machine speed factor, the largest 32-bit value (or a negative one)
// unchanged, a product above it cut to it.
int limitsUnFactor(int value, float factor);
// Scales seconds and microseconds; the microseconds are carried into the seconds until below a million.
void cpuscaleTimeval(long long& seconds, long long& microseconds, float factor);
// Scales the user and system times of a record.
void cpuscaleRusage(rusage64* usage, float factor);
// Clock ticks of /proc into seconds and microseconds.
void ticks_to_time(long long ticks, long long ticks_per_second, long long& seconds, long long& microseconds);
