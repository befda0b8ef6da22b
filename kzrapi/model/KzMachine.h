// KzMachine: the framework's description of one machine of the cluster, as the daemons measure and
// exchange it: its execution daemon's readings and state, its job manager's step counts, its adapters and
// its heartbeat state.
//
// Attributes and their changes. Every attribute setter compares the new value with the stored one and,
// when they differ, stores it and marks the attribute in the machine's change bits (ChangeBits: bit 0
// stands for the first specification number of the machine's range, KZ_MACHINE_FIRST_SPEC unless set
// otherwise), so that a daemon can send only what changed. The setters take no lock: the machine's owner
// serialises them. Decoding stores the received values without marking them.
//
// Objects. The machine table (Machine) makes KzMachine objects unless a daemon installs its own allocator.
// locate(key) and allocate(key) resolve a received machine's key against that table for the lists.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <variant>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/ChangeBits.h"
#include "kzrapi/thread/ThreadSafety.h"
#include "kzrapi/model/KzAdapter.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/lib/SimpleVector.h"
#include "kzrapi/lib/Vector.h"

class CpuManager;
class KzMachineGroup;
class KzMachineGroupInstance;
class KzRegion;
class KzRunpolicy;
class McmManager;
class PCoreManager;
class MachineQueues;
class OutboundTransAction;
enum SocketType : int;

