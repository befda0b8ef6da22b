/*
 * Turns stat files into a snapshot of processes and adds up CPU usage over a starter's process
 * tree. Both walks go through read_entry and parse_stat_line, collect entries in a local vector
 * and swap it in at the end; descendants, find and collect_job_usage then read that vector. A walk
 * must therefore come before the queries, and pointers from find do not outlive the next walk. No
 * method here takes the table's lock, so callers sharing a table hold it around both.
 */
#include "startd/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>

#include "kzrapi/base/dprintf.h"

namespace {

constexpr int kStatItems = 42;

long long ticks_per_second() {
    // Asked for once and kept. The fallback of 100 keeps ticks_to_time from dividing by zero or a
    // negative number.
    static const long long t = [] {
        long v = ::sysconf(_SC_CLK_TCK);
        return v > 0 ? static_cast<long long>(v) : 100LL;
    }();
    return t;
}

}  // namespace

// Out is reset first, but a line rejected late can leave pid and name filled in, so the fields
// count only when 1 is returned.
int parse_stat_line(const char* line, ProcInfo& out) {
    out = ProcInfo{};
    if (line == nullptr || *line == '\n' || *line == '\0') {
        return 0;
    }
    // The first "(" and the last ")" enclose the name: "12 (a b) c) S 1" gives the name "a b) c"
    // and the state S.
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    if (open == nullptr || close == nullptr || close < open) {
        return 0;
    }
    char* end = nullptr;
    long pid = std::strtol(line, &end, 10);
    if (end == line || pid <= 0) {
        return 0;
    }
    // Cut to 16 characters, which with the terminator fill the 17 bytes of ProcInfo's name.
    size_t name_length = static_cast<size_t>(close - open - 1);
    if (name_length > 16) {
        name_length = 16;
    }
    std::memcpy(out.name, open + 1, name_length);
    out.name[name_length] = '\0';
    out.pid = static_cast<int>(pid);
    // The fields after the name, item 2 onwards, separated by blanks.
    std::vector<const char*> items;
    // Each item is a pointer into the line and is not terminated; the number conversions below
    // stop at the next blank.
    const char* p = close + 1;
    while (*p == ' ') {
        const char* start = p + 1;
        if (*start == '\0' || *start == '\n') {
            break;
        }
        items.push_back(start);
        p = start;
        while (*p != ' ' && *p != '\0' && *p != '\n') {
            ++p;
        }
    }
    // Items count from 0, with the pid as 0 and the name as 1, neither of which is in the vector.
    // So 42 items means at least 40 after the name, which makes item 35, the highest one read,
    // present.
    if (static_cast<int>(items.size()) + 2 < kStatItems) {
        return 0;
    }
    auto item = [&](int n) { return items[static_cast<size_t>(n - 2)]; };
    out.state = *item(2);
    out.ppid = std::atoi(item(3));
    out.flags = std::strtoull(item(8), nullptr, 10);
    out.minflt = std::strtoull(item(9), nullptr, 10);
    out.majflt = std::strtoull(item(11), nullptr, 10);
    out.utime = std::strtoll(item(13), nullptr, 10);
    out.stime = std::strtoll(item(14), nullptr, 10);
    out.cutime = std::strtoll(item(15), nullptr, 10);
    out.cstime = std::strtoll(item(16), nullptr, 10);
    out.num_threads = std::strtol(item(19), nullptr, 10);
    out.nswap = std::strtoull(item(35), nullptr, 10);
    return 1;
}

// At 100 ticks per second, 250 ticks become 2 seconds and 10000 * 50 = 500000 microseconds. The
// length of a tick is a whole number of microseconds, so a rate that does not divide a million
// rounds down.
void ticks_to_time(long long ticks, long long tps, long long& seconds, long long& microseconds) {
    seconds = ticks / tps;
    microseconds = (1000000 / tps) * (ticks % tps);
}

// Clears both records first, so a repeated call does not add up. The values are unscaled; fault
// and swap counts go only into the process's own record.
void ProcessTableEntry::get_usage() {
    own = rusage64{};
    children = rusage64{};
    long long tps = ticks_per_second();
    ticks_to_time(info.utime, tps, own.ru_utime_sec, own.ru_utime_usec);
    ticks_to_time(info.stime, tps, own.ru_stime_sec, own.ru_stime_usec);
    own.ru_minflt = static_cast<long long>(info.minflt);
    own.ru_majflt = static_cast<long long>(info.majflt);
    own.ru_nswap = static_cast<long long>(info.nswap);
    ticks_to_time(info.cutime, tps, children.ru_utime_sec, children.ru_utime_usec);
    ticks_to_time(info.cstime, tps, children.ru_stime_sec, children.ru_stime_usec);
}

ProcessTable::ProcessTable(std::string proc_root) : proc_root_(std::move(proc_root)) {}

