/*
 * Holds the state of one machine and moves it between threads and processes. Most setters store a
 * value under values_lock_ and mark its change bit, and slot maps an item number to its member for
 * fetching, inserting and fast routing alike. The tagged wire form runs through encode, decode,
 * fetch and insert, the positional one through routeFastPath. received_lock_ guards the adapters
 * and topology while they are sent, merged or scrubbed, and holders_lock_ guards the run policy,
 * the group instance and the making of topology managers. The first two locks are taken through
 * lock_outside_control to keep the lock order.
 */
#include "kzrapi/model/KzMachine.h"

#include <variant>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CpuTopology.h"
#include "kzrapi/model/ItemValue.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzClusterAttribute.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachineGroup.h"
#include "kzrapi/model/KzRegion.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "kzrapi/model/KzSwitchTable.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Thread.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The items of a machine in the order both wire forms carry them.
constexpr KZ_Specification kItemOrder[] = {
    KZ_MACHINE_NAME,
    KZ_MACHINE_ADAPTERS,
    KZ_MACHINE_ARCHITECTURE,
    KZ_MACHINE_CUSTOM_METRIC,
    KZ_MACHINE_DISK,
    KZ_MACHINE_KEYBOARD_IDLE,
    KZ_MACHINE_LOAD_AVERAGE,
    KZ_MACHINE_TMP,
    KZ_MACHINE_MASTER_NODE_EXCLUSIVE,
    KZ_MACHINE_OPSYS,
    KZ_MACHINE_STARTD_CONFIGTIME,
    KZ_MACHINE_STARTD_RUNNING,
    KZ_MACHINE_STARTD_ENTEREDSTATE,
    KZ_MACHINE_STARTD_STATE,
    KZ_MACHINE_PAGES_PAGED_IN,
    KZ_MACHINE_PAGES_PAGED_OUT,
    KZ_MACHINE_PAGES_FREED,
    KZ_MACHINE_PAGES_SCANNED,
    KZ_MACHINE_FREE_REAL_MEMORY,
    KZ_MACHINE_HIERARCHICAL_LEVEL_DELAY,
    KZ_MACHINE_LARGE_PAGE_FREE,
    KZ_MACHINE_STARTD_MICROSEC_TIME,
    KZ_MACHINE_SCHEDD_STATE,
    KZ_MACHINE_SCHEDD_COUNTS + KzMachine::SC_RUNNING,
    KZ_MACHINE_SCHEDD_COUNTS + KzMachine::SC_STARTING,
    KZ_MACHINE_SCHEDD_COUNTS + KzMachine::SC_PENDING,
    KZ_MACHINE_SCHEDD_COUNTS + KzMachine::SC_IDLE,
    KZ_MACHINE_SCHEDD_COUNTS + KzMachine::SC_UNEXPANDED,
    KZ_MACHINE_SCHEDD_COUNTS + KzMachine::SC_HELD,
    KZ_MACHINE_SCHEDD_COUNTS + KzMachine::SC_REMOVED,
    KZ_MACHINE_SCHEDD_COUNTS + KzMachine::SC_REMOVE_PENDING,
    KZ_MACHINE_SCHEDD_COUNTS + KzMachine::SC_COMPLETED,
    KZ_MACHINE_SCHEDD_COUNTS + KzMachine::SC_NOT_RUN,
    KZ_MACHINE_SCHEDD_TOTAL_STEPS,
    KZ_MACHINE_HEARTBEAT_STATUS,
    KZ_MACHINE_STEP_LIST,
    KZ_MACHINE_RESERVATION_LIST,
    KZ_MACHINE_CPUS,
    KZ_MACHINE_FEATURES,
    KZ_MACHINE_SPEED,
    KZ_MACHINE_REAL_MEMORY,
    KZ_MACHINE_MODE,
    KZ_MACHINE_POOL_LIST,
    KZ_MACHINE_SUBNET,
    KZ_MACHINE_SWAP_SPACE,
    KZ_MACHINE_LARGE_PAGE_SIZE,
    KZ_MACHINE_LARGE_PAGE_COUNT,
    KZ_MACHINE_LARGE_PAGE_REAL_MEMORY,
    KZ_MACHINE_TOTAL_REAL_MEMORY,
    KZ_MACHINE_RDMA,
    KZ_MACHINE_RESOURCES,
    KZ_MACHINE_SMT_ORIGINAL_STATE,
    KZ_MACHINE_SMT_STATE,
};

// The tagged form carries the run policy too (after the items above); the fast form does not.
constexpr const char* kPolicyLabel = "KzMachine run policy";
constexpr const char* kInstanceLabel = "KzMachine machine group instance";

// Adds an element's strings to a list: every text of an array, or the text of a string.
void insert_strings(Element* element, Vector<string>& list) {
    // A null element adds nothing, which is why set_step_list with null leaves an empty list.
    if (element == nullptr) {
        return;
    }
    Vector<string> texts;
    // The array reading is tried first; an element that is neither an array of texts nor a string
    // adds nothing.
    if (element->to_vector(texts)) {
        for (int i = 0; i < texts.size(); ++i) {
            list.insert(texts[i]);
        }
    } else if (element->type() == KZ_STRING) {
        string text;
        list.insert(element->to_string(text));
    }
}

// Made without a name: the name item that arrives later fills it in (take_received_name). Unlike
// the other functions here it goes through the allocation hook of Machine instead of naming a
// class.
Context* make_machine() {
    return Machine::_allocFcn(string());
}
Context* make_adapter() {
    return new KzAdapter();
}
Context* make_aggregate_adapter() {
    return new KzAggregateAdapter();
}
Context* make_switch_adapter() {
    return new KzSwitchAdapter();
}
Context* make_cluster() {
    return new KzCluster();
}
Context* make_mcluster() {
    return new KzMCluster();
}
Context* make_cluster_attribute() {
    return new KzClusterAttribute();
}
Context* make_runpolicy() {
    return new KzRunpolicy();
}
Context* make_runclass() {
    return new KzRunclass();
}
Context* make_group_instance() {
    return new KzMachineGroupInstance();
}

}  // namespace