// Specification numbers of a machine's items.
constexpr KZ_Specification KZ_MACHINE_NAME = 25001;
constexpr KZ_Specification KZ_MACHINE_ADAPTERS = 25002;
constexpr KZ_Specification KZ_MACHINE_ARCHITECTURE = 25005;
constexpr KZ_Specification KZ_MACHINE_CPUS = 25009;
constexpr KZ_Specification KZ_MACHINE_CUSTOM_METRIC = 25011;
constexpr KZ_Specification KZ_MACHINE_DISK = 25013;
constexpr KZ_Specification KZ_MACHINE_FEATURES = 25015;
constexpr KZ_Specification KZ_MACHINE_KEYBOARD_IDLE = 25028;
constexpr KZ_Specification KZ_MACHINE_LOAD_AVERAGE = 25030;
// The run policy (a KzRunpolicy, KzRunpolicy.h): its classes and the starters in use.
constexpr KZ_Specification KZ_MACHINE_RUN_POLICY = 25033;
constexpr KZ_Specification KZ_MACHINE_SPEED = 25034;
constexpr KZ_Specification KZ_MACHINE_TMP = 25036;
constexpr KZ_Specification KZ_MACHINE_MASTER_NODE_EXCLUSIVE = 25040;
constexpr KZ_Specification KZ_MACHINE_OPSYS = 25053;
// Real memory in MB.
constexpr KZ_Specification KZ_MACHINE_REAL_MEMORY = 25058;
// The machine's mode of use ("general" unless the framework knows better).
constexpr KZ_Specification KZ_MACHINE_MODE = 25073;
constexpr KZ_Specification KZ_MACHINE_STARTD_CONFIGTIME = 25082;
constexpr KZ_Specification KZ_MACHINE_STARTD_RUNNING = 25085;
// The pools the machine belongs to (names).
constexpr KZ_Specification KZ_MACHINE_POOL_LIST = 25086;
constexpr KZ_Specification KZ_MACHINE_STARTD_ENTEREDSTATE = 25089;
constexpr KZ_Specification KZ_MACHINE_STARTD_STATE = 25090;
// The subnet text of the machine's first address, and the free swap space in KB.
constexpr KZ_Specification KZ_MACHINE_SUBNET = 25097;
constexpr KZ_Specification KZ_MACHINE_SWAP_SPACE = 25098;
constexpr KZ_Specification KZ_MACHINE_PAGES_PAGED_IN = 25115;
constexpr KZ_Specification KZ_MACHINE_PAGES_PAGED_OUT = 25116;
constexpr KZ_Specification KZ_MACHINE_PAGES_FREED = 25117;
constexpr KZ_Specification KZ_MACHINE_PAGES_SCANNED = 25118;
constexpr KZ_Specification KZ_MACHINE_FREE_REAL_MEMORY = 25119;
constexpr KZ_Specification KZ_MACHINE_HIERARCHICAL_LEVEL_DELAY = 25131;
// Large pages: the size of one in bytes, how many are configured, how many are free, their memory in MB;
// the total real memory in MB.
constexpr KZ_Specification KZ_MACHINE_LARGE_PAGE_SIZE = 25133;
constexpr KZ_Specification KZ_MACHINE_LARGE_PAGE_COUNT = 25134;
constexpr KZ_Specification KZ_MACHINE_LARGE_PAGE_FREE = 25135;
constexpr KZ_Specification KZ_MACHINE_LARGE_PAGE_REAL_MEMORY = 25136;
constexpr KZ_Specification KZ_MACHINE_TOTAL_REAL_MEMORY = 25137;
constexpr KZ_Specification KZ_MACHINE_STARTD_MICROSEC_TIME = 25148;
// The RDMA resource (the number of RDMA jobs the machine can hold; 0 on machines without RDMA adapters).
constexpr KZ_Specification KZ_MACHINE_RDMA = 25149;
// The machine's consumable resources as configured (RESOURCES: NAME(amount) texts).
constexpr KZ_Specification KZ_MACHINE_RESOURCES = 25156;
// The processor topology (CpuTopology.h): the CPU manager, the MCM manager and, after the SMT states, the
// PCore manager.
constexpr KZ_Specification KZ_MACHINE_CPU_MANAGER = 25154;
constexpr KZ_Specification KZ_MACHINE_MCM_MANAGER = 25155;
// The SMT state the machine booted with and the one in force (SmtStateType: 0 off, 1 on, 2 not
// applicable, 3 half).
constexpr KZ_Specification KZ_MACHINE_SMT_ORIGINAL_STATE = 25161;
constexpr KZ_Specification KZ_MACHINE_SMT_STATE = 25162;
constexpr KZ_Specification KZ_MACHINE_PCORE_MANAGER = 25163;
// The job manager's state (0 available, 1 drained, 2 draining, 3 flushed, 4 flushing, 7 down), its
// step counts (KZ_MACHINE_SCHEDD_COUNTS + the ScheddCount index) and its total number of steps.
constexpr KZ_Specification KZ_MACHINE_SCHEDD_STATE = 25170;
constexpr KZ_Specification KZ_MACHINE_SCHEDD_COUNTS = 25171;
constexpr KZ_Specification KZ_MACHINE_SCHEDD_TOTAL_STEPS = 25181;
constexpr KZ_Specification KZ_MACHINE_HEARTBEAT_STATUS = 25182;
constexpr KZ_Specification KZ_MACHINE_STEP_LIST = 25183;
constexpr KZ_Specification KZ_MACHINE_RESERVATION_LIST = 25184;
// Seconds since the epoch: when the resource manager last heard of the machine (its daemons' reports,
// resets and shutdown notices, or its down decision); 0 until then. The resource manager's answers carry
// it; the daemons' reports do not.
constexpr KZ_Specification KZ_MACHINE_TIME_STAMP = 25185;
// The range of a machine's change bits.
constexpr KZ_Specification KZ_MACHINE_FIRST_SPEC = 25001;
constexpr KZ_Specification KZ_MACHINE_LAST_SPEC = 25185;

class KzMachine : public Machine {
public:
    // The step counts a job manager reports for its machine.
    enum ScheddCount : int {
        SC_RUNNING,
        SC_STARTING,
        SC_PENDING,
        SC_IDLE,
        SC_UNEXPANDED,
        SC_HELD,
        SC_REMOVED,
        SC_REMOVE_PENDING,
        SC_COMPLETED,
        SC_NOT_RUN,
        SC_COUNTS
    };

    explicit KzMachine(const string& name = string());
    ~KzMachine() override;

    const char* type_name() const override { return "KzMachine"; }

