/*
 * Keeps a table of CPU units, each one logical CPU or one package of CPUs, and binds a step's
 * process to one of them. The first reservation builds the table by pinning the calling thread to
 * each usable CPU in turn and asking the processor which package it is on. A unit is given out in
 * two stages: reserveCpu takes one from a count, then setAffinity picks the entry, marks it with
 * the pid and binds the process. clearAffinity undoes both stages, releaseCpu only the count, and
 * moveAffinity hands a unit on without touching the count. The table, its counts and the pids in
 * it share one lock, and a negative available count means that there is nothing to reserve from.
 */
#include "startd/machine/StartdLinuxCpuAffinity.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "kzrapi/base/SystemRoot.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"

namespace {

constexpr const char* kLock = "cpu affinity table";
// The detail and table lines are of the affinity category alone (the log takes a line when any of its
// bits is on).
constexpr DebugFlags D_AFFINITY_DETAIL = D_AFFINITY;
constexpr DebugFlags D_AFFINITY_TABLE = D_AFFINITY;
constexpr size_t kMaskBytes = sizeof(cpu_set_t);

cpu_set_t empty_mask() {
    cpu_set_t m;
    CPU_ZERO(&m);
    return m;
}

// The processor's own identification instruction.
class NativeCpuIdentification : public CpuIdentification {
public:
    // Where there is no x86 instruction all four registers come back zero, so getAPIC finds no
    // vendor it knows and returns -1 instead of working on stale values.
    void cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) override {
#if defined(__x86_64__) || defined(__i386__)
        __cpuid(leaf, *eax, *ebx, *ecx, *edx);
#else
        (void)leaf;
        *eax = *ebx = *ecx = *edx = 0;
#endif
    }
};

NativeCpuIdentification native_platform;

// The kernel's list of online CPUs ("0-3,5"); false when it cannot be read.
bool online_cpus(cpu_set_t& out) {
    // The set is emptied first because the parser below only adds CPUs. When false is returned,
    // out may hold part of the list and is not to be used.
    CPU_ZERO(&out);
    FILE* f = std::fopen(kz_system_path("/sys/devices/system/cpu/online").data(), "r");
    if (f == nullptr) {
        return false;
    }
    char line[4096] = {0};
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) {
        return false;
    }
    // Each pass takes one number or one range: "0-3,5" gives first 0 and last 3, then 5 as a range
    // of one, so CPUs 0, 1, 2, 3 and 5 are set. Text where a number is expected ends the parse
    // with false.
    const char* p = line;
    while (*p != '\0' && *p != '\n') {
        char* end = nullptr;
        long first = std::strtol(p, &end, 10);
        if (end == p) {
            return false;
        }
        long last = first;
        p = end;
        if (*p == '-') {
            last = std::strtol(p + 1, &end, 10);
            if (end == p + 1) {
                return false;
            }
            p = end;
        }
        // Numbers outside 0 to CPU_SETSIZE - 1 have no bit in a cpu_set_t and are passed over
        // without failing the whole list.
        for (long c = first; c <= last && c < CPU_SETSIZE; ++c) {
            if (c >= 0) {
                CPU_SET(static_cast<int>(c), &out);
            }
        }
        if (*p == ',') {
            ++p;
        }
    }
    return true;
}

// Read from the local stanza at every call, so nothing of the mode is cached here.
string cluster_mode() {
    const KzStanza* v = KzConfig::local_values();
    return v != nullptr ? v->get_string(KW_CPU_AFFINITY_MODE) : string();
}

}  // namespace

StartdLinuxCpuAffinity::StartdLinuxCpuAffinity() : platform_(&native_platform) {}

// A caller can supply its own source of processor answers; null falls back to the shared native
// one. The destructor does not delete the platform, so it has to outlive this object.
StartdLinuxCpuAffinity::StartdLinuxCpuAffinity(CpuIdentification* platform)
    : platform_(platform != nullptr ? platform : &native_platform) {}

// Keeps the CPUs that are both online and allowed to the caller: online 0-3 with a mask of 2-5
// leaves 2 and 3.
cpu_set_t StartdLinuxCpuAffinity::usableCpus(const cpu_set_t& mine) {
    cpu_set_t online;
    if (!online_cpus(online)) {
        // Without the kernel's list every CPU of the mask counts as online.
        return mine;
    }
    cpu_set_t both;
    CPU_AND(&both, &online, &mine);
    return both;
}

