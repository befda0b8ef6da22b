// The execution daemon's CPU topology: the framework's CPU, MCM and PCore managers (CpuTopology.h) filled
// from the kernel's files under /sys/devices/system/cpu, /sys/devices/system/node, /sys/class/net and
// /proc/device-tree, read under the system root (kz_system_path) so that tests can point them at a
// fixture tree. Every reading runs with the thread's effective user switched to root and back.
//
// Numbering: a node with c physical cores (the "PowerPC" entries of /proc/device-tree/cpus) and n logical
// CPUs (those of /sys/devices/system/cpu with a valid physical_id) has t = n / c threads per core; the
// threads of core k are the CPUs k*t ... k*t + t - 1. A node without a firmware device tree has no core
// count, so its SMT state is 2 (hardware threads cannot be told apart) and its CPUs are taken from the
// names of the cpuN directories.
//
// The SMT operations switch hardware threads by writing their online files ("0" offline, "1" online);
// thread 0 of a core is never written. They keep no state and may run on step threads while the machine
// evaluation runs: two switches at once write the same files in turn and the last write wins.
//
// The managers are evaluated under the machine lock held for writing (StartdMachine::evaluateConfig).
#pragma once

#include "kzrapi/model/CpuTopology.h"

class StartdLinuxCpuManager : public CpuManager {
public:
    StartdLinuxCpuManager() = default;
    StartdLinuxCpuManager(const StartdLinuxCpuManager& other) : CpuManager(other) {}
    ~StartdLinuxCpuManager() override;
    static CpuManager* allocCpuMgr();

    // The online CPUs with a valid id, cut to the CPU limit: 1 when the available set changed.
    int evaluate() override;
};

class StartdLinuxMcm : public KzMcm {
public:
    StartdLinuxMcm() = default;
    StartdLinuxMcm(const StartdLinuxMcm& other) : KzMcm(other) {}
    ~StartdLinuxMcm() override;
    static KzMcm* allocMcm();

    // The online CPUs of its NUMA node: 1 when the set changed. A node without memory takes its CPUs out
    // of the CPU manager's available set and keeps its own previous set.
    int evaluate() override;
};

class StartdLinuxMcmManager : public McmManager {
public:
    StartdLinuxMcmManager() = default;
    ~StartdLinuxMcmManager() override;
    static McmManager* allocMcmMgr();

    // One MCM per node directory: 1 when an MCM was removed or an MCM's CPU set changed.
    int evaluate() override;
    // 1 when a new MCM was made for the node (physical id), 0 when one of that id existed.
    int addMCM(int physical_id, int mcm_id);
    int getDeviceMcmId(const char* device) const override;
};

class StartdLinuxPCore : public KzPCore {
public:
    StartdLinuxPCore() = default;
    StartdLinuxPCore(const StartdLinuxPCore& other)
        : KzPCore(other), threads_per_core_(other.threads_per_core_) {}
    ~StartdLinuxPCore() override;
    static KzPCore* allocPCore();

    // The online threads of the core: 1 when its CPU set changed.
    int evaluate() override;
    int threadsPerCore() const { return threads_per_core_; }
    void threadsPerCore(int t) { threads_per_core_ = t; }

private:
    int threads_per_core_ = 0;
};

class StartdLinuxPCoreManager : public PCoreManager {
public:
    StartdLinuxPCoreManager() = default;
    ~StartdLinuxPCoreManager() override;
    static PCoreManager* allocPCoreMgr();

    // One core per counted core: 1 when a core was removed or a core's CPU set changed.
    int evaluate() override;
    // 1 when a new core was appended, 0 when one of that id existed (its thread count is kept).
    int addPCore(int core_id, int threads_per_core);

    // The physical cores and the logical CPUs of the node (0 when they cannot be counted).
    static int findNumCores();
    static int findNumCpus();
    // The node's SMT state (SmtStateType: 0 off, 1 on, 2 not applicable, 3 half).
    static int findSmtState();
    // Writes value ('0' or '1') to the threads of every core, limited to the first half for state 3: 1
    // unless an online file could not be opened.
    static int setSmtState(char value, int state);
    static int enableSMT(int state) { return setSmtState('1', state); }
    static int disableSMT() { return setSmtState('0', 0); }
};

// The name of an SMT state for messages ("SMT_DISABLED", "SMT_ENABLED", "SMT_NOT_SUPPORT", "SMT_HALF").
const char* enum_to_string_smt(int state);

// The topology's readings of the kernel's files (directory lists, online, physical_id and sibling files)
// are kept for ms milliseconds and then read anew (0, the default: read at every evaluation); the daemon
// sets its report interval, so that the reports and steps within one interval share one reading. Setting
// the life, and forget_cpu_readings, drop what is kept; an SMT switch forgets it after its writes.
void set_cpu_readings_life(int ms);
void forget_cpu_readings();

// Installs the Linux managers in the framework's allocators.
void register_startd_topology_allocators();