    // The machine of that key (a string Element naming it) in the machine table, with a reference for the
    // caller; null when the table has none (or holds another kind of machine under that name).
    static KzMachine* locate(Element& key);
    // The machine of that key from the machine table, made there when it has none, returned without a
    // reference for the caller (the table keeps its own); null for a key that names no machine.
    static KzMachine* allocate(Element& key);

    // Change bits.
    const ChangeBits& changebits() const { return changes_; }
    // Bit 0 stands for first; the vector has count bits. The bits set so far are dropped.
    void set_changebit_range(KZ_Specification first, int count) { changes_.set_range(first, count); }
    void mark_changed(KZ_Specification specification) { changes_.mark(specification); }
    void clear_changed(KZ_Specification specification) { changes_.unmark(specification); }
    bool is_changed(KZ_Specification specification) const { return changes_.is_marked(specification); }
    void clear_changebits() { changes_.clear(); }

    // Change-tracked attributes.
    virtual void set_architecture(const string& value);
    virtual void set_custom_metric(int value);
    virtual void set_disk(long value);
    virtual void set_keyboard_idle(int value);
    virtual void set_load_average(double value);
    virtual void set_tmp(long value);
    virtual void set_master_node_exclusive(int value);
    virtual void set_opsys(const string& value);
    virtual void set_startd_configtime(int value);
    virtual void set_startd_running(int value);
    virtual void set_startd_enteredstate(int value);
    virtual void set_startd_state(const string& value);
    virtual void set_pages_paged_in(long value);
    virtual void set_pages_paged_out(long value);
    virtual void set_pages_freed(long value);
    virtual void set_pages_scanned(long value);
    virtual void set_free_real_memory(long value);
    // A value that is not above 0 (NaN included) is taken as 0.
    virtual void set_hierarchical_level_delay(double value);
    virtual void set_large_page_free(long value);
    virtual void set_startd_microsec_time(int value);
    virtual void set_cpus(int value);
    // Stores the element's texts (an array, or one string); a null element empties the list. Marks the
    // attribute whether or not the list changed.
    virtual void set_feature_list(Element* features);
    virtual void set_machine_speed(double value);
    virtual void set_real_memory(long value);
    virtual void set_swap_space(long value);
    virtual void set_large_page_size(long value);
    virtual void set_large_page_count(long value);
    virtual void set_large_page_real_memory(long value);
    virtual void set_total_real_memory(long value);
    void set_subnet(const string& value);
    void set_rdma(int value);
    void set_smt_original_state(int value);
    void set_smt_state(int value);

    const string& get_architecture() const { return architecture_; }
    int get_custom_metric() const { return custom_metric_; }
    long get_disk() const { return disk_; }
    int get_keyboard_idle() const { return keyboard_idle_; }
    double get_load_average() const { return load_average_; }
    long get_tmp() const { return tmp_; }
    int get_master_node_exclusive() const { return master_node_exclusive_; }
    const string& get_opsys() const { return opsys_; }
    int get_startd_configtime() const { return startd_configtime_; }
    int get_startd_running() const { return startd_running_; }
    int get_startd_enteredstate() const { return startd_enteredstate_; }
    const string& get_startd_state() const { return startd_state_; }
    long get_pages_paged_in() const { return pages_paged_in_; }
    long get_pages_paged_out() const { return pages_paged_out_; }
    long get_pages_freed() const { return pages_freed_; }
    long get_pages_scanned() const { return pages_scanned_; }
    long get_free_real_memory() const { return free_real_memory_; }
    double get_hierarchical_level_delay() const { return hierarchical_level_delay_; }
    long get_large_page_free() const { return large_page_free_; }
    int get_startd_microsec_time() const { return startd_microsec_time_; }
    int get_cpus() const { return cpus_; }
    const Vector<string>& get_feature_list() const { return features_; }
    double get_machine_speed() const { return machine_speed_; }
    long get_real_memory() const { return real_memory_; }
    long get_swap_space() const { return swap_space_; }
    long get_large_page_size() const { return large_page_size_; }
    long get_large_page_count() const { return large_page_count_; }
    long get_large_page_real_memory() const { return large_page_real_memory_; }
    long get_total_real_memory() const { return total_real_memory_; }
    const string& get_subnet() const { return subnet_; }
    int get_rdma() const { return rdma_; }
    int get_smt_original_state() const { return smt_original_state_; }
    int get_smt_state() const { return smt_state_; }
    const string& get_machine_mode() const { return machine_mode_; }
    const Vector<string>& get_pool_list() const { return pool_list_; }
    const Vector<string>& get_resources() const { return resources_; }
    // The amount text of the resource of that name (what NAME(amount) holds between its parentheses); false
    // when the machine has no such resource.
    bool get_resource_amount(const char* name, string& amount) const;
    // Makes the resource of that name NAME(amount) (added when the machine has none) and marks the list
    // changed.
    void set_resource_amount(const char* name, long long amount);
    long get_time_stamp() const { return time_stamp_; }
    void set_time_stamp(long value) { time_stamp_ = value; }
    // The tasks running on the machine as its execution daemon counts them (its starters in use).
    int get_running_tasks() const { return startd_running_; }
    // 1 when the configuration in force marks the machine SUBMIT_ONLY (defined by the configuration module).
    int get_submit_only() const;

