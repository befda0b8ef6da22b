// StartdLinuxCpuAffinity: the execution daemon's table of CPU units to which it binds starters (and so
// their steps) when the cluster's CPU_AFFINITY_MODE is "LOGICAL" (one logical CPU per step) or "PHYSICAL"
// (every logical CPU of one processor package per step). With any other mode the daemon binds nothing
// and its callers make none of these calls.
//
// The table is built at the first reservation from the CPUs that are online (the kernel's cpu/online
// list under the system root) and in the daemon's own mask (a cpuset or taskset leaves the others out):
// the building thread binds itself to each of them in turn (sched_setaffinity) to learn the package of
// that CPU from the processor's initial APIC id (the identification instruction, through
// CpuIdentification), then gets its own mask back. A failed build leaves an empty table and the counts at -1,
// and every later reservation tries the build again. Once built, the table stays as it is while the daemon
// runs. Units are handed out in table order.
//
// The available count falls by one per reservation and rises by one per release (clearAffinity of a
// bound starter, releaseCpu of a step that never started, a binding that failed); it is not derived from
// the table. A failed binding frees its unit, so the starter's later clearAffinity finds nothing to free
// and counts nothing twice.
//
// Lock: "cpu affinity table" (a read/write Semaphore): every change of the table or the counts is made
// under it for writing, the table is listed under it for reading. Transactions and step threads call in
// concurrently.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/Semaphore.h"

// The processor's identification instruction (CPUID) for the CPU the calling thread runs on. Tests give
// a double that names vendors, packages and APIC ids.
class CpuIdentification {
public:
    virtual ~CpuIdentification() = default;
    virtual void cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) = 0;
};

class StartdLinuxCpuAffinity {
public:
    struct _cpu_map {
        int lcpu = 0;    // the logical CPU (the first one found of the package in PHYSICAL mode)
        int pcpu = 0;    // the processor package of the CPU
        int pid = 0;     // the starter bound to the unit, 0 when it is free
        cpu_set_t mask;  // the CPUs of the unit
    };

    StartdLinuxCpuAffinity();
    // With the given identification instruction (not owned; it outlives the table).
    explicit StartdLinuxCpuAffinity(CpuIdentification* platform);
    ~StartdLinuxCpuAffinity();
    StartdLinuxCpuAffinity(const StartdLinuxCpuAffinity&) = delete;
    StartdLinuxCpuAffinity& operator=(const StartdLinuxCpuAffinity&) = delete;

    // The cluster's mode is "PHYSICAL" or "LOGICAL" (read at each use).
    static bool modeBinds();

    // Builds the table (caller holds the lock for writing): sets total and available.
    void initialize();
    // The new total, or -1.
    int initAffinityTable();
    // Available after the reservation, or -1 when no unit is free.
    int reserveCpu(const char* step);
    // 0 bound, -1 binding failed (or the mode binds nothing), -2 no table.
    int setAffinity(const char* step, pid_t pid);
    // The mask of the first free unit, now held by pid; an empty mask when every unit is held (caller holds
    // the lock for writing).
    cpu_set_t findNextAvailableCpu(int pid);
    // Frees the unit pid holds: available after the release, or -1 when it holds none.
    int clearAffinity(const char* step, pid_t pid);
    // The unit held by from is held by to (a recovery starter took over the tasks bound to it): 0, or -1
    // when from holds none.
    int moveAffinity(const char* step, pid_t from, pid_t to);
    // A reservation given back without a binding: available after it.
    int releaseCpu(const char* step);
    // After a restart: the unit whose mask is pid's current mask is marked as held by pid; available.
    int recoverCpu(const char* step, pid_t pid);
    // pid's mask (all zero when it cannot be read).
    cpu_set_t getAffinity(const char* step, pid_t pid);
    // The package of the CPU the calling thread runs on, or -1.
    int discoverPhysicalCpu();
    // The initial APIC id of the current CPU (the logical processor count in *logical), or -1 for a
    // processor that is neither Intel nor AMD.
    int getAPIC(int32_t* logical);
    void GETCPUID(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
    // The CPUs the table may use: online and in the calling thread's mask (mine). Ends the daemon when
    // the mask cannot be read.
    static cpu_set_t usableCpus(const cpu_set_t& mine);
    void showAffinityTable(const char* title);
    // '1' or '0' per bit, from bit total down to bit 0; empty when total is below 0.
    string printCpuMask(cpu_set_t mask);

    int total() const;
    int available() const;
    // A copy of the table, for the daemon's listings and tests.
    std::vector<_cpu_map> table() const;

private:
    void clearTable();
    // The unit pid holds, or null (caller holds the lock).
    _cpu_map* heldBy(pid_t pid);

    CpuIdentification* platform_;
    // The highest CPU of the table (the masks are printed from it down to CPU 0).
    int top_cpu_ = -1;
    mutable Semaphore lock_{1, 0, 0};
    int total_ = -1;
    int available_ = -1;
    std::vector<_cpu_map*> table_;
};
