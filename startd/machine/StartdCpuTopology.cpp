/*
 * Finds which CPUs, memory nodes and cores the node has and which CPUs are online, and switches
 * the threads of the cores on and off. The CPU manager builds the machine's set of available CPUs;
 * the MCM and core objects cut their own sets down to it, so they depend on its being evaluated
 * first. The kernel's sibling lists decide the numbering of CPUs where they exist, physical ids or
 * CPU names where they do not. Most lookups go through helpers that add the system root and may
 * keep a reading for a while; a switch of threads discards what was kept.
 */
#include "startd/machine/StartdCpuTopology.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "kzrapi/base/SystemRoot.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/process/UserIdentity.h"

namespace {

constexpr const char* kCpuDir = "/sys/devices/system/cpu/";
constexpr const char* kNodeDir = "/sys/devices/system/node/";

// The effective user is root for the scope's readings (a daemon that is not root reads as itself).
class AsRoot {
public:
    AsRoot() { setEuid(0); }
    ~AsRoot() { unsetEuid(); }
    AsRoot(const AsRoot&) = delete;
    AsRoot& operator=(const AsRoot&) = delete;
};

// The two failures are kept apart because callers treat a file that cannot be opened as a possible
// trait of the node, with another way to go on, but not a file that opens and gives nothing.
enum class Read { Ok, NoOpen, NoRead };

// What the helpers below read from the kernel's CPU and node files, kept for the readings' life (see
// set_cpu_readings_life): a report, and every step start and end that asks for one, within that life
// takes the same readings again instead of opening every CPU's files once more. Keyed by the path under
// the system root, so a new root reads anew.
struct Readings {
    // Failures are kept as well, with their errno, so a directory or file that is missing is not
    // tried again within the life.
    struct Dir {
        bool ok = false;
        int err = 0;
        std::vector<std::string> names;
    };
    struct File {
        Read result = Read::NoOpen;
        int err = 0;
        std::string text;
    };
    std::mutex lock;
    int life_ms = 0;
    std::chrono::steady_clock::time_point taken{};
    std::map<std::string, Dir> dirs;
    std::map<std::string, File> files;

    // Under lock: false when nothing is kept (a life of 0); drops readings that have outlived their life.
    bool keeping() {
        if (life_ms <= 0) {
            return false;
        }
        auto now = std::chrono::steady_clock::now();
        // The life counts from taken, not from each entry, and everything is dropped at once. With
        // a life of 5000 ms, a file first read 4900 ms after taken is kept for only 100 ms, so no
        // reading is reused past the life.
        if (now - taken >= std::chrono::milliseconds(life_ms)) {
            dirs.clear();
            files.clear();
            taken = now;
        }
        return true;
    }
};

Readings& readings() {
    static Readings r;
    return r;
}

// The entry names of a directory under the system root, in directory order; false when it cannot be
// opened (errno kept).
bool list_dir(const string& path, std::vector<std::string>& names) {
    std::string full = kz_system_path(path.data()).data();
    Readings& r = readings();
    std::unique_lock<std::mutex> guard(r.lock);
    // While readings are kept, the lock is held through the reading below, so a second thread
    // waits and then finds the entry. With nothing kept the lock is dropped and threads read side
    // by side.
    bool keep = r.keeping();
    if (keep) {
        auto it = r.dirs.find(full);
        if (it != r.dirs.end()) {
            names.insert(names.end(), it->second.names.begin(), it->second.names.end());
            errno = it->second.err;
            return it->second.ok;
        }
    } else {
        guard.unlock();
    }
    Readings::Dir read;
    if (DIR* d = ::opendir(full.c_str())) {
        read.ok = true;
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                read.names.emplace_back(e->d_name);
            }
        }
        ::closedir(d);
    } else {
        read.err = errno;
    }
    names.insert(names.end(), read.names.begin(), read.names.end());
    if (keep) {
        r.dirs[full] = read;
    }
    // Set last, since the allocations and the map insertion above may change errno, and callers
    // hand it to cannot_open. It is 0 after a directory that opened.
    errno = read.err;
    return read.ok;
}