// Ties each type code to a function that makes an empty object, which the decoder then fills from
// the stream. It has to run before objects of these kinds are decoded through the factory.
void register_machine_allocators() {
    ContextFactory::add_context_allocator(KZ_MACHINE, make_machine);
    ContextFactory::add_context_allocator(KZ_ADAPTER, make_adapter);
    ContextFactory::add_context_allocator(KZ_AGGREGATE_ADAPTER, make_aggregate_adapter);
    ContextFactory::add_context_allocator(KZ_SWITCH_ADAPTER, make_switch_adapter);
    ContextFactory::add_context_allocator(KZ_CLUSTER_STANZA, make_cluster);
    ContextFactory::add_context_allocator(KZ_MULTICLUSTER_STANZA, make_mcluster);
    ContextFactory::add_context_allocator(KZ_CLUSTER_ATTRIBUTE, make_cluster_attribute);
    register_region_allocator();
    ContextFactory::add_context_allocator(KZ_RUNPOLICY, make_runpolicy);
    ContextFactory::add_context_allocator(KZ_RUNCLASS, make_runclass);
    ContextFactory::add_context_allocator(KZ_MACHINE_GROUP_INSTANCE, make_group_instance);
    // The topology's kinds, so that any decoder can read them (a machine reads its own managers into
    // itself; the MCM manager's type is the CPU manager's).
    ContextFactory::add_context_allocator(KZ_CPU_MANAGER,
                                          [] { return static_cast<Context*>(CpuManager::allocate()); });
    // The cast gives the lambda the return type Context*, the same signature as the make functions
    // above.
    ContextFactory::add_context_allocator(KZ_MCM, [] { return static_cast<Context*>(KzMcm::allocate()); });
    ContextFactory::add_context_allocator(KZ_PCORE_MANAGER,
                                          [] { return static_cast<Context*>(PCoreManager::allocate()); });
    ContextFactory::add_context_allocator(KZ_PCORE,
                                          [] { return static_cast<Context*>(KzPCore::allocate()); });
    register_switch_table_allocator();
}

// The machine starts with a run policy of its own and setCurrentRunpolicy ignores null, so there
// is a policy from construction on; encode follows the pointer without testing it.
KzMachine::KzMachine(const string& name)
    : Machine(name),
      changes_(KZ_MACHINE_FIRST_SPEC, KZ_MACHINE_LAST_SPEC - KZ_MACHINE_FIRST_SPEC + 1),
      run_policy_(new KzRunpolicy(), kPolicyLabel),
      managed_lock_(1, 0, 0),
      adapters_(this) {}

// The destructor calls this function for a machine that has queues, without testing the pointer,
// so it must be set before such a machine is destroyed.
std::atomic<void (*)(MachineQueues*)> KzMachine::delete_queues_{nullptr};

// Gives back the references that topology_member took under the same label. A manager that was
// never asked for has an empty slot and is passed over.
KzMachine::~KzMachine() {
    if (MachineQueues* queues = queues_.load()) {
        delete_queues_.load()(queues);
    }
    static const char* label = "KzMachine topology";
    if (CpuManager* m = cpu_manager_.load()) {
        m->rel_ref(label);
    }
    if (McmManager* m = mcm_manager_.load()) {
        m->rel_ref(label);
    }
    if (PCoreManager* m = pcore_manager_.load()) {
        m->rel_ref(label);
    }
}

namespace {

// The manager of that slot, made by its kind's allocator the first time.
template <class T>
T* topology_member(std::atomic<T*>& slot, std::mutex& lock, KzMachine* machine) {
    // The atomic load lets calls after the first go without the lock. The second load, under the
    // lock, finds a manager that another thread made between the two, so that only one is ever
    // stored.
    T* m = slot.load();
    if (m != nullptr) {
        return m;
    }
    std::lock_guard<std::mutex> lk(lock);
    m = slot.load();
    if (m == nullptr) {
        m = T::allocate();
        // The reference and the owner are set before the store below, because a thread on the path
        // without the lock may use the manager as soon as the slot holds it.
        m->get_ref("KzMachine topology");
        m->machine(machine);
        slot.store(m);
    }
    return m;
}

}  // namespace

// This getter and the two below share holders_lock_, a std::mutex that cannot be taken twice by
// one thread; code that already holds the lock must not call them.
CpuManager* KzMachine::cpuManager() {
    return topology_member(cpu_manager_, holders_lock_, this);
}

McmManager* KzMachine::mcmManager() {
    return topology_member(mcm_manager_, holders_lock_, this);
}

PCoreManager* KzMachine::pcoreManager() {
    return topology_member(pcore_manager_, holders_lock_, this);
}

// Looks at the slots without filling them, which the getters would do. One manager is enough for a
// yes: encode then sends all three, and fetch makes those that are absent.
bool KzMachine::hasTopology() const {
    return cpu_manager_.load() != nullptr || mcm_manager_.load() != nullptr ||
           pcore_manager_.load() != nullptr;
}

KzMachine* KzMachine::locate(Element& key) {
    static const char* label = "static KzMachine* KzMachine::locate(Element&)";
    if (key.type() != KZ_STRING) {
        return nullptr;
    }
    string name;
    key.to_string(name);
    // adopt takes over the reference that get_machine handed out, so each early return below gives
    // it back by itself.
    Ref<Machine> found = Ref<Machine>::adopt(Machine::get_machine(name.data()), label);
    // A dynamic_cast of null is null, so this covers both a name that was not found and a machine
    // of another class.
    if (dynamic_cast<KzMachine*>(found.get()) == nullptr) {
        return nullptr;
    }
    // The caller's reference.
    return static_cast<KzMachine*>(found.release());
}

