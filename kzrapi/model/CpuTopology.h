// The processors of a machine as its execution daemon describes them to the managers: the CPU manager
// (the logical CPUs jobs may use, an optional CPU limit and a preferred set), the MCM manager (one
// multi-chip module, KzMcm, per NUMA node, each with its CPUs) and the PCore manager (one physical core,
// KzPCore, per group of hardware threads). A machine owns one of each (KzMachine::cpuManager() ...).
//
// The framework classes only hold the sets and travel; the execution daemon's subclasses fill them from
// the kernel (evaluate()). Every object of these kinds that the framework makes comes from the kind's
// allocator (registerAlloc), so a daemon that installs its own gets its own subclass everywhere.
//
// Wire form (tagged Context form, see kzrapi/stream/WIRE.md): a CPU set is a string Element holding its
// ranges ("0-3,8"); the managers write the number of their members first, then each member as an
// Element, so that a received manager replaces its members by the ones received.
//
// Not locked: the machine's owner serialises evaluation and encoding (the machine lock of the daemon).
#pragma once

#include <vector>

#include "kzrapi/model/BitArray.h"
#include "kzrapi/model/Context.h"

class KzMachine;

constexpr KZ_Specification KZ_CPUMGR_AVAILABLE = 123001;
constexpr KZ_Specification KZ_CPUMGR_LIMIT = 123002;
constexpr KZ_Specification KZ_CPUMGR_PREFERRED = 123003;
constexpr KZ_Specification KZ_MCMMGR_COUNT = 123100;
constexpr KZ_Specification KZ_MCMMGR_MCM = 123101;
constexpr KZ_Specification KZ_MCM_ID = 125001;
constexpr KZ_Specification KZ_MCM_PHYSICAL_ID = 125002;
constexpr KZ_Specification KZ_MCM_CPUS = 125003;
constexpr KZ_Specification KZ_PCOREMGR_COUNT = 153100;
constexpr KZ_Specification KZ_PCOREMGR_CORE = 153101;
constexpr KZ_Specification KZ_PCORE_ID = 154001;
constexpr KZ_Specification KZ_PCORE_CPUS = 154002;

// Parses the ranges text of a CPU set ("0-3,8"; empty is the empty set) into out: false for any other
// text, or a number at or above BitArray::kMaxBits (out is then left empty).
bool parse_cpu_ranges(const string& text, BitArray& out);

class CpuManager : public Context {
public:
    using Allocator = CpuManager* (*)();

    CpuManager() = default;
    CpuManager(const CpuManager& other);
    ~CpuManager() override = default;

    int sub_type() const override { return KZ_CPU_MANAGER; }
    const char* type_name() const override { return "CpuManager"; }

    static void registerAlloc(Allocator fn);
    // A new manager of the kind installed (the framework's own when none is).
    static CpuManager* allocate();

    const BitArray& availCpusBArray() const { return available_; }
    void availCpusBArray(const BitArray& cpus) { available_ = cpus; }
    // -1 and 0: no limit.
    int cpuLimit() const { return limit_; }
    void cpuLimit(int limit) { limit_ = limit; }
    const BitArray& preferredCpus() const { return preferred_; }
    void preferredCpus(const BitArray& cpus) { preferred_ = cpus; }
    // The machine that owns the manager.
    KzMachine* machine() const { return machine_; }
    void machine(KzMachine* m) { machine_ = m; }

    // Reads the set again: 1 when the available set changed. The framework's manager has no source.
    virtual int evaluate() { return 0; }

    // The available CPUs as ranges.
    string& to_string(string& out) const override;

    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;

private:
    BitArray available_;
    int limit_ = -1;
    BitArray preferred_;
    KzMachine* machine_ = nullptr;
};

class KzMcm : public Context {
public:
    using Allocator = KzMcm* (*)();

    KzMcm() = default;
    KzMcm(const KzMcm& other);
    ~KzMcm() override = default;

    int sub_type() const override { return KZ_MCM; }
    const char* type_name() const override { return "KzMcm"; }

    static void registerAlloc(Allocator fn);
    static KzMcm* allocate();