// A file's first line (at most max bytes, max > 1), first byte (max 1) or whole text (max 0), through the
// kept readings.
Read read_kept(const string& path, int max, std::string& text, int& err) {
    std::string full = kz_system_path(path.data()).data();
    // max is part of the key because the same file gives a different text for each way of reading
    // it, such as its first byte and its first line.
    std::string key = full + "\n" + std::to_string(max);
    Readings& r = readings();
    std::unique_lock<std::mutex> guard(r.lock);
    bool keep = r.keeping();
    if (keep) {
        auto it = r.files.find(key);
        if (it != r.files.end()) {
            text = it->second.text;
            err = it->second.err;
            return it->second.result;
        }
    } else {
        guard.unlock();
    }
    Readings::File read;
    if (max == 0) {
        int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            read.err = errno;
        } else {
            char buf[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                read.text.append(buf, static_cast<size_t>(n));
            }
            read.err = errno;
            ::close(fd);
            read.result = n == 0 ? Read::Ok : Read::NoRead;
        }
    } else if (max == 1) {
        int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            read.err = errno;
        } else {
            char byte = 0;
            ssize_t n = ::read(fd, &byte, 1);
            read.err = errno;
            ::close(fd);
            // An empty file gives n == 0 and counts as NoRead here, unlike in the whole-text case
            // above.
            read.result = n == 1 ? Read::Ok : Read::NoRead;
            if (n == 1) {
                read.text.assign(1, byte);
            }
        }
    } else if (FILE* f = std::fopen(full.c_str(), "re")) {
        std::vector<char> buf(static_cast<size_t>(max) + 1, '\0');
        char* got = std::fgets(buf.data(), max + 1, f);
        read.err = errno;
        std::fclose(f);
        read.result = got != nullptr ? Read::Ok : Read::NoRead;
        if (got != nullptr) {
            read.text = buf.data();
        }
    } else {
        read.err = errno;
    }
    if (keep) {
        r.files[key] = read;
    }
    text = read.text;
    err = read.err;
    return read.result;
}

// A file this kind of node lacks (an x86 node has no firmware device tree and no physical_id files) is
// logged the first time it is missed in a run; later misses go to the scheduler class. Other failures are
// logged each time.
void cannot_open(const char* fn, const string& path, int err, const char* format) {
    // format must take fn, the path and err in that order, as %s, %s and %d.
    static std::mutex lock;
    static std::set<std::string> missed;
    DebugFlags level = D_ALWAYS;
    if (err == ENOENT) {
        // The same file is reached through more than one directory (node0/cpu1 is cpu1): its key is the
        // real path of its directory.
        std::string full = kz_system_path(path.data()).data();
        size_t slash = full.find_last_of('/');
        std::string key = full;
        if (slash != std::string::npos && slash > 0) {
            char real[PATH_MAX];
            // The file itself is missing, so only its directory can be resolved; when that fails
            // too, the plain path serves as the key.
            if (::realpath(full.substr(0, slash).c_str(), real) != nullptr) {
                key = std::string(real) + full.substr(slash);
            }
        }
        std::lock_guard<std::mutex> guard(lock);
        if (!missed.insert(key).second) {
            level = D_SCHEDULER;
        }
    }
    dprintfx(level, format, fn, path.data(), err);
}

// The first line of a file under the root, at most max bytes.
Read read_line(const string& path, int max, std::string& line, int& err) {
    return read_kept(path, max < 2 ? 2 : max, line, err);
}

// One byte of a file under the root.
Read read_byte(const string& path, char& byte, int& err) {
    std::string text;
    Read r = read_kept(path, 1, text, err);
    if (r == Read::Ok) {
        byte = text[0];
    }
    return r;
}

// The whole of text as a decimal integer (digits only).
bool digits_value(const char* text, int& value) {
    // An empty suffix, or one with any other character, is refused and value is left alone. This
    // is how names such as cpufreq and cpuidle are told from cpu12.
    if (*text == '\0') {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) {
            return false;
        }
    }
    value = std::atoi(text);
    return true;
}

// The id of the physical_id file of directory dir (algorithm of findNumCpus): the id, or -1 when the line
// could not be read; opened tells whether the file could be opened at all.
int physical_id(const char* fn, const string& dir, bool& opened) {
    string path = dir + "/physical_id";
    std::string line;
    int err = 0;
    Read r = read_line(path, 64, line, err);
    // True also when the file opened but gave no line: the callers then leave that CPU out, and do
    // not fall back to the number in its name.
    opened = r != Read::NoOpen;
    if (r == Read::NoOpen) {
        cannot_open(fn, path, err, "%s:Cannot open file %s. errno=%d.\n");
        return -1;
    }
    if (r == Read::NoRead) {
        dprintfx(D_ALWAYS, "%s:Cannot read file %s.\n", fn, path.data());
        return -1;
    }
    int id = std::atoi(line.c_str());
    dprintfx(D_SCHEDULER, "The CPU Id is %d\n", id);
    return id;
}