// Unlike locate, this makes the machine when the table has none, and the pointer it returns
// carries no reference for the caller. It is null for a key that is not a string and for a table
// entry of another class.
KzMachine* KzMachine::allocate(Element& key) {
    static const char* label = "static KzMachine* KzMachine::allocate(Element&)";
    if (key.type() != KZ_STRING) {
        return nullptr;
    }
    string name;
    key.to_string(name);
    // The table keeps its reference, so the machine outlives the release of this one.
    Ref<Machine> found = Ref<Machine>::adopt(Machine::find_machine(name.data(), 1), label);
    return dynamic_cast<KzMachine*>(found.get());
}

namespace {

// The machine's own locks are taken outside the framework's control lock, which is always taken last: an
// encoding or a decode that holds one gives up and takes back the control lock in its socket I/O, so a
// thread that held the control lock while it waited for the machine's lock would deadlock with it.
std::unique_lock<std::mutex> lock_outside_control(std::mutex& m) {
    // The returned lock is built before gap is destroyed. The control lock is therefore given up
    // first, m is taken next, and the control lock comes back last, with m already held.
    Thread::ControlGap gap;
    return std::unique_lock<std::mutex>(m);
}

}  // namespace

template <class T>
void KzMachine::set_tracked(T& field, const T& value, KZ_Specification specification) {
    // Under the values' lock, as a decode stores them: a start order's machine list may be decoded into
    // this machine on another thread while the daemon stamps its own state.
    auto lk = lock_outside_control(values_lock_);
    // An equal value marks nothing: setting 4 CPUs on a machine that has 4 leaves the change bits
    // alone. A NaN never equals itself, so a load average of NaN is stored and marked on every
    // call.
    if (field == value) {
        return;
    }
    field = value;
    changes_.mark(specification);
}

void KzMachine::set_architecture(const string& value) {
    set_tracked(architecture_, value, KZ_MACHINE_ARCHITECTURE);
}
void KzMachine::set_custom_metric(int value) {
    set_tracked(custom_metric_, value, KZ_MACHINE_CUSTOM_METRIC);
}
void KzMachine::set_disk(long value) {
    set_tracked(disk_, value, KZ_MACHINE_DISK);
}
void KzMachine::set_keyboard_idle(int value) {
    set_tracked(keyboard_idle_, value, KZ_MACHINE_KEYBOARD_IDLE);
}
void KzMachine::set_load_average(double value) {
    set_tracked(load_average_, value, KZ_MACHINE_LOAD_AVERAGE);
}
void KzMachine::set_tmp(long value) {
    set_tracked(tmp_, value, KZ_MACHINE_TMP);
}
void KzMachine::set_master_node_exclusive(int value) {
    set_tracked(master_node_exclusive_, value, KZ_MACHINE_MASTER_NODE_EXCLUSIVE);
}
void KzMachine::set_opsys(const string& value) {
    set_tracked(opsys_, value, KZ_MACHINE_OPSYS);
}
void KzMachine::set_startd_configtime(int value) {
    set_tracked(startd_configtime_, value, KZ_MACHINE_STARTD_CONFIGTIME);
}
void KzMachine::set_startd_running(int value) {
    set_tracked(startd_running_, value, KZ_MACHINE_STARTD_RUNNING);
}
void KzMachine::set_startd_enteredstate(int value) {
    set_tracked(startd_enteredstate_, value, KZ_MACHINE_STARTD_ENTEREDSTATE);
}
void KzMachine::set_startd_state(const string& value) {
    set_tracked(startd_state_, value, KZ_MACHINE_STARTD_STATE);
}
void KzMachine::set_pages_paged_in(long value) {
    set_tracked(pages_paged_in_, value, KZ_MACHINE_PAGES_PAGED_IN);
}
void KzMachine::set_pages_paged_out(long value) {
    set_tracked(pages_paged_out_, value, KZ_MACHINE_PAGES_PAGED_OUT);
}
void KzMachine::set_pages_freed(long value) {
    set_tracked(pages_freed_, value, KZ_MACHINE_PAGES_FREED);
}
void KzMachine::set_pages_scanned(long value) {
    set_tracked(pages_scanned_, value, KZ_MACHINE_PAGES_SCANNED);
}
void KzMachine::set_free_real_memory(long value) {
    set_tracked(free_real_memory_, value, KZ_MACHINE_FREE_REAL_MEMORY);
}
// Negative delays become 0: -0.5 is stored as 0, and when the field already holds 0 nothing is
// marked.
void KzMachine::set_hierarchical_level_delay(double value) {
    // Written so that a NaN, which compares false, is clamped too.
    double clamped = value > 0 ? value : 0;
    set_tracked(hierarchical_level_delay_, clamped, KZ_MACHINE_HIERARCHICAL_LEVEL_DELAY);
}
void KzMachine::set_large_page_free(long value) {
    set_tracked(large_page_free_, value, KZ_MACHINE_LARGE_PAGE_FREE);
}
void KzMachine::set_startd_microsec_time(int value) {
    set_tracked(startd_microsec_time_, value, KZ_MACHINE_STARTD_MICROSEC_TIME);
}