    // The RDMA resource a machine holding these jobs (by job key) offers: 0, no machine here has RDMA
    // adapters.
    int getRDMA(const SimpleVector<int>& job_keys) const;
    // The resource-set support of the machine (0: none, the only kind on Linux).
    int rset_support_type() const { return 0; }

    // The run policy in force, without a reference for the caller (the machine keeps it until it is
    // replaced; its owner serialises replacement and use). Never null: a new machine has an empty policy.
    KzRunpolicy* getCurrentRunpolicy() const { return run_policy_.get(); }
    // The run policy in force with a reference of the caller's own, taken under the machine's lock: a reader
    // on another thread than the one that may replace the policy (a decode) holds one.
    Ref<KzRunpolicy> currentRunpolicy();
    // Makes policy the one in force (the machine takes a reference; the old one is released: readers that
    // hold their own reference keep it).
    virtual void setCurrentRunpolicy(KzRunpolicy* policy);
    // A new policy (with a reference for the caller) from the configuration in force for this machine:
    // CLASS (NAME or NAME(count)), MAX_STARTERS (below 0: the sum of the class slots), DSTG_MAX_STARTERS,
    // PRESTARTED_STARTERS and the five expressions. The defaults when the machine has no stanza.
    KzRunpolicy* runpolicyFromConfig() const;

    // The machine group its configuration names, with a reference for the caller; null when the
    // configuration has no machine stanza for it.
    KzMachineGroup* get_machine_group();
    const string& machineGroupName() const { return machine_group_name_; }
    // The machine group instance the execution daemon made for it, with a reference for the caller; null
    // before one is set.
    KzMachineGroupInstance* get_machine_group_instance();
    // Keeps instance (with a reference) and releases the one held before.
    void set_machine_group_instance(KzMachineGroupInstance* instance);
    // The machine's region (REGION of its stanza) with its region manager list as the configuration in
    // force gives it, with a reference for the caller; null when the machine names no region.
    KzRegion* getMyRegion();
    const string& regionName() const { return region_name_; }

    // The lock of the machine's resources that other threads manage (its adapters): taken for reading
    // while they are written out, with the caller's text as the lock name in the traces.
    // Held across calls (taken by one, released by unLock...): out of the static analysis' sight.
    void readLockMachineManagedSemaphore(const char* name) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void writeLockMachineManagedSemaphore(const char* name) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void unLockMachineManagedSemaphore(const char* name) KZ_NO_THREAD_SAFETY_ANALYSIS;

    // The job manager's state and step counts (change-tracked like the attributes above).
    void set_schedd_state(int value);
    int get_schedd_state() const { return schedd_state_; }
    void set_schedd_count(ScheddCount which, int value);
    int get_schedd_count(ScheddCount which) const;
    void set_schedd_total_steps(int value);
    int get_schedd_total_steps() const { return schedd_total_steps_; }