// 1 when the online file of dir reads '1', 0 for any other byte or a failure (logged).
int online(const char* fn, const string& dir) {
    string path = dir + "/online";
    char byte = 0;
    int err = 0;
    Read r = read_byte(path, byte, err);
    if (r == Read::NoOpen) {
        cannot_open(fn, path, err, "%s:Cannot open file %s. errno=%d.\n");
        return 0;
    }
    if (r == Read::NoRead) {
        dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, path.data(), err);
        return 0;
    }
    return byte == '1' ? 1 : 0;
}

string cpu_online_path(int cpu) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/online", cpu);
    return string(path);
}

// The CPUs of a kernel CPU list ("0,4" or "0-1").
std::vector<int> parse_cpu_list(const std::string& text) {
    std::vector<int> out;
    const char* p = text.c_str();
    // Ranges include both ends and are cut off after 4096 CPUs: "0-2,8" gives 0, 1, 2 and 8. Text
    // where no number starts ends the loop, so malformed input cannot keep it running.
    while (*p != '\0' && *p != '\n') {
        char* end = nullptr;
        long first = std::strtol(p, &end, 10);
        if (end == p) {
            break;
        }
        long last = first;
        p = end;
        if (*p == '-') {
            last = std::strtol(p + 1, &end, 10);
            p = end;
        }
        for (long c = first; c <= last && c - first < 4096; ++c) {
            out.push_back(static_cast<int>(c));
        }
        if (*p == ',') {
            ++p;
        }
    }
    return out;
}

// The cores of a node without a firmware device tree (x86), from the kernel's
// cpuN/topology/thread_siblings_list: one list of CPUs per core, lowest CPU first, the cores ordered by their
// lowest CPU. The kernel numbers the threads of a core apart (often n and n + N/2), and a CPU taken offline
// may lose its topology directory: the cores learned under a root are kept for the run. Empty when no CPU
// has a topology directory.
std::vector<std::vector<int>> x86_cores() {
    static std::mutex lock;
    static std::string learned_root;
    static std::map<int, std::vector<int>> learned;  // by lowest CPU
    // This lock is taken before the lock of the kept readings, which list_dir and read_line take.
    // Neither of them calls back into this function, so the two are not taken in the opposite
    // order.
    std::lock_guard<std::mutex> guard(lock);
    std::string root = kz_system_root().data();
    if (root != learned_root) {
        learned.clear();
        learned_root = root;
    }
    std::vector<std::string> names;
    list_dir(kCpuDir, names);
    for (const std::string& name : names) {
        int number = 0;
        if (name.compare(0, 3, "cpu") != 0 || !digits_value(name.c_str() + 3, number)) {
            continue;
        }
        std::string line;
        int err = 0;
        string path = string(kCpuDir) + name.c_str() + "/topology/thread_siblings_list";
        if (read_line(path, 4096, line, err) != Read::Ok) {
            continue;
        }
        std::vector<int> core = parse_cpu_list(line);
        if (core.empty()) {
            continue;
        }
        std::sort(core.begin(), core.end());
        // The list is merged with what is known because the kernel's list shrinks when a thread
        // goes offline: after "1,5", a later "1" still leaves the core as 1 and 5. The set also
        // keeps the CPUs sorted and without duplicates.
        std::vector<int>& known = learned[core.front()];
        std::set<int> merged(known.begin(), known.end());
        merged.insert(core.begin(), core.end());
        known.assign(merged.begin(), merged.end());
    }
    std::vector<std::vector<int>> out;
    // The map runs in order of lowest CPU, so a core's place in out is its number: the lists
    // "0,4", "1,5", "2,6" and "3,7" make core 1 the pair 1 and 5.
    for (const auto& [first, core] : learned) {
        out.push_back(core);
    }
    return out;
}

// The CPUs of core k of t threads: the kernel's sibling lists when it has them, else k*t ... k*t + t - 1.
std::vector<int> core_cpus(int k, int t) {
    std::vector<std::vector<int>> cores = x86_cores();
    if (!cores.empty()) {
        // A k beyond the lists gives no CPUs and does not fall through to the computed numbers.
        // Without lists, core 2 of 4 threads is CPUs 8 to 11.
        return k >= 0 && k < static_cast<int>(cores.size()) ? cores[static_cast<size_t>(k)]
                                                            : std::vector<int>();
    }
    std::vector<int> out;
    for (int j = 0; j < t; ++j) {
        out.push_back(k * t + j);
    }
    return out;
}

// Whether CPU m of an x86 node is online: a CPU without an online file cannot be taken offline (CPU 0).
Read read_online(int m, char& byte, int& err) {
    Read r = read_byte(cpu_online_path(m), byte, err);
    // The CPU's own directory must exist before a missing online file counts as online, so a
    // number that no CPU has keeps its NoOpen result. Without sibling lists a missing file stays a
    // failure.
    if (r == Read::NoOpen && err == ENOENT && !x86_cores().empty()) {
        char dir[64];
        std::snprintf(dir, sizeof dir, "/sys/devices/system/cpu/cpu%d", m);
        if (::access(kz_system_path(dir).data(), F_OK) == 0) {
            byte = '1';
            return Read::Ok;
        }
    }
    return r;
}