StartdLinuxCpuAffinity::~StartdLinuxCpuAffinity() {
    clearTable();
}

// The table owns its entries, so pointers into it are dead after this call, and with them the
// record of which pid holds which unit.
void StartdLinuxCpuAffinity::clearTable() {
    for (_cpu_map* e : table_) {
        delete e;
    }
    table_.clear();
}

// With any other mode value, or no local stanza, processes are left unbound.
bool StartdLinuxCpuAffinity::modeBinds() {
    string mode = cluster_mode();
    return mode == "PHYSICAL" || mode == "LOGICAL";
}

int StartdLinuxCpuAffinity::total() const {
    NamedReadLock lk(lock_, "int StartdLinuxCpuAffinity::total() const", kLock);
    return total_;
}

int StartdLinuxCpuAffinity::available() const {
    NamedReadLock lk(lock_, "int StartdLinuxCpuAffinity::available() const", kLock);
    return available_;
}

// Hands out copies made under the lock, since a rebuild deletes the entries themselves.
std::vector<StartdLinuxCpuAffinity::_cpu_map> StartdLinuxCpuAffinity::table() const {
    NamedReadLock lk(lock_, "std::vector<_cpu_map> StartdLinuxCpuAffinity::table() const", kLock);
    std::vector<_cpu_map> copy;
    for (const _cpu_map* e : table_) {
        copy.push_back(*e);
    }
    return copy;
}

// The caller holds the write lock, as reserveCpu does, so the members are used directly here and
// not through total() or available(), which take the lock themselves.
void StartdLinuxCpuAffinity::initialize() {
    static const char* fn = "void StartdLinuxCpuAffinity::initialize()";
    // The masks of the building lines are printed against the online count until the table stands.
    total_ = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    total_ = initAffinityTable();
    dprintfx(D_AFFINITY_DETAIL, "%s: Total Cpu Count is %d.\n", fn, total_);
    // In a mode that does not bind, the count stays -1 even though the table stands; reserveCpu
    // then returns -1 and setAffinity -2.
    available_ = modeBinds() && total_ >= 0 ? total_ : -1;
    dprintfx(D_AFFINITY, "%s: Available Cpu Count is %d.\n", fn, available_);
}

int StartdLinuxCpuAffinity::initAffinityTable() {
    static const char* fn = "int StartdLinuxCpuAffinity::initAffinityTable()";
    cpu_set_t saved;
    CPU_ZERO(&saved);
    // This mask is what the thread is put back to once it has been pinned to each CPU. Without it
    // there would be nothing to restore, so the daemon ends here.
    if (::sched_getaffinity(0, kMaskBytes, &saved) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d\n", fn, errno);
        std::exit(1);
    }
    clearTable();
    top_cpu_ = -1;
    cpu_set_t usable = usableCpus(saved);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &usable)) {
            continue;
        }
        top_cpu_ = c;
        // The identification instruction answers for the CPU it runs on, so the thread has to be
        // moved to CPU c before discoverPhysicalCpu is called.
        cpu_set_t one = empty_mask();
        CPU_SET(c, &one);
        if (::sched_setaffinity(0, kMaskBytes, &one) != 0) {
            dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", fn, errno);
            ::sched_setaffinity(0, kMaskBytes, &saved);
            // A table of only some CPUs is not kept. The count of -1 makes the next reserveCpu try
            // the build again.
            clearTable();
            available_ = -1;
            return -1;
        }
        auto* e = new _cpu_map;
        e->lcpu = c;
        e->pcpu = discoverPhysicalCpu();
        e->pid = 0;
        e->mask = one;
        table_.push_back(e);
        dprintfx(D_AFFINITY_DETAIL,
                 "%s: Inserting entry into Affinity Table with lcpu=%d, pcpu=%d, pid=%d, mask=%s\n", fn,
                 e->lcpu, e->pcpu, e->pid, printCpuMask(e->mask).data());
    }
    // Putting the thread's own mask back is part of a good build: if it fails, the finished table
    // is dropped too.
    if (::sched_setaffinity(0, kMaskBytes, &saved) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", fn, errno);
        clearTable();
        available_ = -1;
        return -1;
    }
    // Joins the CPUs of one package into one unit. With CPUs 0 to 3 on packages 0, 0, 1, 1 the
    // four entries become two, with the masks {0,1} and {2,3}, and the total is 2. In the other
    // modes each CPU stays a unit of its own.
    if (cluster_mode() == "PHYSICAL") {
        std::vector<_cpu_map*> merged;
        bool failed = false;
        for (_cpu_map* e : table_) {
            // A CPU whose package is unknown cannot be put in a unit, so one such entry fails the
            // whole build in this mode.
            if (e->pcpu < 0) {
                failed = true;
                break;
            }
            _cpu_map* into = nullptr;
            for (_cpu_map* m : merged) {
                if (m->pcpu == e->pcpu) {
                    into = m;
                    break;
                }
            }
            if (into != nullptr) {
                CPU_SET(e->lcpu, &into->mask);
            } else {
                // The merged list needs entries of its own because clearTable below deletes the
                // originals. The copy keeps the lcpu of the first CPU found on the package.
                auto* copy = new _cpu_map(*e);
                copy->pid = 0;
                merged.push_back(copy);
            }
        }
        clearTable();
        if (failed) {
            for (_cpu_map* m : merged) {
                delete m;
            }
            available_ = -1;
            return -1;
        }
        table_.swap(merged);
    }
    return static_cast<int>(table_.size());
}