    // The heartbeat state, stored without change tracking. Both are logged with debug category 0x20000 on.
    void setMachineHeartbeatStatusValue(HeartbeatStatus_t value);
    HeartbeatStatus_t machineHeartbeatStatusValue();

    // The names of the steps on the machine.
    const Vector<string>& get_step_list() const { return step_list_; }
    // Adds the element's strings (an array's texts, or a string's text); a null element adds nothing.
    void append_step_list(Element* steps);
    // Empties the list, then adds the element's strings.
    void set_step_list(Element* steps);
    void append_step(const string& step);

    // The ids of the reservations that hold the machine.
    Vector<string>& get_reservation_list() { return reservation_list_; }

    // The processor topology, made on first use by the kinds' allocators (CpuTopology.h) and owned by the
    // machine; the MCM and PCore managers give this machine to their members. Only a machine whose
    // managers were made writes them in its whole form; a received one takes them into its own.
    CpuManager* cpuManager();
    McmManager* mcmManager();
    PCoreManager* pcoreManager();
    bool hasTopology() const;
    // Whether a received copy of this machine leaves its topology alone: the execution daemon's own machine
    // reads its topology from the node, and a start order naming the machine must not replace the managers
    // its timer is evaluating (what the order carries is read and dropped).
    virtual bool keepsOwnTopology() const { return false; }
    // Whether a received value of this item is dropped: the SMT states of the execution daemon's own machine.
    bool keepsOwnSmtState(KZ_Specification specification) const;

    // The machine's adapters; the list holds one reference on each.
    KzAdapterList& adapters() { return adapters_; }
    // Drops the adapters that are not current in the configuration (KzAdapter::isCurrent), and the members
    // of an aggregate adapter that are not: what the machine's last adapter report no longer named. The
    // number dropped.
    int scrubAdapterList();
    // Runs fn under the lock an encoding of the adapter list holds: for changes of the adapters' states that
    // an encoding on another thread must not see half made. fn must not encode or decode the machine.
    void changeAdapters(const std::function<void()>& fn);
    // Derives the machine's heartbeat state from its interfaces (the members of an aggregate in its place)
    // that have an address: HB_UP when one is up; HB_REGION_DOWN when all are region-down; HB_DOWN when
    // none is up and one is down; HB_UNKNOWN otherwise (and without such interfaces). 1 when the state
    // changed, else 0.
    int evaluateMachineStatus();

    // The machine's outbound queues (kzrapi/net/MachineQueues.h), made on first use; they go with the
    // machine. queueTransaction and queueStreamMaster hand the transaction over (1 queued, 0 refused);
    // cancelTransactions cancels what every queue of the machine holds. The net module, above the model,
    // defines these members (kzrapi/net/KzMachineQueues.cpp).
    MachineQueues& queues();
    int queueTransaction(const char* queue, int port, OutboundTransAction* t, SocketType type, int flags);
    int queueStreamMaster(OutboundTransAction* t);
    int cancelTransactions();

    // The machine's side of the configuration; the configuration module, above the model, defines these
    // members (kzrapi/config/KzMachineConfig.cpp).
    // Takes the machine's configuration again after a reconfiguration: 1 when the machine's type
    // (sub_type()) is a hybrid stanza type, a kind of configuration object that is also a model object
    // (the machine group and adapter stanza kinds), which the configuration itself rebuilds; otherwise,
    // when the machines' defaults are in force (default_is_initialized()), init(name()) and 1; else 0.
    virtual int reInit();
    // 1 when the configuration in force holds the machines' defaults (its "default" machine group stanza,
    // which every installed configuration has), else 0.
    virtual int default_is_initialized();
    // Takes the machine's values from the configuration in force for the machine of that name: records
    // the configuration count they come from (configCount()).
    virtual void init(const string& name);
    // The configuration count of the last init (0: never).
    int configCount() const { return config_count_.load(); }
    // Empties what describes the machine's moment rather than its configuration (its lists of steps and
    // reservations).
    void initDynamicMembers();

    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    // The machine's attributes by the names machine expressions use (Expression.h): Machine, Arch, OpSys,
    // Memory, TotalMemory, FreeRealMemory, VirtualMemory, Disk, Tmp, LoadAvg, KeyboardIdle, Cpus, Speed,
    // CustomMetric, State; compared without regard to case. Other names: the variables of Context.
    Element* fetch(const char* name) override;
    // A received run policy is handed over under a reference of the decode's own (see the source).
    int insert(KZ_Specification specification, Element* value) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

private:
    // The member that holds an item, for the items kept in plain members.
    using Slot = std::variant<std::monostate, string*, int*, long*, double*, Vector<string>*>;
    Slot slot(KZ_Specification specification);
    // A received name names a machine without one; a machine that has a name keeps it (the machine table
    // files it under that name).
    void take_received_name(const string& name);
    template <class T>
    void set_tracked(T& field, const T& value, KZ_Specification specification);

