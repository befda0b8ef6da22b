/*
 * Works out a step's CPU and memory figures from /proc and, where the starter has a cgroup of its
 * own, from that cgroup's files. measure() finds the cgroup once, takes a process table before and
 * after a sleep of sample_ms, and derives the CPU rate from the difference and the memory from the
 * second look. Figures fall back to the sum over the processes one by one, so a single answer can
 * mix both sources. The calling thread is blocked for the length of the sample.
 */
#include "startd/WlmStatFigures.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "startd/ProcessTable.h"

namespace wlm_figures {

namespace {

// One number of a file of one number; false when it cannot be read.
bool read_number(const std::string& path, long long& out) {
    std::ifstream in(path);
    return static_cast<bool>(in >> out);
}

// The value of "key value" in a file of such lines (cpu.stat).
bool read_keyed(const std::string& path, const std::string& key, long long& out) {
    std::ifstream in(path);
    std::string k;
    long long v = 0;
    while (in >> k >> v) {
        if (k == key) {
            out = v;
            return true;
        }
    }
    return false;
}

// The kilobytes of the status lines a process's memory figures are in.
struct ProcMemory {
    long long rss = 0;
    // Each process's own peak is added, and these need not fall at the same moment, so the sum can
    // exceed what the step ever held at once.
    long long hwm = 0;
    long long size = 0;
    long long peak = 0;
    long long huge = 0;
};

// A process that has ended has no status file and adds nothing. A line such as "VmRSS: 5120 kB"
// adds 5120 to rss; a line whose second word is no number is skipped.
void add_memory(int pid, ProcMemory& sum) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        long long kb = 0;
        if (!(fields >> key >> kb)) {
            continue;
        }
        if (key == "VmRSS:") {
            sum.rss += kb;
        } else if (key == "VmHWM:") {
            sum.hwm += kb;
        } else if (key == "VmSize:") {
            sum.size += kb;
        } else if (key == "VmPeak:") {
            sum.peak += kb;
        } else if (key == "HugetlbPages:") {
            sum.huge += kb;
        }
    }
}

// The step's processes: the cgroup's members, else the starter and its descendants.
std::vector<int> members(int starter_pid, const std::string& cgroup, const ProcessTable& table) {
    std::vector<int> out;
    if (!cgroup.empty()) {
        std::ifstream in(cgroup + "/cgroup.procs");
        for (int pid = 0; in >> pid;) {
            out.push_back(pid);
        }
        if (!out.empty()) {
            return out;
        }
    }
    out.push_back(starter_pid);
    for (int pid : table.descendants(starter_pid)) {
        out.push_back(pid);
    }
    return out;
}

// Milliseconds of CPU of the step now: the cgroup's usage, else the processes' own and reaped children's.
long long cpu_ms(const std::string& cgroup, const std::vector<int>& pids, const ProcessTable& table) {
    long long usec = 0;
    if (!cgroup.empty() && read_keyed(cgroup + "/cpu.stat", "usage_usec", usec)) {
        return usec / 1000;
    }
    long long ticks = 0;
    for (int pid : pids) {
        if (const ProcessTableEntry* e = table.find(pid)) {
            // A child's time reaches cutime and cstime only once its parent has waited for it, so
            // living children in pids are not counted twice.
            ticks += e->info.utime + e->info.stime + e->info.cutime + e->info.cstime;
        }
    }
    long hz = ::sysconf(_SC_CLK_TCK);
    // Multiplying first keeps the fraction of a second: 250 ticks at 100 per second give 2500 ms.
    return hz > 0 ? ticks * 1000 / hz : 0;
}

int clamp_int(long long v) {
    return v > INT_MAX ? INT_MAX : (v < 0 ? 0 : static_cast<int>(v));
}

}  // namespace

std::string cgroup2_mount() {
    std::ifstream in("/proc/self/mounts");
    std::string device, mount, type, rest;
    while (in >> device >> mount >> type && std::getline(in, rest)) {
        if (type == "cgroup2") {
            return mount;
        }
    }
    return "";
}

std::string step_cgroup(int starter_pid) {
    std::ifstream in("/proc/" + std::to_string(starter_pid) + "/cgroup");
    const std::string own = "/job." + std::to_string(starter_pid);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("0::", 0) != 0) {
            continue;
        }
        std::string path = line.substr(3);
        // For starter 4711 the line "0::/kelda/job.4711" passes. With any other ending the cgroup
        // may hold foreign processes, whose usage would be counted as the step's.
        if (path.size() < own.size() || path.compare(path.size() - own.size(), own.size(), own) != 0) {
            return "";
        }
        std::string mount = cgroup2_mount();
        return mount.empty() ? "" : mount + path;
    }
    return "";
}

bool measure(int starter_pid, WlmStat& out, int sample_ms) {
    out = WlmStat();
    // Signal 0 only probes. A refusal for lack of permission still proves that the process exists,
    // so ESRCH alone means gone.
    if (starter_pid <= 0 || (::kill(starter_pid, 0) != 0 && errno == ESRCH)) {
        return false;
    }
    const std::string cgroup = step_cgroup(starter_pid);
    // The step's processes only: the starter's tree, and the cgroup's members (one may have left it).
    auto read = [&](ProcessTable& table) {
        std::vector<int> roots{starter_pid};
        if (!cgroup.empty()) {
            std::ifstream in(cgroup + "/cgroup.procs");
            for (int pid = 0; in >> pid;) {
                roots.push_back(pid);
            }
        }
        return table.walk_trees(roots);
    };
    ProcessTable before;
    read(before);
    const long long cpu_before = cpu_ms(cgroup, members(starter_pid, cgroup, before), before);
    std::this_thread::sleep_for(std::chrono::milliseconds(sample_ms));
    ProcessTable now;
    if (read(now) == 0 || now.find(starter_pid) == nullptr) {
        return false;
    }
    const std::vector<int> pids = members(starter_pid, cgroup, now);
    out.cpuTotal = cpu_ms(cgroup, pids, now);
    // The sum over processes can drop when one leaves between the two looks; that counts as no
    // use, not as a negative rate.
    const long long used = out.cpuTotal > cpu_before ? out.cpuTotal - cpu_before : 0;
    // Percent of one CPU: 150 ms used in a sample of 100 ms give 150.
    out.cpuSnapshot = sample_ms > 0 ? clamp_int(used * 100 / sample_ms) : 0;
    ProcMemory sum;
    for (int pid : pids) {
        add_memory(pid, sum);
    }
    long long bytes = 0;
    const bool has_current = !cgroup.empty() && read_number(cgroup + "/memory.current", bytes);
    const long long real_kb = has_current ? bytes / 1024 : sum.rss;
    out.realSnapshot = clamp_int(real_kb);
    long long peak = 0;
    out.realHighWater = !cgroup.empty() && read_number(cgroup + "/memory.peak", peak) ? peak / 1024 : sum.hwm;
    // The two values may come from different sources or moments, so the peak is raised to at least
    // the current use.
    if (out.realHighWater < real_kb) {
        out.realHighWater = real_kb;
    }
    out.virtualSnapshot = sum.size;
    out.virtualHighWater = sum.peak > sum.size ? sum.peak : sum.size;
    out.largePageSnapshot = clamp_int(sum.huge);
    return true;
}

}  // namespace wlm_figures