void StartdLinuxCpuAffinity::GETCPUID(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
                                      uint32_t* edx) {
    platform_->cpuid(leaf, eax, ebx, ecx, edx);
}

int StartdLinuxCpuAffinity::getAPIC(int32_t* logical) {
    static const char* fn = "int StartdLinuxCpuAffinity::getAPIC(int32_t*)";
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 returns the vendor's name in pieces; its first four letters, in EBX, are enough to
    // tell the two supported vendors apart.
    GETCPUID(0, &eax, &ebx, &ecx, &edx);
    if (ebx == 0x68747541) {
        dprintfx(D_AFFINITY_DETAIL, "%s: This is an AuthenticAMD Processor. Registers EBX=0x%x:EAX=0x%x\n",
                 fn, ebx, eax);
    } else if (ebx == 0x756e6547) {
        dprintfx(D_AFFINITY_DETAIL, "%s: This is an GenuineIntel Processor. Registers EBX=0x%x:EAX=0x%x\n",
                 fn, ebx, eax);
    } else {
        dprintfx(D_ALWAYS, "%s: This is not a currently supported processor. Registers EBX=0x%x:EAX=0x%x\n",
                 fn, ebx, eax);
        return -1;
    }
    // Leaf 1 carries the logical CPU count in bits 16 to 23 of EBX and the APIC id in bits 24 to
    // 31: an EBX of 0x05040800 gives a count of 4 and an id of 5.
    GETCPUID(1, &eax, &ebx, &ecx, &edx);
    int32_t n = static_cast<int32_t>((ebx >> 16) & 0xff);
    int apic = static_cast<int>((ebx >> 24) & 0xff);
    if (logical != nullptr) {
        *logical = n;
    }
    dprintfx(D_AFFINITY_DETAIL, "%s: nlogical_cpus: 0x%x; apic_id is 0x%x\n", fn, n, apic);
    return apic;
}

// Splits the APIC id of the current CPU into a package number and an id within the package, and
// returns the package.
int StartdLinuxCpuAffinity::discoverPhysicalCpu() {
    static const char* fn = "int StartdLinuxCpuAffinity::discoverPhysicalCpu()";
    static const char* line =
        "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n";
    int32_t n = 0;
    int apic = getAPIC(&n);
    dprintfx(D_AFFINITY_DETAIL, line, fn, n, apic, 0xff, 0);
    int shift = 0;
    // Finds the number of low bits that can hold n ids, rounding up to a power of two: a count of
    // 4 gives shift 2, and a count of 6 gives 3. A count of 0 or 1 leaves the shift at 0, so the
    // whole id is the package.
    while (shift < 8 && (1 << shift) < n) {
        ++shift;
    }
    int mask = n <= 1 ? 0xff : (0xff << shift) & 0xff;
    dprintfx(D_AFFINITY_DETAIL, line, fn, n, apic, mask, shift);
    // With n = 4 and APIC id 5 the mask is 0xfc, the package 5 >> 2 = 1 and the id within it 1.
    // When getAPIC failed, n is still 0 and the shift 0, so its -1 passes through as the package.
    int package = apic >> shift;
    int logical_id = apic & ~mask;
    dprintfx(D_AFFINITY_DETAIL, "%s: Logical Cpu ID is: 0x%x; Physical Cpu ID is: 0x%x\n", fn, logical_id,
             package);
    return package;
}