// Without a machine the answer is 0, which keeps the callers from numbering CPUs by name, as they
// do that only for 2.
int recorded_smt(const KzMachine* m) {
    return m != nullptr ? m->get_smt_state() : 0;
}

// The set is returned by value, so a caller's changes reach the manager only when it stores them
// again. Without a machine the set is empty.
BitArray available_of(KzMachine* m) {
    return m != nullptr ? m->cpuManager()->availCpusBArray() : BitArray();
}

// The set as its framework text, for the topology lines.
string text_of(const BitArray& set) {
    return set.to_string();
}

}  // namespace

// findSmtState also answers 2, for threads that cannot be told apart; that value has no case of
// its own and shares the default text with unknown ones.
const char* enum_to_string_smt(int state) {
    switch (state) {
        case 0:
            return "SMT_DISABLED";
        case 1:
            return "SMT_ENABLED";
        case 3:
            return "SMT_HALF";
        default:
            return "SMT_NOT_SUPPORT";
    }
}

// A life of 0 or less turns keeping off. What was read before is dropped, so the new life starts
// with nothing kept.
void set_cpu_readings_life(int ms) {
    Readings& r = readings();
    std::lock_guard<std::mutex> guard(r.lock);
    r.life_ms = ms;
    r.dirs.clear();
    r.files.clear();
    r.taken = std::chrono::steady_clock::now();
}

void forget_cpu_readings() {
    Readings& r = readings();
    std::lock_guard<std::mutex> guard(r.lock);
    r.dirs.clear();
    r.files.clear();
    r.taken = std::chrono::steady_clock::now();
}