bool ProcessTable::read_entry(const std::string& pid, ProcessTableEntry& entry) const {
    std::string path = proc_root_ + "/" + pid + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The process ended after it was listed: it is simply no longer there.
        return false;
    }
    char buf[1024];
    // One read of at most 1023 bytes, leaving room for the terminator. A longer line is cut, which
    // does no harm while the items needed lie within that part.
    ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got < 1) {
        return false;
    }
    buf[got] = '\0';
    if (!parse_stat_line(buf, entry.info)) {
        dprintfx(D_ALWAYS, "Unable to read the %s file.\n", path.c_str());
        return false;
    }
    // The pid comes from the line and not from the directory name, which may begin with a dot in
    // walk_tree.
    entry.pid = entry.info.pid;
    entry.ppid = entry.info.ppid;
    entry.name = entry.info.state == 'Z' ? "*zombie*" : entry.info.name;
    return true;
}

int ProcessTable::walk_tree() {
    static const char* fn = "int ProcessTable::walk_tree()";
    dprintfx(D_FULLDEBUG, "OS_JITTER: Enter %s\n", fn);
    // On failure the previous snapshot stays in place, since entries_ changes only at the swap
    // below.
    DIR* dir = ::opendir(proc_root_.c_str());
    if (dir == nullptr) {
        dprintfx(D_ALWAYS, "Cannot open /proc directory.\n");
        return 0;
    }
    std::vector<ProcessTableEntry> fresh;
    fresh.reserve(entries_.size() + 16);
    while (struct dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        if (!(std::isdigit(static_cast<unsigned char>(n[0])) ||
              (n[0] == '.' && std::isdigit(static_cast<unsigned char>(n[1]))))) {
            continue;
        }
        ProcessTableEntry entry;
        if (read_entry(n, entry)) {
            fresh.push_back(std::move(entry));
        }
    }
    ::closedir(dir);
    entries_.swap(fresh);
    dprintfx(D_FULLDEBUG, "NumProcs = %d,  MAX_PROCS = %d, size = %d\n", size(), 1024,
             static_cast<int>(entries_.capacity()));
    dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", fn);
    return 1;
}

bool ProcessTable::read_children(const ProcessTableEntry& entry, std::vector<int>& out) const {
    const std::string task = proc_root_ + "/" + std::to_string(entry.pid) + "/task";
    std::vector<std::string> threads;
    // A single-threaded process has one thread whose id is the pid, which saves reading the task
    // directory. When that directory cannot be opened, the list stays empty and the process simply
    // counts as childless.
    if (entry.info.num_threads <= 1) {
        threads.push_back(std::to_string(entry.pid));
    } else if (DIR* dir = ::opendir(task.c_str())) {
        while (struct dirent* e = ::readdir(dir)) {
            if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) {
                threads.emplace_back(e->d_name);
            }
        }
        ::closedir(dir);
    }
    for (const std::string& tid : threads) {
        const std::string path = task + "/" + tid + "/children";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) {
                continue;
            }
            // No list where the thread's directory is: a kernel that keeps none. A thread that has ended
            // takes its directory with it.
            struct stat st {};
            if (::stat((task + "/" + tid).c_str(), &st) == 0) {
                return false;
            }
            continue;
        }
        // The whole list is gathered before parsing, because a pid may be split between two reads
        // of the buffer.
        std::string text;
        char buf[4096];
        for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) {
            text.append(buf, static_cast<size_t>(got));
        }
        ::close(fd);
        const char* p = text.c_str();
        for (char* end = nullptr;; p = end) {
            long child = std::strtol(p, &end, 10);
            // No digits were consumed: the list is empty or only trailing blanks are left.
            if (end == p) {
                break;
            }
            if (child > 0) {
                out.push_back(static_cast<int>(child));
            }
        }
    }
    return true;
}

// Goes breadth first from all roots with one shared set of seen pids. With roots 10 and 20, where
// 20 is also a child of 10, process 20 is read once and has one entry, so its usage is not counted
// twice within a tree.
int ProcessTable::walk_trees(const std::vector<int>& roots) {
    std::vector<ProcessTableEntry> fresh;
    std::set<int> seen;
    std::deque<int> queue(roots.begin(), roots.end());
    while (!queue.empty()) {
        int pid = queue.front();
        queue.pop_front();
        if (pid <= 0 || !seen.insert(pid).second) {
            continue;
        }
        ProcessTableEntry entry;
        if (!read_entry(std::to_string(pid), entry)) {
            continue;
        }
        std::vector<int> children;
        // A zombie has no threads left to list children under.
        if (entry.info.state != 'Z' && !read_children(entry, children)) {
            dprintfx(D_FULLDEBUG, "The kernel lists no children of processes: every process is read.\n");
            // The entries gathered so far are dropped; walk_tree builds and swaps in a snapshot of
            // its own.
            return walk_tree();
        }
        queue.insert(queue.end(), children.begin(), children.end());
        fresh.push_back(std::move(entry));
    }
    entries_.swap(fresh);
    // Nothing found: every root has ended, or there is no process directory to read.
    return !entries_.empty() || ::access(proc_root_.c_str(), X_OK) == 0 ? 1 : 0;
}