void KzMachine::set_cpus(int value) {
    set_tracked(cpus_, value, KZ_MACHINE_CPUS);
}
// Replaces the list; null leaves it empty. The item is marked on every call, as the old and the
// new list are not compared.
void KzMachine::set_feature_list(Element* features) {
    features_.clear();
    if (features != nullptr) {
        insert_strings(features, features_);
    }
    changes_.mark(KZ_MACHINE_FEATURES);
}
namespace {

// The index of the resource NAME(...) in the list, -1 when none.
int resource_index(const Vector<string>& resources, const char* name) {
    const size_t length = std::strlen(name);
    for (int i = 0; i < resources.size(); ++i) {
        const char* text = resources[i].data();
        // The parenthesis test keeps a name from matching a longer one: "Mem" agrees with the
        // first three characters of "Memory(4)", but the next one is 'o'. Reading text[length]
        // stays within the string because the characters before it have matched.
        if (std::strncmp(text, name, length) == 0 && text[length] == '(') {
            return i;
        }
    }
    return -1;
}

}  // namespace

// The number is cut out as text: for "Licenses(12)" the start lies 8 + 1 = 9 characters in and the
// closing parenthesis 2 further on, which gives "12". Without a closing parenthesis the rest of
// the entry is taken. When the resource is not listed, amount keeps its old value.
bool KzMachine::get_resource_amount(const char* name, string& amount) const {
    int i = resource_index(resources_, name);
    if (i < 0) {
        return false;
    }
    const char* text = resources_[i].data() + std::strlen(name) + 1;
    const char* close = std::strchr(text, ')');
    amount = close != nullptr ? string(text, static_cast<int>(close - text)) : string(text);
    return true;
}

// Builds an entry such as "Licenses(12)" and puts it in the place of the one with the same name,
// so repeated calls do not add duplicates. The item is marked even when the amount is the same.
void KzMachine::set_resource_amount(const char* name, long long amount) {
    string text = string(name) + "(" + ::to_string(amount) + ")";
    int i = resource_index(resources_, name);
    if (i < 0) {
        resources_.insert(text);
    } else {
        resources_[i] = text;
    }
    changes_.mark(KZ_MACHINE_RESOURCES);
}

void KzMachine::set_machine_speed(double value) {
    set_tracked(machine_speed_, value, KZ_MACHINE_SPEED);
}
void KzMachine::set_real_memory(long value) {
    set_tracked(real_memory_, value, KZ_MACHINE_REAL_MEMORY);
}
void KzMachine::set_swap_space(long value) {
    set_tracked(swap_space_, value, KZ_MACHINE_SWAP_SPACE);
}
void KzMachine::set_large_page_size(long value) {
    set_tracked(large_page_size_, value, KZ_MACHINE_LARGE_PAGE_SIZE);
}
void KzMachine::set_large_page_count(long value) {
    set_tracked(large_page_count_, value, KZ_MACHINE_LARGE_PAGE_COUNT);
}
void KzMachine::set_large_page_real_memory(long value) {
    set_tracked(large_page_real_memory_, value, KZ_MACHINE_LARGE_PAGE_REAL_MEMORY);
}
void KzMachine::set_total_real_memory(long value) {
    set_tracked(total_real_memory_, value, KZ_MACHINE_TOTAL_REAL_MEMORY);
}
void KzMachine::set_subnet(const string& value) {
    set_tracked(subnet_, value, KZ_MACHINE_SUBNET);
}
void KzMachine::set_rdma(int value) {
    set_tracked(rdma_, value, KZ_MACHINE_RDMA);
}
void KzMachine::set_smt_original_state(int value) {
    set_tracked(smt_original_state_, value, KZ_MACHINE_SMT_ORIGINAL_STATE);
}
void KzMachine::set_smt_state(int value) {
    set_tracked(smt_state_, value, KZ_MACHINE_SMT_STATE);
}

int KzMachine::getRDMA(const SimpleVector<int>&) const {
    return 0;
}

// Null is ignored, which keeps the rule that a machine always has a policy.
void KzMachine::setCurrentRunpolicy(KzRunpolicy* policy) {
    if (policy == nullptr) {
        return;
    }
    // Taken before the lock, so the policy is already held when it becomes the machine's. If it is
    // the current one, the extra reference is dropped on return.
    Ref<KzRunpolicy> next(policy, kPolicyLabel);
    {
        std::lock_guard<std::mutex> lk(holders_lock_);
        if (run_policy_.get() == policy) {
            return;
        }
        std::swap(run_policy_, next);
    }
    // The policy replaced is released here, after the lock; a reader that took its own reference
    // (currentRunpolicy) keeps it alive until it lets go.
}

// The pointer is read and counted under one hold; in between, setCurrentRunpolicy on another
// thread could otherwise replace the policy and release its last reference.
Ref<KzRunpolicy> KzMachine::currentRunpolicy() {
    std::lock_guard<std::mutex> lk(holders_lock_);
    return Ref<KzRunpolicy>(run_policy_.get(), kPolicyLabel);
}

// The caller gets a reference of its own and must release it; null when the machine has no
// instance. Counting under the lock keeps a concurrent set_machine_group_instance from releasing
// the instance first.
KzMachineGroupInstance* KzMachine::get_machine_group_instance() {
    std::lock_guard<std::mutex> lk(holders_lock_);
    if (group_instance_) {
        group_instance_->get_ref("KzMachineGroupInstance* KzMachine::get_machine_group_instance()");
    }
    return group_instance_.get();
}

void KzMachine::set_machine_group_instance(KzMachineGroupInstance* instance) {
    // Declared before the lock guard and so destroyed after it: the instance swapped out is
    // released once holders_lock_ is free. A null instance just drops the current one.
    Ref<KzMachineGroupInstance> next(instance, kInstanceLabel);
    std::lock_guard<std::mutex> lk(holders_lock_);
    std::swap(group_instance_, next);
}

// The group is looked up by its name on each call and not kept in the machine, so the answer
// follows the groups known at that moment.
KzMachineGroup* KzMachine::get_machine_group() {
    return KzMachineGroup::find(machine_group_name_);
}