void register_startd_topology_allocators() {
    CpuManager::registerAlloc(&StartdLinuxCpuManager::allocCpuMgr);
    McmManager::registerAlloc(&StartdLinuxMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(&StartdLinuxPCoreManager::allocPCoreMgr);
    KzMcm::registerAlloc(&StartdLinuxMcm::allocMcm);
    KzPCore::registerAlloc(&StartdLinuxPCore::allocPCore);
}

// ---- CPU manager

StartdLinuxCpuManager::~StartdLinuxCpuManager() = default;

CpuManager* StartdLinuxCpuManager::allocCpuMgr() {
    return new StartdLinuxCpuManager();
}

// Collects the ids of the online CPUs in s, cuts s down to the CPU limit, and stores it only when
// it differs from the recorded set. The result, 1 or 0, tells whether it was stored.
int StartdLinuxCpuManager::evaluate() {
    static const char* fn = "virtual int StartdLinuxCpuManager::evaluate()";
    BitArray s;
    {
        AsRoot root;
        std::vector<std::string> names;
        if (!list_dir(kCpuDir, names)) {
            cannot_open(fn, kCpuDir, errno, "%s:Cannot open file %s. errno = %d.\n");
        }
        bool x86 = !x86_cores().empty();
        for (const std::string& name : names) {
            if (name.find("cpu") == std::string::npos) {
                continue;
            }
            string dir = string(kCpuDir) + name.c_str();
            int number = 0;
            if (x86) {
                // The kernel's names give the ids; only CPUs (cpuN) are read.
                char byte = 0;
                int err = 0;
                if (name.size() > 3 && digits_value(name.c_str() + 3, number) &&
                    read_online(number, byte, err) == Read::Ok && byte == '1') {
                    s.set(number);
                }
                continue;
            }
            bool opened = false;
            // Here the id comes from the physical_id file and the name only leads to the
            // directory. A CPU whose id could not be read has -1 and is left out even when online.
            int id = physical_id(fn, dir, opened);
            if (opened) {
                if (online(fn, dir) && id >= 0) {
                    s.set(id);
                }
                continue;
            }
            // Without a physical id a node whose threads cannot be told apart numbers its CPUs by name.
            if (recorded_smt(machine()) == 2 && name.size() > 3 && digits_value(name.c_str() + 3, number)) {
                dprintfx(D_SCHEDULER, "%s:The CPU Id is %d (Got from %s)\n", fn, number, kCpuDir);
                s.set(number);
            }
        }
    }
    dprintfx(D_STEP, "AFNT : available cpus %s\n", text_of(s).data());

    int limit = cpuLimit();
    // Both -1 and 0 mean no limit. The preferred CPUs are used only when their number is exactly
    // the limit; otherwise the lowest available CPUs fill it. With 0 to 7 online and a limit of 4,
    // a preferred set of 2 to 5 leaves 2 to 5, while a preferred set of two CPUs leaves 0 to 3.
    if (limit != -1 && limit != 0) {
        BitArray selection;
        if (preferredCpus().ones() == limit) {
            selection = preferredCpus();
        } else {
            for (int i = 0; selection.ones() < limit && i < s.size(); ++i) {
                if (s.test(i)) {
                    selection.set(i);
                }
            }
        }
        // Both sets are brought to one size before the bitwise and, as the preferred set may be
        // longer or shorter than s.
        int size = std::max(s.size(), selection.size());
        s.resize(size);
        selection.resize(size);
        s.bits() &= selection.bits();
    }
    if (s != availCpusBArray()) {
        availCpusBArray(s);
        return 1;
    }
    return 0;
}

// ---- MCMs

StartdLinuxMcm::~StartdLinuxMcm() = default;

KzMcm* StartdLinuxMcm::allocMcm() {
    return new StartdLinuxMcm();
}

// Reads the node's memory and its online CPUs. A node with memory gets those of its CPUs that are
// available. A node whose memory is 0 takes its CPUs out of the machine's available set instead,
// through the copy a, which is stored at the end. Cores are masked with that same set, so a core
// evaluated before this runs may still count the CPUs removed here.
int StartdLinuxMcm::evaluate() {
    static const char* fn = "virtual int StartdLinuxMcm::evaluate()";
    BitArray c;
    BitArray a = available_of(machine());
    char node[64];
    // The kernel's directory is named by the physical id, which need not equal mcmId: the manager
    // hands out mcmId by counting.
    std::snprintf(node, sizeof node, "node%d/", getPhysicalId());
    string dir = string(kNodeDir) + node;
    long memory = 0;
    {
        AsRoot root;
        dprintfx(D_ALWAYS, "The MCM dir name %s.\n", dir.data());
        std::vector<std::string> names;
        if (!list_dir(dir, names)) {
            cannot_open(fn, dir, errno, "%s:Cannot open file %s. errno = %d.\n");
        } else {
            string meminfo = dir + "meminfo";
            std::string text;
            int err = 0;
            if (read_kept(meminfo, 0, text, err) == Read::NoOpen) {
                dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, meminfo.data(), err);
            } else if (const char* at = std::strstr(text.c_str(), "MemTotal")) {
                // The number after the first MemTotal of the file, on its line.
                const char* p = at + std::min<size_t>(9, std::strlen(at));
                // p starts behind "MemTotal:", so the node number in front of it is not taken:
                // "Node 0 MemTotal: 32781216 kB" gives 32781216. Stopping at the newline keeps the
                // digits of a later line out.
                while (*p != '\0' && *p != '\n' && !std::isdigit(static_cast<unsigned char>(*p))) {
                    ++p;
                }
                memory = std::strtol(p, nullptr, 10);
            }
            bool x86 = !x86_cores().empty();
            for (const std::string& name : names) {
                int number = 0;
                if (name.compare(0, 3, "cpu") != 0 || !digits_value(name.c_str() + 3, number)) {
                    continue;
                }
                string cpu = dir + name.c_str();
                if (x86) {
                    char byte = 0;
                    int err = 0;
                    if (read_online(number, byte, err) == Read::Ok && byte == '1') {
                        if (memory != 0) {
                            c.set(number);
                        } else {
                            a.bits().clear(number);
                        }
                    }
                    continue;
                }
                bool opened = false;
                int id = physical_id(fn, cpu, opened);
                if (!opened && recorded_smt(machine()) == 2) {
                    id = number;
                    dprintfx(D_SCHEDULER, "%s:The CPU Id is %d (Got from %s)\n", fn, id, cpu.data());
                } else if (!opened) {
                    dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, (cpu + "/online").data(),
                             errno);
                    continue;
                }
                if (online(fn, cpu) && id >= 0) {
                    if (memory != 0) {
                        c.set(id);
                    } else {
                        a.bits().clear(id);
                    }
                }
            }
        }
    }
    dprintfx(D_STEP, "AFNT : mcm %d cpus %s\n", mcmId(), text_of(c).data());
    if (memory != 0) {
        c.bits() &= available_of(machine()).bits();
    } else if (machine() != nullptr) {
        machine()->cpuManager()->availCpusBArray(a);
    }
    if (memory != 0 && c != cpus()) {
        cpus(c);
        return 1;
    }
    return 0;
}

StartdLinuxMcmManager::~StartdLinuxMcmManager() = default;

McmManager* StartdLinuxMcmManager::allocMcmMgr() {
    return new StartdLinuxMcmManager();
}