    ChangeBits changes_;
    std::atomic<int> config_count_{0};
    string architecture_;
    int custom_metric_ = 0;
    long disk_ = 0;
    int keyboard_idle_ = 0;
    double load_average_ = 0;
    long tmp_ = 0;
    int master_node_exclusive_ = 0;
    string opsys_;
    int startd_configtime_ = 0;
    int startd_running_ = 0;
    int startd_enteredstate_ = 0;
    string startd_state_;
    long pages_paged_in_ = 0;
    long pages_paged_out_ = 0;
    long pages_freed_ = 0;
    long pages_scanned_ = 0;
    long free_real_memory_ = 0;
    double hierarchical_level_delay_ = 0;
    long large_page_free_ = 0;
    int startd_microsec_time_ = 0;
    int cpus_ = 0;
    Vector<string> features_;
    double machine_speed_ = 1.0;
    long real_memory_ = 0;
    long swap_space_ = 0;
    long large_page_size_ = 0;
    long large_page_count_ = 0;
    long large_page_real_memory_ = 0;
    long total_real_memory_ = 0;
    string subnet_;
    int rdma_ = 0;
    int smt_original_state_ = 2;
    int smt_state_ = 2;
    string machine_mode_{"general"};
    Vector<string> pool_list_;
    Vector<string> resources_;
    long time_stamp_ = 0;
    Ref<KzRunpolicy> run_policy_;
    // Made under holders_lock_ on first use; read without it afterwards (never replaced).
    std::atomic<CpuManager*> cpu_manager_{nullptr};
    std::atomic<McmManager*> mcm_manager_{nullptr};
    std::atomic<PCoreManager*> pcore_manager_{nullptr};
    Ref<KzMachineGroupInstance> group_instance_;
    string machine_group_name_;
    string region_name_;
    // Guards run_policy_'s and group_instance_'s replacement.
    std::mutex holders_lock_;
    // Guards the plain items' values while a decode stores them and an encoding copies or writes them (the
    // texts and lists among them are replaced in place).
    std::mutex values_lock_;
    // Guards the members a decode rewrites in place (the adapter list, which it may empty, and the
    // topology managers) while an encoding on another thread writes them out.
    std::mutex received_lock_;
    Semaphore managed_lock_;
    int schedd_state_ = 0;
    int schedd_counts_[SC_COUNTS] = {};
    int schedd_total_steps_ = 0;
    int heartbeat_ = HB_UNKNOWN;
    Vector<string> step_list_;
    Vector<string> reservation_list_;
    KzAdapterList adapters_;
    std::atomic<MachineQueues*> queues_{nullptr};
    // How the destructor deletes the queues: set by the net module as it makes the first, so that the model
    // needs nothing of the net module.
    static std::atomic<void (*)(MachineQueues*)> delete_queues_;
};

// Installs the makers of the machine family (KzMachine through Machine::_allocFcn, KzAdapter,
// KzAggregateAdapter, KzCluster, KzMCluster, KzClusterAttribute, KzRegion) in the context factory. Daemons
// call it at start-up, before they install their own makers.
void register_machine_allocators();