// The caller keeps the lock after the return, with no guard object to end it: each read or write
// lock needs its own unLockMachineManagedSemaphore.
void KzMachine::readLockMachineManagedSemaphore(const char* name) {
    managed_lock_.lock_read("void KzMachine::readLockMachineManagedSemaphore(const char*)", name);
}

void KzMachine::writeLockMachineManagedSemaphore(const char* name) {
    managed_lock_.lock_write("void KzMachine::writeLockMachineManagedSemaphore(const char*)", name);
}

void KzMachine::unLockMachineManagedSemaphore(const char* name) {
    managed_lock_.release("void KzMachine::unLockMachineManagedSemaphore(const char*)", name);
}

void KzMachine::set_schedd_state(int value) {
    set_tracked(schedd_state_, value, KZ_MACHINE_SCHEDD_STATE);
}
// An index outside the counts is ignored. The item number is the base plus the index, the same sum
// that slot undoes, so the order of the ScheddCount values is part of the wire format.
void KzMachine::set_schedd_count(ScheddCount which, int value) {
    if (which >= 0 && which < SC_COUNTS) {
        set_tracked(schedd_counts_[which], value, KZ_MACHINE_SCHEDD_COUNTS + which);
    }
}
int KzMachine::get_schedd_count(ScheddCount which) const {
    return which >= 0 && which < SC_COUNTS ? schedd_counts_[which] : 0;
}
void KzMachine::set_schedd_total_steps(int value) {
    set_tracked(schedd_total_steps_, value, KZ_MACHINE_SCHEDD_TOTAL_STEPS);
}

// Stores the state without marking a change bit; evaluateMachineStatus tells its caller about a
// change by its return value.
void KzMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t value) {
    if (dprintf_flag_is_set(D_SCHEDULER)) {
        dprintfx(D_HEARTBEAT | D_SCHEDULER, "%s: %s heartbeat state is set to  %d\n",
                 "void KzMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t)", name().data(),
                 static_cast<int>(value));
    }
    heartbeat_ = value;
}

HeartbeatStatus_t KzMachine::machineHeartbeatStatusValue() {
    if (dprintf_flag_is_set(D_SCHEDULER)) {
        dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is %d\n",
                 "HeartbeatStatus_t KzMachine::machineHeartbeatStatusValue()", name().data(), heartbeat_);
    }
    return static_cast<HeartbeatStatus_t>(heartbeat_);
}

// Removes the adapters that are no longer current and, inside the aggregates that stay, their
// stale members. The result counts both: two stale adapters and an aggregate that drops three
// members give 5. An aggregate that is itself stale counts as one, as its members are not visited.
int KzMachine::scrubAdapterList() {
    auto lk = lock_outside_control(received_lock_);
    std::vector<KzAdapter*> stale;
    int dropped = 0;
    KzAdapterList::cursor_t cursor = nullptr;
    for (KzAdapter* a = adapters_.next(cursor); a != nullptr; a = adapters_.next(cursor)) {
        if (!a->isCurrent()) {
            // Only noted here and removed after the walk, so that the cursor is not left on a
            // deleted link.
            stale.push_back(a);
        } else if (a->isKindOf(KZ_AGGREGATE_ADAPTER)) {
            if (auto* aggregate = dynamic_cast<KzAggregateAdapter*>(a)) {
                dropped += aggregate->scrubMembers();
            }
        }
    }
    for (KzAdapter* a : stale) {
        // Logged before the removal, since delete_elem may release the adapter and its name with
        // it.
        dprintfx(D_SCHEDULER, "Adapter %s of machine %s is no longer reported: removed.\n",
                 a->adapterName().data(), name().data());
        KzAdapterList::cursor_t c = nullptr;
        adapters_.delete_elem(a, c);
    }
    return dropped + static_cast<int>(stale.size());
}

// Runs fn with received_lock_ held, so the adapters are not being sent, merged or scrubbed
// meanwhile. fn must not call scrubAdapterList, encode or anything else that takes this lock: a
// std::mutex cannot be taken again by the thread that holds it.
void KzMachine::changeAdapters(const std::function<void()>& fn) {
    auto lk = lock_outside_control(received_lock_);
    fn();
}

// Derives the machine's state from its interfaces: one that is up makes the machine up, and
// otherwise the region counts as down only when every interface says so. Two interfaces with the
// region down and one plainly down give HB_DOWN; with the third unknown instead, no rule applies
// and the state is HB_UNKNOWN. Returns 1 only when the state changed.
int KzMachine::evaluateMachineStatus() {
    int interfaces = 0;
    int up = 0;
    int down = 0;
    int region_down = 0;
    for_each_interface(adapters_, [&](KzAdapter* a, bool) {
        // An adapter without an address is left out of the total, so it cannot keep region_down
        // from reaching interfaces.
        if (a->interfaceAddress().empty()) {
            return true;
        }
        ++interfaces;
        switch (a->adapterHeartbeatStatusValue()) {
            case HB_UP:
                ++up;
                break;
            case HB_DOWN:
                ++down;
                break;
            case HB_REGION_DOWN:
                ++region_down;
                break;
            default:
                break;
        }
        return true;
    });
    // Stays so when the machine has no interface with an address.
    HeartbeatStatus_t state = HB_UNKNOWN;
    if (up > 0) {
        state = HB_UP;
    } else if (interfaces > 0 && region_down == interfaces) {
        state = HB_REGION_DOWN;
    } else if (down > 0) {
        state = HB_DOWN;
    }
    if (state == heartbeat_) {
        return 0;
    }
    setMachineHeartbeatStatusValue(state);
    return 1;
}

// Adds to the steps already listed, without looking for duplicates; set_step_list empties the list
// first.
void KzMachine::append_step_list(Element* steps) {
    insert_strings(steps, step_list_);
}

void KzMachine::set_step_list(Element* steps) {
    step_list_.clear();
    insert_strings(steps, step_list_);
}