// Finds the MCM by its id or makes it, and returns 1 when it made one. The list is kept in rising
// order of mcmId, so the search stops at the first larger id and inserts there: with 0, 1 and 3
// present, id 2 goes to index 2, before 3.
int StartdLinuxMcmManager::addMCM(int physical_id, int mcm_id) {
    const std::vector<KzMcm*>& list = mcms();
    int made = 0;
    KzMcm* mcm = nullptr;
    size_t at = 0;
    for (; at < list.size(); ++at) {
        if (list[at]->mcmId() == mcm_id) {
            mcm = list[at];
            break;
        }
        if (list[at]->mcmId() > mcm_id) {
            break;
        }
    }
    if (mcm == nullptr) {
        mcm = KzMcm::allocate();
        mcm->mcmId(mcm_id);
        mcm->machine(machine());
        insertMcm(static_cast<int>(at), mcm);
        made = 1;
    }
    // Done for an MCM already known too: the mark keeps evaluate from removing it, and the node
    // behind the same id may now be a different one.
    mcm->fresh(1);
    mcm->setPhysicalId(physical_id);
    return made;
}

// Clears the mark of each MCM, lets addMCM mark those whose node directory is found, then removes
// the unmarked ones and evaluates the rest.
int StartdLinuxMcmManager::evaluate() {
    static const char* fn = "virtual int StartdLinuxMcmManager::evaluate()";
    for (KzMcm* m : mcms()) {
        m->fresh(0);
    }
    {
        AsRoot root;
        std::vector<std::string> names;
        if (!list_dir(kNodeDir, names)) {
            cannot_open(fn, kNodeDir, errno, "%s:Cannot open file %s. errno = %d.\n");
        }
        int k = 0;
        for (const std::string& name : names) {
            if (name.find("node") == std::string::npos) {
                continue;
            }
            int n = std::atoi(name.size() > 4 ? name.c_str() + 4 : "");
            if (name.size() > 4 && std::isdigit(static_cast<unsigned char>(name[4])) && n >= 0) {
                // Ids count the nodes as they are found, without gaps: node0 followed by node8
                // gives ids 0 and 1 with physical ids 0 and 8.
                addMCM(n, k);
                ++k;
            }
        }
    }
    int result = 0;
    // i moves on only past an MCM that stays, since after a removal the next one sits at the same
    // index. The root scope has ended above; each MCM opens its own.
    for (int i = 0; i < static_cast<int>(mcms().size());) {
        KzMcm* m = mcms()[static_cast<size_t>(i)];
        if (!m->fresh()) {
            removeMcm(i);
            result = 1;
            continue;
        }
        result |= m->evaluate();
        ++i;
    }
    return result;
}

// Follows the network device to its firmware node through devspec and takes the MCM id from that
// node's associativity list. A step that fails is logged and gives -1.
int StartdLinuxMcmManager::getDeviceMcmId(const char* device) const {
    static const char* fn = "virtual int StartdLinuxMcmManager::getDeviceMcmId(const char*) const";
    char path[512];
    std::snprintf(path, sizeof path, "/sys/class/net/%s/device/devspec", device != nullptr ? device : "");
    uint32_t cells[16] = {};
    int count = 0;
    {
        AsRoot root;
        std::string line;
        int err = 0;
        Read r = read_line(path, 4096, line, err);
        if (r == Read::NoOpen) {
            dprintfx(D_ALWAYS, "%s: Cannot open file %s. errno = %d .\n", fn, path, err);
            return -1;
        }
        if (r == Read::NoRead) {
            dprintfx(D_ALWAYS, "%s: Cannot read file %s. errno = %d .\n", fn, path, err);
            return -1;
        }
        // fgets leaves the newline in the line, and without this it would become part of the next
        // path. A devspec that starts with a slash makes a double slash, which path lookup takes
        // as one.
        std::string spec;
        for (char ch : line) {
            if (!std::isspace(static_cast<unsigned char>(ch))) {
                spec += ch;
            }
        }
        std::snprintf(path, sizeof path, "/proc/device-tree/%s/qxv,associativity", spec.c_str());
        int fd = ::open(kz_system_path(path).data(), O_RDONLY);
        if (fd < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot open file %s. errno = %d .\n", fn, path, errno);
            return -1;
        }
        ssize_t n = ::read(fd, cells, sizeof cells);
        err = errno;
        ::close(fd);
        if (n < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot read file %s. errno = %d .\n", fn, path, err);
            return -1;
        }
        count = static_cast<int>(n / 4);
    }
    // The cells are 32-bit big-endian numbers, hence ntohl, and the first tells how many values
    // follow. For the cells 4, 0, 0, 2, 2 there are four values and the id is cells[3], which is
    // 2. Fewer than three values, or fewer than four cells read, give no id.
    int values = count > 0 ? static_cast<int>(ntohl(cells[0])) : 0;
    for (int i = 0; i <= values && i < count; ++i) {
        dprintfx(D_STEP, "The associativity_vector[%d] is %d.\n", i, static_cast<int>(ntohl(cells[i])));
    }
    if (values > 2 && count >= 4) {
        return static_cast<int>(ntohl(cells[3]));
    }
    dprintfx(D_ALWAYS, "The MCM id is not found in associativity_vector (%s).\n", path);
    return -1;
}