    int mcmId() const { return id_; }
    void mcmId(int id) { id_ = id; }
    // The NUMA node number.
    int getPhysicalId() const { return physical_id_; }
    void setPhysicalId(const int& id) { physical_id_ = id; }
    int fresh() const { return fresh_; }
    void fresh(int mark) { fresh_ = mark; }
    const BitArray& cpus() const { return cpus_; }
    void cpus(const BitArray& set) { cpus_ = set; }
    KzMachine* machine() const { return machine_; }
    void machine(KzMachine* m) { machine_ = m; }

    // Reads the MCM's CPUs again: 1 when they changed.
    virtual int evaluate() { return 0; }

    // Adds "MCM<id>: <cpus> " to out (verbose: "MCM<id>(node <n>): <cpus> ") and returns it.
    using Context::to_string;
    string& to_string(string& out, int verbose) const;

    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;

private:
    int id_ = -1;
    int physical_id_ = -1;
    int fresh_ = 0;
    BitArray cpus_;
    KzMachine* machine_ = nullptr;
};

class McmManager : public Context {
public:
    using Allocator = McmManager* (*)();

    McmManager() = default;
    McmManager(const McmManager&) = delete;
    ~McmManager() override;

    // The same type code as the CPU manager: the two are told apart by the machine item that holds them.
    int sub_type() const override { return KZ_CPU_MANAGER; }
    const char* type_name() const override { return "McmManager"; }

    static void registerAlloc(Allocator fn);
    static McmManager* allocate();

    // The MCMs in ascending MCM id, owned by the manager.
    const std::vector<KzMcm*>& mcms() const { return mcms_; }
    // Inserts before index (the manager owns mcm from now on).
    void insertMcm(int index, KzMcm* mcm);
    // Takes the MCM at index out and destroys it.
    void removeMcm(int index);
    void clearMcms();
    // The MCM of that id, or null.
    KzMcm* findMcm(int id) const;
    // The machine given to new MCMs.
    KzMachine* machine() const { return machine_; }
    void machine(KzMachine* m) { machine_ = m; }

    virtual int evaluate() { return 0; }
    // The MCM id of the network device of that interface name; -1 when it is not known.
    virtual int getDeviceMcmId(const char*) const { return -1; }
    // The ids of the MCMs that hold any of the CPUs, ascending.
    std::vector<int> getMcmIds(const BitArray& cpus) const;

    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;

private:
    std::vector<KzMcm*> mcms_;
    KzMachine* machine_ = nullptr;
};

class KzPCore : public Context {
public:
    using Allocator = KzPCore* (*)();

    KzPCore() = default;
    KzPCore(const KzPCore& other);
    ~KzPCore() override = default;

    int sub_type() const override { return KZ_PCORE; }
    const char* type_name() const override { return "KzPCore"; }

    static void registerAlloc(Allocator fn);
    static KzPCore* allocate();

    int coreId() const { return id_; }
    void coreId(int id) { id_ = id; }
    const BitArray& cpus() const { return cpus_; }
    void cpus(const BitArray& set) { cpus_ = set; }
    int present() const { return present_; }
    void present(int mark) { present_ = mark; }
    KzMachine* machine() const { return machine_; }
    void machine(KzMachine* m) { machine_ = m; }

    virtual int evaluate() { return 0; }

    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;

private:
    int id_ = -1;
    BitArray cpus_;
    int present_ = 0;
    KzMachine* machine_ = nullptr;
};

class PCoreManager : public Context {
public:
    using Allocator = PCoreManager* (*)();

    PCoreManager() = default;
    PCoreManager(const PCoreManager&) = delete;
    ~PCoreManager() override;

    int sub_type() const override { return KZ_PCORE_MANAGER; }
    const char* type_name() const override { return "PCoreManager"; }

    static void registerAlloc(Allocator fn);
    static PCoreManager* allocate();

    // The cores in insertion order, owned by the manager.
    const std::vector<KzPCore*>& cores() const { return cores_; }
    void appendCore(KzPCore* core);
    void removeCore(int index);
    void clearCores();
    KzPCore* findCore(int id) const;
    KzMachine* machine() const { return machine_; }
    void machine(KzMachine* m) { machine_ = m; }

    virtual int evaluate() { return 0; }

    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;

private:
    std::vector<KzPCore*> cores_;
    KzMachine* machine_ = nullptr;
};