void KzMachine::append_step(const string& step) {
    step_list_.insert(step);
}

// A machine fresh from make_machine takes the name from the stream, while one that is already
// named keeps its own, whatever the sender wrote.
void KzMachine::take_received_name(const string& name) {
    if (this->name().empty()) {
        set_name(name);
    }
}

// The member that holds a plain item (every item but the name and the adapters), none for others.
KzMachine::Slot KzMachine::slot(KZ_Specification specification) {
    // The counts are found by subtraction: KZ_MACHINE_SCHEDD_COUNTS + SC_HELD leads to
    // schedd_counts_[SC_HELD]. What is returned is the member's address and not its value, so
    // callers need values_lock_ when they go through the pointer, not when they ask for it.
    if (specification >= KZ_MACHINE_SCHEDD_COUNTS && specification < KZ_MACHINE_SCHEDD_COUNTS + SC_COUNTS) {
        return &schedd_counts_[specification - KZ_MACHINE_SCHEDD_COUNTS];
    }
    switch (specification) {
        case KZ_MACHINE_ARCHITECTURE:
            return &architecture_;
        case KZ_MACHINE_CUSTOM_METRIC:
            return &custom_metric_;
        case KZ_MACHINE_DISK:
            return &disk_;
        case KZ_MACHINE_KEYBOARD_IDLE:
            return &keyboard_idle_;
        case KZ_MACHINE_LOAD_AVERAGE:
            return &load_average_;
        case KZ_MACHINE_TMP:
            return &tmp_;
        case KZ_MACHINE_MASTER_NODE_EXCLUSIVE:
            return &master_node_exclusive_;
        case KZ_MACHINE_OPSYS:
            return &opsys_;
        case KZ_MACHINE_STARTD_CONFIGTIME:
            return &startd_configtime_;
        case KZ_MACHINE_STARTD_RUNNING:
            return &startd_running_;
        case KZ_MACHINE_STARTD_ENTEREDSTATE:
            return &startd_enteredstate_;
        case KZ_MACHINE_STARTD_STATE:
            return &startd_state_;
        case KZ_MACHINE_PAGES_PAGED_IN:
            return &pages_paged_in_;
        case KZ_MACHINE_PAGES_PAGED_OUT:
            return &pages_paged_out_;
        case KZ_MACHINE_PAGES_FREED:
            return &pages_freed_;
        case KZ_MACHINE_PAGES_SCANNED:
            return &pages_scanned_;
        case KZ_MACHINE_FREE_REAL_MEMORY:
            return &free_real_memory_;
        case KZ_MACHINE_HIERARCHICAL_LEVEL_DELAY:
            return &hierarchical_level_delay_;
        case KZ_MACHINE_LARGE_PAGE_FREE:
            return &large_page_free_;
        case KZ_MACHINE_STARTD_MICROSEC_TIME:
            return &startd_microsec_time_;
        case KZ_MACHINE_SCHEDD_STATE:
            return &schedd_state_;
        case KZ_MACHINE_SCHEDD_TOTAL_STEPS:
            return &schedd_total_steps_;
        case KZ_MACHINE_HEARTBEAT_STATUS:
            return &heartbeat_;
        case KZ_MACHINE_STEP_LIST:
            return &step_list_;
        case KZ_MACHINE_RESERVATION_LIST:
            return &reservation_list_;
        case KZ_MACHINE_CPUS:
            return &cpus_;
        case KZ_MACHINE_FEATURES:
            return &features_;
        case KZ_MACHINE_SPEED:
            return &machine_speed_;
        case KZ_MACHINE_REAL_MEMORY:
            return &real_memory_;
        case KZ_MACHINE_MODE:
            return &machine_mode_;
        case KZ_MACHINE_POOL_LIST:
            return &pool_list_;
        case KZ_MACHINE_SUBNET:
            return &subnet_;
        case KZ_MACHINE_SWAP_SPACE:
            return &swap_space_;
        case KZ_MACHINE_LARGE_PAGE_SIZE:
            return &large_page_size_;
        case KZ_MACHINE_LARGE_PAGE_COUNT:
            return &large_page_count_;
        case KZ_MACHINE_LARGE_PAGE_REAL_MEMORY:
            return &large_page_real_memory_;
        case KZ_MACHINE_TOTAL_REAL_MEMORY:
            return &total_real_memory_;
        case KZ_MACHINE_RDMA:
            return &rdma_;
        case KZ_MACHINE_RESOURCES:
            return &resources_;
        case KZ_MACHINE_SMT_ORIGINAL_STATE:
            return &smt_original_state_;
        case KZ_MACHINE_SMT_STATE:
            return &smt_state_;
        // Reachable here although it is not in kItemOrder: encode sends it separately and
        // routeFastPath leaves it out.
        case KZ_MACHINE_TIME_STAMP:
            return &time_stamp_;
        default:
            // Stands for "no such member". The visitors below turn it into null for a fetch and
            // into success for a store or a route.
            return std::monostate();
    }
}