// ---- Physical cores

StartdLinuxPCore::~StartdLinuxPCore() = default;

KzPCore* StartdLinuxPCore::allocPCore() {
    return new StartdLinuxPCore();
}

// Starts from the recorded set, adds the online threads and cuts the result to the available set.
// A thread that went offline leaves only by that cut: with CPUs 0 and 1 recorded and CPU 1 now
// off, an available set of 0 leaves 0. The CPU manager must therefore have been evaluated before.
int StartdLinuxPCore::evaluate() {
    static const char* fn = "virtual int StartdLinuxPCore::evaluate()";
    BitArray available = available_of(machine());
    BitArray p = cpus();
    p.resize(available.size());
    AsRoot root;
    for (int m : core_cpus(coreId(), threads_per_core_)) {
        string path = cpu_online_path(m);
        char byte = 0;
        int err = 0;
        Read r = read_online(m, byte, err);
        if (r == Read::NoOpen) {
            cannot_open(fn, path, err, "%s:Cannot open file %s. errno=%d.\n");
        } else if (r == Read::NoRead) {
            dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, path.data(), err);
        } else if (byte == '1') {
            p.set(m);
        }
    }
    dprintfx(D_STEP, "AFNT : pcore %d cpus %s\n", coreId(), text_of(p).data());
    p.bits() &= available.bits();
    if (p != cpus()) {
        cpus(p);
        return 1;
    }
    return 0;
}

StartdLinuxPCoreManager::~StartdLinuxPCoreManager() = default;

PCoreManager* StartdLinuxPCoreManager::allocPCoreMgr() {
    return new StartdLinuxPCoreManager();
}

int StartdLinuxPCoreManager::addPCore(int core_id, int threads_per_core) {
    int made = 0;
    KzPCore* core = findCore(core_id);
    if (core == nullptr) {
        core = KzPCore::allocate();
        core->coreId(core_id);
        core->machine(machine());
        if (auto* linux_core = dynamic_cast<StartdLinuxPCore*>(core)) {
            linux_core->threadsPerCore(threads_per_core);
        }
        appendCore(core);
        made = 1;
    }
    core->present(1);
    return made;
}

// Works by marks like the MCM manager, with present as the mark. Cores are numbered 0 to c - 1,
// and 2 cores with 8 CPUs give t = 4. When either count is 0, no core is marked and the loop below
// removes them all.
int StartdLinuxPCoreManager::evaluate() {
    for (KzPCore* core : cores()) {
        core->present(0);
    }
    int c = 0;
    int n = 0;
    {
        AsRoot root;
        c = findNumCores();
        n = findNumCpus();
    }
    if (c > 0 && n > 0) {
        int t = n / c;
        for (int i = 0; i < c; ++i) {
            addPCore(i, t);
        }
    }
    int result = 0;
    for (int i = 0; i < static_cast<int>(cores().size());) {
        KzPCore* core = cores()[static_cast<size_t>(i)];
        if (!core->present()) {
            removeCore(i);
            result = 1;
            continue;
        }
        result |= core->evaluate();
        ++i;
    }
    return result;
}