// Returns the count left after the reservation, so 0 is a success that took the last unit and -1
// means none was reserved. With two units, successive calls return 1, 0 and -1.
int StartdLinuxCpuAffinity::reserveCpu(const char* step) {
    static const char* fn = "int StartdLinuxCpuAffinity::reserveCpu(const char*)";
    bool build;
    {
        NamedReadLock lk(lock_, fn, kLock);
        build = available_ < 0;
    }
    if (build) {
        {
            NamedWriteLock lk(lock_, fn, kLock);
            // Tested again under the write lock, because another thread may have built the table
            // since the read lock was dropped; a second build would wipe the pids already
            // recorded.
            if (available_ < 0) {
                initialize();
            }
        }
        showAffinityTable(fn);
    }
    int left;
    {
        NamedWriteLock lk(lock_, fn, kLock);
        if (available_ < 1) {
            return -1;
        }
        left = --available_;
    }
    dprintfx(D_AFFINITY, "%s: CPU reserved for step %s. Available cpu count after reservation is %d\n", fn,
             step, left);
    return left;
}

// Marks the first free unit in table order, so the caller must hold the write lock. The mask is
// empty when every unit is held.
cpu_set_t StartdLinuxCpuAffinity::findNextAvailableCpu(int pid) {
    for (_cpu_map* e : table_) {
        if (e->pid == 0) {
            e->pid = pid;
            return e->mask;
        }
    }
    return empty_mask();
}

int StartdLinuxCpuAffinity::setAffinity(const char* step, pid_t pid) {
    static const char* fn = "int StartdLinuxCpuAffinity::setAffinity(const char*, pid_t)";
    {
        NamedReadLock lk(lock_, fn, kLock);
        if (available_ < 0) {
            // No table: nothing was reserved, so nothing is counted back.
            dprintfx(
                D_AFFINITY,
                "%s: No available cpu to set affinity for %s, pid %d. Current available Cpu count is %d\n",
                fn, step, pid, available_);
            return -2;
        }
    }
    if (!modeBinds()) {
        return -1;
    }
    cpu_set_t mask;
    {
        NamedWriteLock lk(lock_, fn, kLock);
        mask = findNextAvailableCpu(pid);
    }
    dprintfx(D_AFFINITY_DETAIL, "%s: Setting affinity using the mask %s\n", fn, printCpuMask(mask).data());
    // The kernel refuses a mask without CPUs, so a table with no free unit ends in the failure
    // branch below.
    if (::sched_setaffinity(pid, kMaskBytes, &mask) == 0) {
        // Read back from the kernel, which may narrow the mask it was given, so that the log shows
        // what is in force.
        cpu_set_t now = getAffinity(step, pid);
        dprintfx(D_AFFINITY, "%s: CPU affinity set for %s, pid %d; Current mask is %s\n", fn, step, pid,
                 printCpuMask(now).data());
        showAffinityTable(fn);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: errno: %d for %s, pid %d\n", fn, errno, step, pid);
    {
        // The starter runs unbound: its unit is free again and its reservation given back.
        NamedWriteLock lk(lock_, fn, kLock);
        // When no unit was free, no entry carries the pid and only the count is given back.
        for (_cpu_map* e : table_) {
            if (e->pid == pid) {
                e->pid = 0;
                break;
            }
        }
        ++available_;
    }
    return -1;
}

// The caller holds the lock for as long as it uses the entry. A pid of 0 marks a free unit, so
// asking for 0 finds a free one, which is why the callers reject 0 themselves.
StartdLinuxCpuAffinity::_cpu_map* StartdLinuxCpuAffinity::heldBy(pid_t pid) {
    for (_cpu_map* e : table_) {
        if (e->pid == pid) {
            return e;
        }
    }
    return nullptr;
}

int StartdLinuxCpuAffinity::clearAffinity(const char* step, pid_t pid) {
    static const char* fn = "int StartdLinuxCpuAffinity::clearAffinity(const char*, pid_t)";
    int left;
    {
        NamedWriteLock lk(lock_, fn, kLock);
        _cpu_map* held = heldBy(pid);
        if (held == nullptr || pid == 0) {
            return -1;
        }
        held->pid = 0;
        // Frees the unit and its reservation together; a releaseCpu for the same step would count
        // it twice.
        left = ++available_;
        dprintfx(D_AFFINITY, "%s: CPU affinity cleared for %s, pid %d\n", fn, step, pid);
    }
    // showAffinityTable takes the read lock itself, so it is called after the write lock's block
    // has ended.
    showAffinityTable(fn);
    return left;
}

int StartdLinuxCpuAffinity::moveAffinity(const char* step, pid_t from, pid_t to) {
    static const char* fn = "int StartdLinuxCpuAffinity::moveAffinity(const char*, pid_t, pid_t)";
    {
        NamedWriteLock lk(lock_, fn, kLock);
        _cpu_map* held = heldBy(from);
        if (held == nullptr || from == 0 || to <= 0) {
            return -1;
        }
        // Only the holder changes: the unit stays taken, the count stays as it is, and the
        // kernel's mask of either process is not touched. From now on clearAffinity has to be
        // given the new pid.
        held->pid = to;
        dprintfx(D_AFFINITY, "%s: The CPU unit of pid %d is held by pid %d for %s.\n", fn, from, to, step);
    }
    showAffinityTable(fn);
    return 0;
}

// For a reservation that no pid has turned into a held unit: it raises the count and leaves the
// table alone.
int StartdLinuxCpuAffinity::releaseCpu(const char* step) {
    static const char* fn = "int StartdLinuxCpuAffinity::releaseCpu(const char*)";
    int left;
    {
        NamedWriteLock lk(lock_, fn, kLock);
        left = ++available_;
    }
    dprintfx(D_AFFINITY,
             "%s: CPU reserved for step %s has been released. Available CPU count is %d after release.\n", fn,
             step, left);
    return left;
}

// Finds the unit of a process that is already bound by comparing its present mask with the table,
// and records the pid there.
int StartdLinuxCpuAffinity::recoverCpu(const char* step, pid_t pid) {
    static const char* fn = "int StartdLinuxCpuAffinity::recoverCpu(const char*, pid_t)";
    cpu_set_t now = getAffinity(step, pid);
    int left;
    {
        NamedWriteLock lk(lock_, fn, kLock);
        for (_cpu_map* e : table_) {
            // The whole mask has to match: in a table with the unit {0,1}, a process bound to CPU
            // 0 alone is not recorded. A failed getAffinity gives an empty mask, which no entry
            // has.
            if (std::memcmp(&e->mask, &now, kMaskBytes) == 0) {
                e->pid = pid;
                break;
            }
        }
        left = available_;
    }
    showAffinityTable(fn);
    return left;
}

cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char* step, pid_t pid) {
    static const char* fn = "cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char*, pid_t)";
    cpu_set_t mask = empty_mask();
    if (::sched_getaffinity(pid, kMaskBytes, &mask) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d for %s, pid %d\n", fn, errno, step,
                 pid);
        return empty_mask();
    }
    return mask;
}