// Writes the listed items, then the time stamp, the topology if there is one, and the run policy
// last, and gives up at the first failure. The plain items need no lock here because fetch copies
// each of them under values_lock_.
int KzMachine::encode(KzStream& stream) {
    for (KZ_Specification specification : kItemOrder) {
        int ok;
        if (specification == KZ_MACHINE_ADAPTERS) {
            // Held for the whole write of the list, as a decode or a scrub on another thread may
            // release adapters that are being written.
            auto lk = lock_outside_control(received_lock_);
            ok = route_variable(stream, specification);
        } else {
            ok = route_variable(stream, specification);
        }
        if (!ok) {
            return 0;
        }
    }
    // The time stamp travels in the tagged form only (the positional form keeps its items).
    if (!route_variable(stream, KZ_MACHINE_TIME_STAMP)) {
        return 0;
    }
    // Tested first because fetching a manager would make it; a machine without topology sends
    // none.
    if (hasTopology()) {
        auto lk = lock_outside_control(received_lock_);
        for (KZ_Specification specification :
             {KZ_MACHINE_CPU_MANAGER, KZ_MACHINE_MCM_MANAGER, KZ_MACHINE_PCORE_MANAGER}) {
            if (!route_variable(stream, specification)) {
                return 0;
            }
        }
    }
    // The policy is written from a reference of its own: a decode on another thread (a start order naming
    // this machine) may replace the machine's policy meanwhile, and releases only the machine's reference.
    Ref<KzRunpolicy> policy = currentRunpolicy();
    // Tag and policy are written by hand instead of through route_variable, because fetch hands
    // out the policy without a reference.
    int tag = KZ_MACHINE_RUN_POLICY;
    return stream.route(tag) && policy->route(stream);
}

namespace {

// Reads a received manager into a scratch one of its kind and drops it.
template <class T>
int decode_scratch(KzStream& stream) {
    // The received manager has to be read in full even though nobody wants it, or the next item
    // would be read from the middle of it. The reference taken here is given back after the read,
    // which lets the scratch object go.
    static const char* label = "KzMachine received topology";
    T* scratch = T::allocate();
    scratch->get_ref(label);
    Element* target = scratch;
    int ok = Element::route_decode(stream, target);
    scratch->rel_ref(label);
    return ok;
}

// Called only with one of the three topology items, so whatever is not the CPU or the MCM manager
// is the PCore manager.
int decode_dropped(KZ_Specification specification, KzStream& stream) {
    if (specification == KZ_MACHINE_CPU_MANAGER) {
        return decode_scratch<CpuManager>(stream);
    }
    if (specification == KZ_MACHINE_MCM_MANAGER) {
        return decode_scratch<McmManager>(stream);
    }
    return decode_scratch<PCoreManager>(stream);
}

}  // namespace

// Adapters and topology managers are read in place, into objects the machine already owns; the
// other items take the general path of Context.
int KzMachine::decode(KZ_Specification specification, KzStream& stream) {
    if (specification == KZ_MACHINE_ADAPTERS) {
        // Merged into the machine's own list (which may release adapters an encoding is writing out).
        auto lk = lock_outside_control(received_lock_);
        // route_decode takes the target by reference and fills the object it points to, so the
        // list is passed through a local pointer.
        Element* target = &adapters_;
        return Element::route_decode(stream, target);
    }
    // The topology is read into the machine's own managers (the CPU and MCM managers share a type code).
    Element* manager = nullptr;
    if (specification == KZ_MACHINE_CPU_MANAGER) {
        manager = cpuManager();
    } else if (specification == KZ_MACHINE_MCM_MANAGER) {
        manager = mcmManager();
    } else if (specification == KZ_MACHINE_PCORE_MANAGER) {
        manager = pcoreManager();
    }
    // A machine that keeps its own topology reads the received manager and drops it, which leaves
    // its own manager untouched and the stream at the next item.
    if (manager != nullptr && keepsOwnTopology()) {
        return decode_dropped(specification, stream);
    }
    if (manager != nullptr) {
        // The getter above has already let go of holders_lock_, so the two locks are not held
        // together here.
        auto lk = lock_outside_control(received_lock_);
        return Element::route_decode(stream, manager);
    }
    return Context::decode(specification, stream);
}

namespace {

// Copies the member into a new element of the matching kind, so the result no longer depends on
// the machine's lock.
struct FetchValue {
    Element* operator()(std::monostate) const { return nullptr; }
    Element* operator()(string* v) const { return Element::allocate_string(*v); }
    Element* operator()(int* v) const { return Element::allocate_int(*v); }
    Element* operator()(long* v) const { return Element::allocate_int64(*v); }
    Element* operator()(double* v) const { return Element::allocate_float(*v); }
    Element* operator()(Vector<string>* v) const { return Element::allocate_array(*v); }
};

// Answers 1 for an item without a member, so that an unknown item does not end the decoding.
struct TakeValue {
    Element* value;
    int operator()(std::monostate) const { return 1; }
    template <class T>
    int operator()(T* field) const {
        return kz_item::take(value, *field);
    }
};

// Passes the member itself to the stream, whose direction decides whether it is written out or
// overwritten.
struct RouteValue {
    KzStream& stream;
    int operator()(std::monostate) const { return 1; }
    // Chosen over the template for lists, as a plain overload wins when both fit equally well; it
    // routes the list through its GenericVector base.
    int operator()(Vector<string>* v) const { return stream.route(static_cast<GenericVector&>(*v)); }
    template <class T>
    int operator()(T* v) const {
        return stream.route(*v);
    }
};

}  // namespace

// Ownership differs by item: the adapters, the policy and the managers come back as the machine's
// own objects, the rest as new elements.
Element* KzMachine::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_MACHINE_NAME:
            return Element::allocate_string(name());
        case KZ_MACHINE_ADAPTERS:
            // A member: its deallocate() keeps it.
            return &adapters_;
        case KZ_MACHINE_RUN_POLICY: {
            // Held by the machine; a Context's deallocate() keeps it. The machine's encoding does not come
            // here (it holds a reference of its own, currentRunpolicy).
            std::lock_guard<std::mutex> lk(holders_lock_);
            return run_policy_.get();
        }
        // Members too.
        case KZ_MACHINE_CPU_MANAGER:
            // Fetching makes a manager that is not there yet; hasTopology answers whether one
            // exists without that effect.
            return cpuManager();
        case KZ_MACHINE_MCM_MANAGER:
            return mcmManager();
        case KZ_MACHINE_PCORE_MANAGER:
            return pcoreManager();
        default: {
            // Copied under the values' lock: a decode on another thread may be replacing the text or list.
            auto lk = lock_outside_control(values_lock_);
            return std::visit(FetchValue(), slot(specification));
        }
    }
}