std::vector<int> ProcessTable::descendants(int pid) const {
    std::vector<int> out;
    std::deque<int> queue{pid};
    // The size bound ends the loop even if parent links read at different moments form a circle,
    // for example after a pid was reused. The tests below keep the root itself and a process that
    // is its own parent out of the result.
    while (!queue.empty() && out.size() <= entries_.size()) {
        int parent = queue.front();
        queue.pop_front();
        for (const ProcessTableEntry& e : entries_) {
            if (e.ppid == parent && e.pid != parent && e.pid != pid) {
                out.push_back(e.pid);
                queue.push_back(e.pid);
            }
        }
    }
    return out;
}

const ProcessTableEntry* ProcessTable::find(int pid) const {
    for (const ProcessTableEntry& e : entries_) {
        if (e.pid == pid) {
            return &e;
        }
    }
    return nullptr;
}

// Adds to the records passed in and does not clear them; a starter missing from the snapshot
// leaves both untouched. A living child's time is not yet part of its parent's terminated-children
// time, so adding own and children for each process counts no time twice.
void ProcessTable::collect_job_usage(int starter_pid, float factor, rusage64& starter_usage,
                                     rusage64& job_usage) const {
    const ProcessTableEntry* starter = find(starter_pid);
    if (starter == nullptr) {
        return;
    }
    // Works on a copy, so the snapshot keeps its unscaled values and can be measured again without
    // scaling twice.
    ProcessTableEntry s = *starter;
    s.get_usage();
    cpuscaleRusage(&s.own, factor);
    cpuscaleRusage(&s.children, factor);
    // A result of -4 is logged and the summing goes on with the remaining records.
    if (update_rusage(&starter_usage, &s.own) == -4) {
        dprintfx(D_ALWAYS, "STARTD: Invalid starter rusage data found in process tree\n");
    }
    if (update_rusage(&job_usage, &s.children) == -4) {
        dprintfx(D_ALWAYS, "ALWAYS: Invalid starter child rusage data found in process tree\n");
    }
    dprintfx(D_FULLDEBUG, "scan_tree() : starter_pid = %d\n", starter_pid);
    for (int pid : descendants(starter_pid)) {
        const ProcessTableEntry* e = find(pid);
        if (e == nullptr) {
            continue;
        }
        ProcessTableEntry c = *e;
        c.get_usage();
        cpuscaleRusage(&c.own, factor);
        cpuscaleRusage(&c.children, factor);
        dprintfx(D_FULLDEBUG,
                 "STARTD: active starter child usage before scaling for PID %d, PPID %d, NAME %s\n", c.pid,
                 c.ppid, c.name.c_str());
        if (update_rusage(&job_usage, &c.own) == -4) {
            dprintfx(D_ALWAYS, "STARTD: Invalid rusage data found in process tree\n");
        }
        if (update_rusage(&job_usage, &c.children) == -4) {
            dprintfx(D_ALWAYS, "STARTD: Invalid child rusage data found in process tree\n");
        }
    }
}

// The fraction is cut off: 101 * 1.5 gives 151. 2000000000 * 1.5 exceeds the 32-bit range and
// gives INT_MAX.
int limitsUnFactor(int value, float factor) {
    if (value == INT_MAX || value < 0) {
        return value;
    }
    float product = static_cast<float>(value) * factor;
    if (product > 2147483647.0f) {
        return INT_MAX;
    }
    return static_cast<int>(product);
}

void cpuscaleTimeval(long long& seconds, long long& microseconds, float factor) {
    // The seconds and the microseconds are scaled apart, as 32-bit values; the scaled microseconds may
    // hold several seconds (any factor above 2) and are carried until they are below a million.
    long long s = limitsUnFactor(static_cast<int>(seconds > INT_MAX ? INT_MAX : seconds), factor);
    long long us = limitsUnFactor(static_cast<int>(microseconds > INT_MAX ? INT_MAX : microseconds), factor);
    s += us / 1000000;
    us %= 1000000;
    seconds = s;
    microseconds = us;
}

// Fault and swap counts are left alone, as they do not depend on the machine's speed. A null
// record is skipped.
void cpuscaleRusage(rusage64* usage, float factor) {
    if (usage == nullptr) {
        return;
    }
    cpuscaleTimeval(usage->ru_utime_sec, usage->ru_utime_usec, factor);
    cpuscaleTimeval(usage->ru_stime_sec, usage->ru_stime_usec, factor);
}