void StartdLinuxCpuAffinity::showAffinityTable(const char* title) {
    dprintfx(D_AFFINITY, "%s: Current Linux Cpu Affinity Table:\n", title);
    dprintfx(D_AFFINITY_TABLE, " LCPU      PCPU      PID       MASK\n");
    dprintfx(D_AFFINITY_TABLE, "======    ======    ======    ======\n");
    NamedReadLock lk(lock_, "void StartdLinuxCpuAffinity::showAffinityTable(char*)", kLock);
    // After packages were joined, the LCPU column shows just the first CPU of a unit; the mask
    // shows them all.
    for (const _cpu_map* e : table_) {
        dprintfx(D_AFFINITY_TABLE, "%6d    %6d    %6d    %s\n", e->lcpu, e->pcpu, e->pid,
                 printCpuMask(e->mask).data());
    }
}

string StartdLinuxCpuAffinity::printCpuMask(cpu_set_t mask) {
    string text;
    // CPU numbers can have gaps, so the count alone may be too small: usable CPUs 8 and 9 give a
    // total of 2 but need digits up to bit 9.
    int top = std::max(total_, top_cpu_);
    if (total_ < 0) {
        return text;
    }
    std::string bits;
    // The highest CPU is printed first and bit top is included: with a total of 4, a top CPU of 3
    // and the mask {0,2} the text is 00101.
    for (int b = top; b >= 0; --b) {
        bits += (b < CPU_SETSIZE && CPU_ISSET(b, &mask)) ? '1' : '0';
    }
    return string(bits.c_str());
}