// Neither this nor findNumCpus becomes root itself; evaluate, findSmtState and setSmtState hold an
// AsRoot around the calls.
int StartdLinuxPCoreManager::findNumCores() {
    static const char* fn = "static int StartdLinuxPCoreManager::findNumCores()";
    const char* dir = "/proc/device-tree/cpus";
    std::vector<std::string> names;
    if (!list_dir(dir, names)) {
        // Saved first, since x86_cores reads directories and files and may change errno before
        // cannot_open gets it.
        int err = errno;
        std::vector<std::vector<int>> cores = x86_cores();
        if (!cores.empty()) {
            return static_cast<int>(cores.size());
        }
        cannot_open(fn, dir, err, "%s:Cannot open file %s. errno = %d.\n");
        return 0;
    }
    int count = 0;
    for (const std::string& name : names) {
        if (name.find("PowerPC") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

int StartdLinuxPCoreManager::findNumCpus() {
    static const char* fn = "static int StartdLinuxPCoreManager::findNumCpus()";
    // The learned cores keep their offline threads, so this count does not fall when known threads
    // are switched off, and n / c stays the number of threads per core.
    std::vector<std::vector<int>> cores = x86_cores();
    if (!cores.empty()) {
        size_t cpus = 0;
        for (const std::vector<int>& core : cores) {
            cpus += core.size();
        }
        return static_cast<int>(cpus);
    }
    std::vector<std::string> names;
    if (!list_dir(kCpuDir, names)) {
        cannot_open(fn, kCpuDir, errno, "%s:Cannot open file %s. errno = %d.\n");
        return 0;
    }
    int count = 0;
    for (const std::string& name : names) {
        if (name.find("cpu") == std::string::npos) {
            continue;
        }
        bool opened = false;
        if (physical_id(fn, string(kCpuDir) + name.c_str(), opened) >= 0) {
            ++count;
        }
    }
    return count;
}

// Returns 2 when a count is missing or there is one CPU per core. Otherwise it counts the online
// threads of each core: of four, one gives 0, two or three give 3, and none or all four leave the
// result alone. The last core with only some threads online decides, and 1 remains when there is
// no such core.
int StartdLinuxPCoreManager::findSmtState() {
    static const char* fn = "static SmtStateType StartdLinuxPCoreManager::findSmtState()";
    AsRoot root;
    int c = findNumCores();
    int n = findNumCpus();
    if (c < 1 || n < 1 || n == c) {
        return 2;
    }
    int result = 1;
    int t = n / c;
    for (int k = 0; k < c; ++k) {
        int o = 0;
        std::vector<int> core = core_cpus(k, t);
        // The core's own size replaces the average n / c, so o is compared with the number of
        // threads this core has.
        t = core.empty() ? t : static_cast<int>(core.size());
        for (int m : core) {
            string path = cpu_online_path(m);
            char byte = 0;
            int err = 0;
            Read r = read_online(m, byte, err);
            if (r == Read::NoOpen) {
                cannot_open(fn, path, err, "%s:Cannot open file %s. errno=%d.\n");
            } else if (r == Read::NoRead) {
                dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, path.data(), err);
            } else if (byte == '1') {
                ++o;
                dprintfx(D_SCHEDULER, "%s:The cpu %d is ON line.\n", fn, m);
            } else {
                dprintfx(D_SCHEDULER, "%s:The cpu %d is off line.\n", fn, m);
            }
        }
        if (o == 1) {
            result = 0;
        } else if (o > 1 && o < t) {
            result = 3;
        }
    }
    return result;
}

// Writes value, or '0' for the threads that a state of 3 leaves off, to the online files. With
// nothing to switch it returns 1. A file that cannot be opened makes the result 0, but the
// remaining threads are still tried.
int StartdLinuxPCoreManager::setSmtState(char value, int state) {
    static const char* fn = "static Boolean StartdLinuxPCoreManager::setSmtState(char, SmtStateType)";
    // One switch at a time: two steps switching at once would interleave their writes.
    static std::mutex one_switch;
    std::lock_guard<std::mutex> guard(one_switch);
    // Declared after the guard, so it is destroyed first: the effective user is restored before
    // another switch can start.
    AsRoot root;
    int c = findNumCores();
    int n = findNumCpus();
    if (c < 1 || n < 1 || n == c) {
        return 1;
    }
    int result = 1;
    for (int k = 0; k < c; ++k) {
        // The first thread of each core stays as it is; the others are switched.
        std::vector<int> core = core_cpus(k, n / c);
        int t = static_cast<int>(core.size());
        // For state 3 half of the threads stay, the first included: of four, h is 2, so thread 1
        // gets value and threads 2 and 3 get '0'. For other states h is t and all threads after
        // the first get value.
        int h = state == 3 ? t / 2 : t;
        for (int i = 1; i < t; ++i) {
            int m = core[static_cast<size_t>(i)];
            char ch = i < h ? value : '0';
            string path = cpu_online_path(m);
            int fd = ::open(kz_system_path(path.data()).data(), O_WRONLY);
            if (fd < 0) {
                dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, path.data(), errno);
                result = 0;
                continue;
            }
            if (::write(fd, &ch, 1) != 1) {
                dprintfx(D_ALWAYS, "%s:Cannot write file %s. errno=%d.\n", fn, path.data(), errno);
            } else {
                dprintfx(D_SCHEDULER, "%s:The cpu %d state is changes to %s.\n", fn, m,
                         ch == '1' ? "ON" : "OFF");
            }
            ::close(fd);
        }
    }
    // The switch changed what the online files say.
    forget_cpu_readings();
    return result;
}
