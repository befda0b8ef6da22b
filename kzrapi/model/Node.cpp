/*
 * Holds a node's tasks and the machines it is placed on, and routes the node over streams.
 * Machines added to the node share out the task ids of one task, the placed task, in the order
 * they are added. The tagged form works by specification id through encode, fetch, decode and
 * do_insert, while the fast path routes the same six members in a fixed order.
 */
#include "kzrapi/model/Node.h"

#include "kzrapi/model/CpuUsage.h"
#include "kzrapi/model/JobRoute.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// These ids tie the tagged form together: a new one needs a place in encode's list and its count,
// in fetch, and in either decode or do_insert.
constexpr KZ_Specification kIndex = 36001;
constexpr KZ_Specification kName = 36002;
constexpr KZ_Specification kMinInstances = 36003;
constexpr KZ_Specification kMaxInstances = 36004;
constexpr KZ_Specification kResourceReqs = 36005;
constexpr KZ_Specification kTasks = 36006;
constexpr const char* kMachineLabel = "NodeMachineUsage::machine";
constexpr const char* kCpuLabel = "NodeMachineUsage::cpuUsages";

}  // namespace

NodeMachineUsage::NodeMachineUsage(KzMachine* machine, int position, int firstId, int idCount)
    : machine_(machine), position_(position), first_id_(firstId), id_count_(idCount) {
    if (machine_ != nullptr) {
        machine_->get_ref(kMachineLabel);
    }
}

NodeMachineUsage::~NodeMachineUsage() {
    for (CpuUsage* usage : cpus_) {
        if (usage != nullptr) {
            usage->rel_ref(kCpuLabel);
        }
    }
    if (machine_ != nullptr) {
        machine_->rel_ref(kMachineLabel);
    }
}

// A null usage is kept as an entry, so later usages keep their positions; the destructor skips it.
void NodeMachineUsage::addCpuUsage(CpuUsage* usage) {
    if (usage != nullptr) {
        usage->get_ref(kCpuLabel);
    }
    cpus_.push_back(usage);
}

Node::~Node() {
    clearMachines();
}

int Node::matches(Element* key) const {
    int index = 0;
    return element_int(key, index) && index == index_;
}

// With a master of 1 instance and a task of 4, the answer is 5, or 4 when withoutMaster is set.
int Node::initiatorCount(int withoutMaster) const {
    int count = 0;
    UiLink<Task>* cursor = nullptr;
    for (Task* t = tasks_.next(cursor); t != nullptr; t = tasks_.next(cursor)) {
        if (withoutMaster && t->isMaster()) {
            continue;
        }
        count += t->instancesPerMachine();
    }
    return count;
}

void Node::addTask(Task* task) {
    UiLink<Task>* cursor = nullptr;
    tasks_.insert_last(task, cursor);
}

// Put at the front, so masterTask meets it first.
void Node::addMasterTask(Task* task) {
    UiLink<Task>* cursor = nullptr;
    tasks_.insert_first(task, cursor);
}

Task* Node::masterTask() const {
    UiLink<Task>* cursor = nullptr;
    for (Task* t = tasks_.next(cursor); t != nullptr; t = tasks_.next(cursor)) {
        if (t->isMaster()) {
            return t;
        }
    }
    return nullptr;
}

Task* Node::getAnyNonMasterTask() const {
    UiLink<Task>* cursor = nullptr;
    for (Task* t = tasks_.next(cursor); t != nullptr; t = tasks_.next(cursor)) {
        if (!t->isMaster()) {
            return t;
        }
    }
    return nullptr;
}

// The task whose ids the machines share: the first that is not a master, or the master when there
// is no other.
Task* Node::placedTask() const {
    Task* task = getAnyNonMasterTask();
    return task != nullptr ? task : masterTask();
}

// Gives the machine all ids of the placed task not yet taken, so a machine's ids must be in the
// task before this call. With 4 ids the first machine gets first id 0 and count 4; if the list
// then grows to 6, the next gets 4 and 2. With nothing new, it gets -1 and 0.
NodeMachineUsage& Node::addMachine(KzMachine* machine, int position) {
    Task* task = placedTask();
    int ids = task != nullptr ? task->taskIds().size() : 0;
    int count = ids > ids_taken_ ? ids - ids_taken_ : 0;
    machines_.push_back(
        std::make_unique<NodeMachineUsage>(machine, position, count > 0 ? ids_taken_ : -1, count));
    ids_taken_ += count;
    // The usage is held by its own pointer, so this reference survives later additions, until
    // clearMachines.
    return *machines_.back();
}

void Node::clearMachines() {
    machines_.clear();
    // Reset together with the list, so that machines added afterwards are given ids from 0 again.
    ids_taken_ = 0;
}

int Node::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kIndex,        kName,         kMinInstances,
                                             kMaxInstances, kResourceReqs, kTasks};
    return route_variables(*this, stream, specs, 6, "virtual int Node::encode(KzStream&)");
}

int Node::decode(KZ_Specification specification, KzStream& stream) {
    switch (specification) {
        // Requirements and tasks are decoded straight into the node's members; the other ids go on
        // to Context::decode.
        case kResourceReqs:
            return decode_into(stream, reqs_);
        case kTasks:
            return decode_into(stream, tasks_);
        default:
            return Context::decode(specification, stream);
    }
}

Element* Node::fetch(KZ_Specification specification) {
    switch (specification) {
        case kIndex:
            return Element::allocate_int(index_);
        case kName:
            return Element::allocate_string(name_);
        case kMinInstances:
            return Element::allocate_int(min_instances_);
        case kMaxInstances:
            return Element::allocate_int(max_instances_);
        case kResourceReqs:
            // The node's own member, unlike the scalars above, which are answered as newly
            // allocated elements.
            return &reqs_;
        case kTasks:
            return &tasks_;
        default:
            return nullptr;
    }
}

int Node::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kIndex:
            return element_int(value, index_);
        case kName:
            return element_string(value, name_);
        case kMinInstances:
            return element_int(value, min_instances_);
        case kMaxInstances:
            return element_int(value, max_instances_);
        default:
            // An id not handled here counts as success, so it does not fail the insertion.
            return 1;
    }
}

// No specification ids are sent, so both sides must route the members in this same order; the
// first failure stops the chain.
int Node::routeFastPath(KzStream& stream) {
    return stream.route(index_) && stream.route(name_) && stream.route(min_instances_) &&
           stream.route(max_instances_) && reqs_.routeFastPath(stream) && tasks_.routeFastPath(stream);
}