namespace {

struct NamedAttribute {
    const char* name;
    KZ_Specification specification;
};

// The names by which a machine's items can be asked for, each leading to an item number. They need
// not resemble the item: "VirtualMemory" answers with the swap space.
constexpr NamedAttribute kNamedAttributes[] = {
    {"Machine", KZ_MACHINE_NAME},
    {"Arch", KZ_MACHINE_ARCHITECTURE},
    {"OpSys", KZ_MACHINE_OPSYS},
    {"Memory", KZ_MACHINE_REAL_MEMORY},
    {"TotalMemory", KZ_MACHINE_TOTAL_REAL_MEMORY},
    {"FreeRealMemory", KZ_MACHINE_FREE_REAL_MEMORY},
    {"VirtualMemory", KZ_MACHINE_SWAP_SPACE},
    {"Disk", KZ_MACHINE_DISK},
    {"Tmp", KZ_MACHINE_TMP},
    {"LoadAvg", KZ_MACHINE_LOAD_AVERAGE},
    {"KeyboardIdle", KZ_MACHINE_KEYBOARD_IDLE},
    {"Cpus", KZ_MACHINE_CPUS},
    {"Speed", KZ_MACHINE_SPEED},
    {"CustomMetric", KZ_MACHINE_CUSTOM_METRIC},
    {"State", KZ_MACHINE_STARTD_STATE},
};

}  // namespace

// Case is ignored, so "opsys" finds "OpSys". The table gives the number and the other fetch does
// the work; a name not in the table, or null, goes to Context.
Element* KzMachine::fetch(const char* name) {
    if (name != nullptr) {
        for (const NamedAttribute& a : kNamedAttributes) {
            if (strcasecmp(a.name, name) == 0) {
                return fetch(a.specification);
            }
        }
    }
    return Context::fetch(name);
}

int KzMachine::insert(KZ_Specification specification, Element* value) {
    // The cast gives null for a null value and for an object of another class, and both then take
    // the ordinary path.
    auto* policy = specification == KZ_MACHINE_RUN_POLICY ? dynamic_cast<KzRunpolicy*>(value) : nullptr;
    if (policy == nullptr) {
        return Context::insert(specification, value);
    }
    // The received policy is held until it has been handed over: a decode on another thread may replace
    // and release it as soon as it is the machine's, before this one would let go of its copy (the release
    // below deletes it only when nobody else holds it).
    Ref<KzRunpolicy> held(policy, kPolicyLabel);
    return do_insert(specification, value);
}

// The execution daemon's own machine keeps the SMT states it reads from its node and sets itself: a start
// order's copy of the machine carries the states of the job manager's view, which would overwrite them.
bool KzMachine::keepsOwnSmtState(KZ_Specification specification) const {
    return keepsOwnTopology() &&
           (specification == KZ_MACHINE_SMT_ORIGINAL_STATE || specification == KZ_MACHINE_SMT_STATE);
}

// Returns 0 for a null value or one of the wrong kind and 1 when the item was stored or
// deliberately skipped. Stored values are not marked as changed, which only the setters do.
int KzMachine::do_insert(KZ_Specification specification, Element* value) {
    if (value == nullptr) {
        return 0;
    }
    if (specification == KZ_MACHINE_NAME) {
        string received;
        if (!kz_item::take(value, received)) {
            return 0;
        }
        // Success even when the machine keeps its old name, as the item itself was readable.
        take_received_name(received);
        return 1;
    }
    if (specification == KZ_MACHINE_RUN_POLICY) {
        auto* policy = dynamic_cast<KzRunpolicy*>(value);
        if (policy == nullptr) {
            return 0;
        }
        // Takes holders_lock_ itself and adds the machine's own reference, so the caller's
        // reference stays the caller's.
        setCurrentRunpolicy(policy);
        return 1;
    }
    // Reported as handled, so the decoding goes on with the next item.
    if (keepsOwnSmtState(specification)) {
        return 1;
    }
    // An item of a newer sender has no slot: it is read and ignored. The value is stored under the values'
    // lock, which the machine's encoding takes as it copies them (another thread may be sending it).
    Slot target = slot(specification);
    auto lk = lock_outside_control(values_lock_);
    return std::visit(TakeValue{value}, target);
}

// The positional form: items follow kItemOrder without tags, so both ends must have the same list
// in the same order. The time stamp, the topology and the run policy are not carried. A failure
// stops the loop, and items decoded before it stay stored.
int KzMachine::routeFastPath(KzStream& stream) {
    for (KZ_Specification specification : kItemOrder) {
        int ok;
        if (specification == KZ_MACHINE_NAME) {
            // Routed through a copy, so that a received name reaches the machine only by
            // take_received_name.
            string text(name());
            ok = stream.route(text);
            if (ok && stream.decoding()) {
                take_received_name(text);
            }
        } else if (specification == KZ_MACHINE_ADAPTERS) {
            auto lk = lock_outside_control(received_lock_);
            ok = adapters_.routeFastPath(stream);
        } else if (stream.decoding() && keepsOwnSmtState(specification)) {
            // The value still has to be read off the stream, or every later item would be read
            // from the wrong place.
            int dropped = 0;
            ok = stream.route(dropped);
        } else {
            // Here the lock is held during the stream's own work, as the member is read or written
            // directly; the tagged form holds it only while it copies.
            auto lk = lock_outside_control(values_lock_);
            ok = std::visit(RouteValue{stream}, slot(specification));
        }
        if (!ok) {
            return 0;
        }
    }
    return 1;
}

// Empties only the step and reservation lists; every other value stays, and no change is marked.
void KzMachine::initDynamicMembers() {
    step_list_.clear();
    reservation_list_.clear();
}
