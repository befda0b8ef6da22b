/*
 * Carries a job step through its life: state changes, the nodes and machines it is placed on, the
 * task instances made from that placement, its usage records and its two wire forms. A dispatch
 * places machines on the nodes; refreshMachineList then turns them into the step's machine list,
 * and addTaskInstances makes the instances and clears the placement, so it has to run last. The
 * step lock is taken by callers through contextLock and its partners, while the message text has a
 * lock of its own that the methods here take themselves.
 */
#include "kzrapi/model/Step.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/JobRoute.h"
#include "kzrapi/model/CpuUsage.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/RoutedCopy.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// These numbers are the tags on the wire, so changing one breaks the exchange with peers and with
// stored steps. A new plain item needs a number here, an entry in kItems and a case in both fetch
// and do_insert.
constexpr KZ_Specification kId = 40001;
constexpr KZ_Specification kJobKey = 40002;
constexpr KZ_Specification kJobType = 40003;
constexpr KZ_Specification kFlags = 40004;
constexpr KZ_Specification kPreviousState = 40005;
constexpr KZ_Specification kState = 40006;
constexpr KZ_Specification kStateCopy = 40007;
constexpr KZ_Specification kStateChangeTime = 40008;
constexpr KZ_Specification kFlagValue0 = 40009;
constexpr KZ_Specification kFlagValue1 = 40010;
constexpr KZ_Specification kFlagValue2 = 40011;
constexpr KZ_Specification kDispatchCount = 40012;
constexpr KZ_Specification kDispatchTime = 40013;
constexpr KZ_Specification kDispatchStart = 40014;
constexpr KZ_Specification kNetworks = 40015;
constexpr KZ_Specification kPreemptStamp = 40016;
constexpr KZ_Specification kPreemptedTime = 40017;
constexpr KZ_Specification kMachineCount = 40018;
constexpr KZ_Specification kHistoryRecorded = 40019;
constexpr KZ_Specification kReservationRequest = 40020;
constexpr KZ_Specification kReservationBound = 40021;
constexpr KZ_Specification kMessages = 40022;
constexpr KZ_Specification kCompletionCode = 40023;
constexpr KZ_Specification kPriority = 40024;
constexpr KZ_Specification kCheckpointing = 40025;
constexpr KZ_Specification kCkptApiPort = 40026;
constexpr KZ_Specification kPreemptingStep = 40027;
constexpr KZ_Specification kAdapterPreemptable = 40028;
constexpr KZ_Specification kPreemptable = 40029;
constexpr KZ_Specification kNodeLevel = 40030;
constexpr KZ_Specification kFanout = 40031;
constexpr KZ_Specification kCompletionDate = 40032;
constexpr KZ_Specification kStepUsageTotal = 40033;
constexpr KZ_Specification kStarterUsageTotal = 40034;
constexpr KZ_Specification kHoldTime = 40035;
constexpr KZ_Specification kMachines = 40039;
constexpr KZ_Specification kNodes = 40040;
constexpr KZ_Specification kMachineUsages = 40041;
constexpr KZ_Specification kCkptRequesterHost = 40042;
constexpr KZ_Specification kCkptOrderKind = 40043;
constexpr KZ_Specification kCkptNotifyNegotiator = 40044;
constexpr KZ_Specification kNetworkUsages = 40045;
constexpr KZ_Specification kBlockValue = 40046;
constexpr KZ_Specification kPreviousBlockValue = 40047;
constexpr KZ_Specification kClassPriority = 40048;
constexpr KZ_Specification kStartFlag = 40049;
constexpr KZ_Specification kMasterTaskFlag = 40050;
constexpr KZ_Specification kVipNetwork = 40060;
constexpr KZ_Specification kMasterVirtualAddress = 40061;
constexpr KZ_Specification kVipNetmask = 40062;
constexpr KZ_Specification kPolyfoldJobId = 40063;
constexpr KZ_Specification kPeHostName = 40064;
constexpr KZ_Specification kVirtualAddressesHeld = 40065;
constexpr KZ_Specification kVipAlias = 40066;
constexpr KZ_Specification kCkptRemote = 40067;
constexpr KZ_Specification kReservationId = 40068;
constexpr KZ_Specification kReservationIdBeside = 40069;
constexpr KZ_Specification kReservationBinding = 40070;

// The items encode sends through fetch, in this order. Machine usages, network usages and the
// checkpoint's remote parameters are missing on purpose: the first two are sequences and the last
// is optional, so encode sends them itself.
constexpr KZ_Specification kItems[] = {
    kId,
    kJobKey,
    kJobType,
    kFlags,
    kPreviousState,
    kState,
    kStateCopy,
    kStateChangeTime,
    kFlagValue0,
    kFlagValue1,
    kFlagValue2,
    kDispatchCount,
    kDispatchTime,
    kDispatchStart,
    kNetworks,
    kPreemptStamp,
    kPreemptedTime,
    kMachineCount,
    kHistoryRecorded,
    kReservationRequest,
    kReservationBound,
    kMessages,
    kCompletionCode,
    kPriority,
    kCheckpointing,
    kCkptApiPort,
    kPreemptingStep,
    kAdapterPreemptable,
    kPreemptable,
    kNodeLevel,
    kFanout,
    kCompletionDate,
    kStepUsageTotal,
    kStarterUsageTotal,
    kHoldTime,
    kMachines,
    kNodes,
    kCkptRequesterHost,
    kCkptOrderKind,
    kCkptNotifyNegotiator,
    kBlockValue,
    kPreviousBlockValue,
    kClassPriority,
    kStartFlag,
    kMasterTaskFlag,
    kVipNetwork,
    kMasterVirtualAddress,
    kVipNetmask,
    kPolyfoldJobId,
    kPeHostName,
    kVirtualAddressesHeld,
    kVipAlias,
    kReservationId,
    kReservationIdBeside,
    kReservationBinding,
};

// Indexed by state code, 0 (Idle) to 22 (Resume Pending). The size of this table also sets the
// range valid_state accepts, so a new state needs its name here before it can be decoded.
const char* const kStateNames[] = {
    "Idle",           "Pending",        "Starting",   "Running",         "Complete Pending", "Reject Pending",
    "Remove Pending", "Vacate Pending", "Completed",  "Rejected",        "Removed",          "Vacated",
    "Canceled",       "Not Run",        "Terminated", "Unexpanded",      "Submission Error", "Hold",
    "Deferred",       "Not Queued",     "Preempted",  "Preempt Pending", "Resume Pending",
};
constexpr int kStateCount = sizeof kStateNames / sizeof kStateNames[0];

bool valid_state(int code) {
    return code >= 0 && code < kStateCount;
}

// Leaves out untouched when the element is no int or its code is out of range, so a bad item
// cannot put an unnamed state into the step.
int element_state(const Element* value, Step::state_code& out) {
    int code = 0;
    if (!element_int(value, code) || !valid_state(code)) {
        return 0;
    }
    out = static_cast<Step::state_code>(code);
    return 1;
}

int route_state(KzStream& stream, Step::state_code& state) {
    // Goes through an int because the stream routes no enum. The range check applies to decoding
    // alone: 22 is stored, 23 fails the route.
    int code = state;
    if (!stream.route(code)) {
        return 0;
    }
    if (stream.decoding()) {
        if (!valid_state(code)) {
            return 0;
        }
        state = static_cast<Step::state_code>(code);
    }
    return 1;
}

// A null stream means the caller wants the lock for itself, so locking goes ahead.
bool unlocked_route(const KzStream* stream) {
    return stream != nullptr && stream->command() == Step::UNLOCKED_ROUTE;
}

Step* allocate_plain() {
    return new Step();
}

// The list's nodes copied into a new list; null when one cannot be copied.
std::unique_ptr<ContextList<Node>> copy_nodes(ContextList<Node>& from) {
    // The copies are made through the routed form, so they hold just what that form carries. One
    // failed copy gives up the whole list, which lets saveNodes stop before it has changed
    // anything.
    auto to = std::make_unique<ContextList<Node>>();
    UiLink<Node>* cursor = nullptr;
    UiLink<Node>* at = nullptr;
    for (Node* n = from.next(cursor); n != nullptr; n = from.next(cursor)) {
        Node* copy = routed_copy(*n);
        if (copy == nullptr) {
            return nullptr;
        }
        to->insert_last(copy, at);
    }
    return to;
}

// A copy of the task without its instances and task ids; a new task when from is null.
Task* task_shaped_after(Task* from) {
    // The result belongs to the caller until a node takes it. It is null only when an existing
    // task could not be copied.
    Task* task = from != nullptr ? routed_copy(*from) : new Task();
    if (task != nullptr) {
        task->instances().clearList();
        task->taskIds().clear();
    }
    return task;
}

}  // namespace

// The maker is a replaceable pointer, so a program can have its own kind of Step made where this
// one would be.
Step* (*Step::_allocFcn)() = allocate_plain;

Step::Step() : messages_lock_(1, 0, 0) {
    // Looked up once and shared by all steps, so their locks are grouped under one name rather
    // than by object.
    static LockClass* const step_lock = LockClass::named("Step");
    context_lock_.setLockClass(step_lock);
    stepVars(new StepVars());
}

Step::~Step() {
    // Both lists hold raw pointers that the step owns, so their entries have to be deleted by hand
    // before the vectors go.
    clearMachineUsages();
    clearNetworkUsages();
}

const char* Step::stateName(state_code state) {
    int code = state;
    // Guards the table index; a code outside 0 to 22 gives a fixed text rather than its number.
    return valid_state(code) ? kStateNames[code] : "Unknown";
}

// Ranks states for listings: Running 15, Starting 14, Pending 13, Idle 12, down to Completed 1.
// States without a case, such as Preempted (20) or Vacated (11), share the middle rank 6, between
// Not Queued (9) and Remove Pending (3).
int Step::listingOrder(int state) {
    switch (state) {
        case 3:
            return 15;
        case 2:
            return 14;
        case 1:
            return 13;
        case 0:
            return 12;
        case 15:
            return 11;
        case 17:
            return 10;
        case 19:
            return 9;
        case 6:
            return 3;
        case 10:
            return 2;
        case 8:
            return 1;
        default:
            return 6;
    }
}

int Step::get_ref(const char* label) {
    int count = Context::get_ref(label);
    dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", id_.data(), count,
             label == nullptr ? "NULL" : label);
    return count;
}

int Step::rel_ref(const char* label) {
    // The id is copied first: the release may delete the step.
    string id(id_);
    int count = Context::rel_ref(label);
    dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", id.data(), count,
             label == nullptr ? "NULL" : label);
    return count;
}

// The step lock is taken in one call and released in another (around a stream's encoding), and not at all
// for an unlocked route: beyond what the thread-safety analysis follows.
void Step::contextLock(KzStream* stream) KZ_NO_THREAD_SAFETY_ANALYSIS {
    static const char* fn = "virtual void Step::contextLock(KzStream*)";
    // The same test guards contextUnLock, so lock and unlock must be given streams with the same
    // command; otherwise the lock stays held or is released without having been taken.
    if (unlocked_route(stream)) {
        return;
    }
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, __LINE__, id_.data(),
             context_lock_.value());
    context_lock_.p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", fn, context_lock_.value());
}

void Step::contextReadLock(KzStream* stream) KZ_NO_THREAD_SAFETY_ANALYSIS {
    static const char* fn = "virtual void Step::contextReadLock(KzStream*)";
    if (unlocked_route(stream)) {
        return;
    }
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn, __LINE__, id_.data(),
             context_lock_.value());
    // Shared hold: other readers may enter, while contextLock waits. Both kinds are given back by
    // contextUnLock.
    context_lock_.pr();
    dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", fn, context_lock_.value());
}

void Step::contextUnLock(KzStream* stream) KZ_NO_THREAD_SAFETY_ANALYSIS {
    static const char* fn = "virtual void Step::contextUnLock(KzStream*)";
    if (unlocked_route(stream)) {
        return;
    }
    // Logged before the release, so the value shown is the one while the lock is still held.
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, __LINE__, id_.data(),
             context_lock_.value());
    context_lock_.v();
}

// Exclusive or shared as the caller asks, released by unlockMessages.
void Step::lockMessages(const char* fn, bool exclusive) KZ_NO_THREAD_SAFETY_ANALYSIS {
    // The text has a lock of its own, apart from the step lock, so a message can be added or read
    // without holding the step. Calls must not nest: messages, getMessages and clearMessages each
    // take it.
    if (exclusive) {
        dprintfx(D_LOCKING, "%s: Attempting to get messages lock, value = %d\n", fn, messages_lock_.value());
        messages_lock_.p();
        dprintfx(D_LOCKING, "%s: Got messages lock, value = %d\n", fn, messages_lock_.value());
    } else {
        dprintfx(D_LOCKING, "%s: Getting read lock of messages lock, value = %d\n", fn,
                 messages_lock_.value());
        messages_lock_.pr();
        dprintfx(D_LOCKING, "%s: Got messages lock for read, value = %d\n", fn, messages_lock_.value());
    }
}

void Step::unlockMessages(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS {
    dprintfx(D_LOCKING, "%s: Releasing messages lock, value = %d\n", fn, messages_lock_.value());
    messages_lock_.v();
}

void Step::messages(const string& text) {
    static const char* fn = "void Step::messages(const string&)";
    lockMessages(fn, true);
    // Appends as given, with no separator; the caller supplies any line end.
    messages_ += text;
    unlockMessages(fn);
}

string& Step::getMessages(string& out) {
    static const char* fn = "string& Step::getMessages(string&)";
    lockMessages(fn, false);
    // Copied while the lock is held, so no reference to the shared text leaves the method; the
    // returned reference is to the caller's own string.
    out = messages_;
    unlockMessages(fn);
    return out;
}

void Step::clearMessages() {
    static const char* fn = "void Step::clearMessages()";
    lockMessages(fn, true);
    messages_ = "";
    unlockMessages(fn);
}

void Step::removeDispatchData() {
    // Undoes a dispatch: the machines, their usages and the network usages made for it go. The
    // nodes, the state and the dispatch count are not touched here.
    machines_.clearList();
    clearMachineUsages();
    // The usages the job command file asked for stay: the next dispatch builds its tables from them.
    Vector<KzNetworkUsage*> kept;
    // Splits the list by origin and keeps the order: requested marks of 1, 0, 2 leave the first
    // and third entries and delete the second.
    for (int i = 0; i < network_usages_.size(); ++i) {
        if (network_usages_[i]->requested() != 0) {
            kept.insert(network_usages_[i]);
        } else {
            delete network_usages_[i];
        }
    }
    // Clearing the vector drops just the pointers, so the kept objects survive and can be put
    // back.
    network_usages_.clear();
    for (int i = 0; i < kept.size(); ++i) {
        network_usages_.insert(kept[i]);
    }
    machine_count_ = 0;
    dispatch_time_ = 0;
}

void Step::changeState(state_code s) {
    // Has to come before state_ is overwritten. Going from Starting (2) to Running (3) leaves
    // previous_state_ 2 and both state_ and state_copy_ 3; setting the same state twice makes the
    // previous one equal to it.
    previous_state_ = state_;
    state_ = s;
    state_copy_ = s;
    state_change_time_ = static_cast<long long>(kz_time());
}

void Step::restoreState(state_code state, state_code previous, long long changeTime) {
    // Puts back recorded values as they are: unlike changeState it neither shifts the current
    // state into the previous one nor stamps the present time.
    state_ = state;
    state_copy_ = state;
    previous_state_ = previous;
    state_change_time_ = changeTime;
}

void Step::setFlags(int flags, long long a, long long b, long long c) {
    // Replaces the flags and their three values together; the values travel as items 40009 to
    // 40011 in this order.
    flags_ = flags;
    flag_values_[0] = a;
    flag_values_[1] = b;
    flag_values_[2] = c;
}

KzMachine* Step::getFirstMachine(MachineStatusList::cursor_t& cursor) const {
    // Starts the walk over whatever the cursor held before. Null means the list is empty.
    cursor = nullptr;
    MachineStatusList::AttributedAssociation* a = machines_.next(cursor);
    return a == nullptr ? nullptr : a->object;
}

KzMachine* Step::getNextMachine(MachineStatusList::cursor_t& cursor) const {
    // Goes on from the position getFirstMachine or the last call left in the cursor; null ends the
    // walk. The list must not be rebuilt in between, or the cursor points to a link that is gone.
    MachineStatusList::AttributedAssociation* a = machines_.next(cursor);
    return a == nullptr ? nullptr : a->object;
}

void Step::addNode(Node* node) {
    UiLink<Node>* cursor = nullptr;
    // Appends at the end. The node order matters later: masterTask takes the first match, and
    // addTaskInstances treats the first node apart from the others.
    nodes_.insert_last(node, cursor);
}

Task* Step::masterTask() const {
    UiLink<Node>* cursor = nullptr;
    for (Node* n = nodes_.next(cursor); n != nullptr; n = nodes_.next(cursor)) {
        // The first node that has a master task decides; later ones are not looked at.
        if (Task* t = n->masterTask()) {
            return t;
        }
    }
    return nullptr;
}

Task* Step::getAnyNonMasterTask() const {
    // Same walk as masterTask, giving the first task found that is not a master, or null when the
    // nodes have none.
    UiLink<Node>* cursor = nullptr;
    for (Node* n = nodes_.next(cursor); n != nullptr; n = nodes_.next(cursor)) {
        if (Task* t = n->getAnyNonMasterTask()) {
            return t;
        }
    }
    return nullptr;
}

int Step::taskInstanceCount() const {
    int count = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes_.next(nc); n != nullptr; n = nodes_.next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
            // Master tasks count too: a first node with 1 master and 4 plain instances and a
            // second with 4 plain ones give 9. Before addTaskInstances has run, a freshly built
            // step gives 0.
            count += t->instances().count();
        }
    }
    return count;
}

bool Step::saveNodes() {
    // The copy is complete before anything is stripped, so a failure leaves both the live nodes
    // and an earlier saved copy as they were.
    std::unique_ptr<ContextList<Node>> copy = copy_nodes(nodes_);
    if (!copy) {
        return false;
    }
    saved_nodes_ = std::move(copy);
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes_.next(nc); n != nullptr; n = nodes_.next(nc)) {
        // The live nodes keep their tasks and requirements but lose machines, instances and task
        // ids, ready for a new placement; the saved copy keeps the old one.
        n->clearMachines();
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
            t->instances().clearList();
            t->taskIds().clear();
        }
    }
    return true;
}

bool Step::restoreNodes() {
    // Nothing saved means nothing to go back to, and the live nodes stay.
    if (!saved_nodes_) {
        return false;
    }
    nodes_.clearList();
    UiLink<Node>* at = nullptr;
    while (Node* n = saved_nodes_->getList().delete_first()) {
        // Inserted before the saved list's reference is released, so the count cannot reach zero
        // while the node changes lists.
        nodes_.insert_last(n, at);
        // The saved list's reference moves with the node.
        n->rel_ref("Step::restoreNodes");
    }
    // A saved list serves once; a second call without a new saveNodes answers false.
    saved_nodes_.reset();
    return true;
}

Node* Step::expandStep(int nodes, int tasks, Node* templateNode, Task* templateTask, Vector<int>* taskIds) {
    // New nodes are numbered above the highest index in use, not by the list's length: with
    // indexes 0 and 3 present, two new nodes get 4 and 5. Starting from -1 gives an empty step its
    // first node at 0.
    int top = -1;
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes_.next(nc); n != nullptr; n = nodes_.next(nc)) {
        top = n->index() > top ? n->index() : top;
    }
    Node* last = nullptr;
    for (int i = 0; i < nodes; ++i) {
        // Each round makes its own node and task, since a node takes over the task it is given;
        // the templates are only read.
        Node* node = templateNode != nullptr ? routed_copy(*templateNode) : new Node();
        Task* task = task_shaped_after(templateTask);
        if (node == nullptr || task == nullptr) {
            // One of the two may have been made, and deleting a null pointer does nothing. Nodes
            // added in earlier rounds stay in the step, and the last of them is returned, or null
            // when there was none.
            delete node;
            delete task;
            return last;
        }
        // Removes the tasks and machines copied along from the template, so the node ends up with
        // the one task made here.
        node->tasks().clearList();
        node->clearMachines();
        node->index(++top);
        node->instances(1, 1);
        task->taskType(Task::PLAIN_TASK);
        task->instancesPerMachine(tasks);
        task->numTasks(tasks);
        // The whole list goes to each new node, not a share of it: with two nodes and ids 4 and 5,
        // both tasks hold 4 and 5.
        if (taskIds != nullptr) {
            for (int k = 0; k < taskIds->size(); ++k) {
                task->taskIds().insert((*taskIds)[k]);
            }
        }
        node->addTask(task);
        addNode(node);
        last = node;
    }
    return last;
}

Task* Step::copyMasterTask() const {
    Task* master = masterTask();
    if (master == nullptr) {
        return nullptr;
    }
    // The result is detached: it belongs to no node, and the caller has to add it to one or delete
    // it. Instances and task ids of the original are not carried over.
    Task* task = task_shaped_after(master);
    if (task != nullptr) {
        task->taskType(Task::MASTER_TASK);
        task->instancesPerMachine(1);
        task->numTasks(1);
    }
    return task;
}

namespace {

// Borrowed pointers into a node and its list of placed machines. They become invalid when the
// node's clearMachines runs, so no PlacedMachine may be used after that.
struct PlacedMachine {
    Node* node;
    NodeMachineUsage* usage;
    bool firstOfNode;
};

// The machines of the placement under way, in the order's positions (a node's own in the order added).
std::vector<PlacedMachine> placed_machines(ContextList<Node>& nodes) {
    std::vector<PlacedMachine> placed;
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes.next(nc); n != nullptr; n = nodes.next(nc)) {
        // Marks the machine added first to its node, whatever its position. A node with machines
        // at positions 2 and 0 keeps the mark on the one at 2, even though sorting puts it behind
        // the other.
        bool first = true;
        for (const std::unique_ptr<NodeMachineUsage>& u : n->machines()) {
            placed.push_back({n, u.get(), first});
            first = false;
        }
    }
    // Stable, so machines with equal positions stay in node order and the numbering of tasks does
    // not vary from run to run.
    std::stable_sort(placed.begin(), placed.end(), [](const PlacedMachine& a, const PlacedMachine& b) {
        return a.usage->position() < b.usage->position();
    });
    return placed;
}

}  // namespace

void Step::refreshMachineList() {
    // Rebuilt from nothing, which also drops the statuses held for the old machines. It reads the
    // placement, so it must run before addTaskInstances clears it.
    machines_.clearList();
    MachineStatusList::cursor_t at = nullptr;
    for (const PlacedMachine& p : placed_machines(nodes_)) {
        KzMachine* m = p.usage->machine();
        // A machine used by several nodes enters once, at its lowest position; a placement without
        // a machine is passed over. The count below is therefore of distinct machines: A, B, A
        // gives 2.
        if (m != nullptr && machines_.getAttribute(*m) == nullptr) {
            machines_.insert_last(new MachineStatusList::AttributedAssociation(*m), at);
        }
    }
    machine_count_ = machines_.count();
}

void Step::addTaskInstances() {
    std::vector<PlacedMachine> placed = placed_machines(nodes_);
    // The next free task id, always one above the highest used so far. An id taken from the order
    // moves it on: after id 6 it is 7, while an id below it changes nothing.
    int next = 0;
    auto instance = [&next](int id, KzMachine* m) {
        next = id >= next ? id + 1 : next;
        return new TaskInstance(id, m != nullptr ? m->name() : string());
    };
    UiLink<Node>* nc = nullptr;
    Node* first = nodes_.next(nc);
    if (first != nullptr && !placed.empty()) {
        Task* master = first->masterTask();
        // The first node's master comes before the other instances and so gets id 0, on the
        // machine with the lowest position. When the master is itself the placed task, the loop
        // below makes its instances instead.
        if (master != nullptr && master != first->placedTask()) {
            master->addTaskInstance(instance(next, placed.front().usage->machine()));
        }
    }
    for (const PlacedMachine& p : placed) {
        Task* task = p.node->placedTask();
        // A node with nothing to place gets no instances from this loop, neither for a plain task
        // nor for its master.
        if (task == nullptr) {
            continue;
        }
        const NodeMachineUsage& u = *p.usage;
        for (int k = 0; k < task->instancesPerMachine(); ++k) {
            // The order's ids come first, read from this machine's slice of the task's list; the
            // rest are numbered on. With firstId 2, idCount 2 and 3 instances, ids are taken from
            // entries 2 and 3, and the third instance gets the next free one.
            int id = k < u.idCount() ? task->taskIds()[u.firstId() + k] : next;
            TaskInstance* made = instance(id, u.machine());
            // There may be fewer CPU usages than instances, or empty slots; such an instance is
            // left without a binding.
            if (k < static_cast<int>(u.cpuUsages().size()) && u.cpuUsages()[k] != nullptr) {
                made->cpuUsage(u.cpuUsages()[k]);
            }
            task->addTaskInstance(made);
        }
        Task* master = p.node->masterTask();
        // Masters of the later nodes get one instance each, on the machine added first to their
        // node and numbered after that machine's tasks. The first node is left out because its
        // master was served above.
        if (p.node != first && p.firstOfNode && master != nullptr && master != task) {
            master->addTaskInstance(instance(next, u.machine()));
        }
    }
    // The placement is used up. This must stay last, since the placed entries point into these
    // lists; it also means that a second call finds no machines and adds nothing.
    nc = nullptr;
    for (Node* n = nodes_.next(nc); n != nullptr; n = nodes_.next(nc)) {
        n->clearMachines();
    }
}

MachineUsage* Step::findMachineUsage(const char* machine) const {
    for (int i = 0; i < machine_usages_.size(); ++i) {
        // A linear search by name; the first match is returned, and it still belongs to the step.
        if (strcmpx(machine_usages_[i]->machineName().data(), machine) == 0) {
            return machine_usages_[i];
        }
    }
    return nullptr;
}

MachineUsage* Step::getMachineUsage(const char* machine) {
    MachineUsage* usage = findMachineUsage(machine);
    // Made on first use, so the result is never null. The pointer holds until the usages are
    // cleared, as by removeDispatchData, a full restoreStepToIdle or a decode.
    if (usage == nullptr) {
        usage = new MachineUsage(string(machine));
        machine_usages_.insert(usage);
    }
    return usage;
}

void Step::recalcUsageTotal() {
    // Sums start from zero and replace the old totals, so calling this again after a new report
    // does not count earlier dispatches twice. Usage is gathered over each machine and each of its
    // dispatches, apart for the job and its starter.
    rusage64 job{};
    rusage64 starter{};
    for (int i = 0; i < machine_usages_.size(); ++i) {
        const Vector<DispatchUsage*>& dispatches = machine_usages_[i]->dispatchUsages();
        for (int j = 0; j < dispatches.size(); ++j) {
            update_rusage(&job, &dispatches[j]->jobUsage().usage);
            update_rusage(&starter, &dispatches[j]->starterUsage().usage);
        }
    }
    step_usage_total_.usage = job;
    starter_usage_total_.usage = starter;
}

void Step::restoreStepToIdle(bool full) {
    // Resets figures, not the state: the caller sets that with changeState. Without full, the
    // dispatch count, machine usages, totals and messages survive, so a step that is dispatched
    // again keeps its history.
    dispatch_start_ = 0;
    completion_code_ = 0;
    completion_date_ = 0;
    if (full) {
        dispatch_count_ = 0;
        clearMachineUsages();
        step_usage_total_.usage = rusage64{};
        starter_usage_total_.usage = rusage64{};
        clearMessages();
    }
}

void Step::clearNetworkUsages() {
    // The objects are deleted first and the pointers dropped after, which leaves the vector empty
    // and ready for new entries.
    for (int i = 0; i < network_usages_.size(); ++i) {
        delete network_usages_[i];
    }
    network_usages_.clear();
}

void Step::clearMachineUsages() {
    for (int i = 0; i < machine_usages_.size(); ++i) {
        delete machine_usages_[i];
    }
    machine_usages_.clear();
}

int Step::encode(KzStream& stream) {
    static const char* fn = "virtual int Step::encode(KzStream&)";
    // The base class's items go first, then the plain items, then the sequences and the optional
    // record. The step lock is not taken here; whoever starts the encoding holds it, unless the
    // route is an unlocked one.
    if (!JobStep::encode(stream) ||
        !route_variables(*this, stream, kItems, static_cast<int>(sizeof kItems / sizeof kItems[0]), fn)) {
        return 0;
    }
    // Sent even when empty, so that a receiver clears the usages it held.
    if (!encode_object_sequence(stream, kMachineUsages, machine_usages_)) {
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_name(kMachineUsages), static_cast<long>(kMachineUsages), fn);
        return 0;
    }
    // Sent only when there are some. A receiver that gets no such item keeps its own list, because
    // decode clears it just when the item arrives.
    if (network_usages_.size() > 0 && !encode_object_sequence(stream, kNetworkUsages, network_usages_)) {
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_name(kNetworkUsages), static_cast<long>(kNetworkUsages), fn);
        return 0;
    }
    static const KZ_Specification remote[] = {kCkptRemote};
    // With no remote parameters there is nothing more to send, and that counts as success.
    return ckpt_remote_ == nullptr || route_variables(*this, stream, remote, 1, fn);
}

int Step::decode(KZ_Specification specification, KzStream& stream) {
    switch (specification) {
        case kMachines:
            // Objects held by value are decoded in place; the default case leaves plain values to
            // the base class, which works on them by number.
            return decode_into(stream, machines_);
        case kStepUsageTotal:
            return decode_into(stream, step_usage_total_);
        case kStarterUsageTotal:
            return decode_into(stream, starter_usage_total_);
        case kNodes:
            return decode_into(stream, nodes_);
        case kCkptRemote: {
            // Into a new record: one held may be shared.
            Ref<RemoteCmdParms> made(new RemoteCmdParms(), "int Step::decode(KZ_Specification, KzStream&)");
            if (!decode_into(stream, *made)) {
                return 0;
            }
            // Replaced only after the whole body has been read, so a failed decode leaves the
            // record held before.
            ckptRemote(made.get());
            return 1;
        }
        case kMachineUsages:
            // The sequence replaces the old list instead of adding to it. Each finished object is
            // handed to the step, which then owns it; the last function destroys one that is not
            // kept.
            clearMachineUsages();
            return decode_object_sequence<MachineUsage>(
                stream, [] { return new MachineUsage(); },
                [this](MachineUsage* u) { machine_usages_.insert(u); }, [](MachineUsage* u) { delete u; });
        case kNetworkUsages:
            clearNetworkUsages();
            return decode_object_sequence<KzNetworkUsage>(
                stream, [] { return new KzNetworkUsage(); },
                [this](KzNetworkUsage* u) { network_usages_.insert(u); },
                [](KzNetworkUsage* u) { delete u; });
        default:
            return JobStep::decode(specification, stream);
    }
}

// Answers in two ways: plain values are new Elements made for the caller, while the usage totals,
// machines, nodes and remote parameters are the step's own objects, which the caller must not
// delete.
Element* Step::fetch(KZ_Specification specification) {
    switch (specification) {
        case kId:
            return Element::allocate_string(id_);
        case kJobKey:
            return Element::allocate_int(job_key_);
        case kJobType:
            return Element::allocate_int(job_type_);
        case kFlags:
            return Element::allocate_int(flags_);
        case kPreviousState:
            return Element::allocate_int(previous_state_);
        case kState:
            return Element::allocate_int(state_);
        case kStateCopy:
            return Element::allocate_int(state_copy_);
        case kStateChangeTime:
            return Element::allocate_int64(state_change_time_);
        case kFlagValue0:
            return Element::allocate_int64(flag_values_[0]);
        case kFlagValue1:
            return Element::allocate_int64(flag_values_[1]);
        case kFlagValue2:
            return Element::allocate_int64(flag_values_[2]);
        case kDispatchCount:
            return Element::allocate_int(dispatch_count_);
        case kDispatchTime:
            return Element::allocate_int64(dispatch_time_);
        case kDispatchStart:
            return Element::allocate_int64(dispatch_start_);
        case kNetworks:
            return Element::allocate_int(networks_);
        case kPreemptStamp:
            return Element::allocate_int64(preempt_stamp_);
        case kPreemptedTime:
            return Element::allocate_int64(preempted_time_);
        case kMachineCount:
            return Element::allocate_int(machine_count_);
        case kHistoryRecorded:
            return Element::allocate_int(history_recorded_);
        case kReservationRequest:
            return Element::allocate_string(reservation_request_);
        case kReservationBound:
            return Element::allocate_int(reservation_bound_);
        case kMessages: {
            string text;
            // Fetched through getMessages, so the messages lock is taken here; a caller holding
            // that lock would block itself.
            return Element::allocate_string(getMessages(text));
        }
        case kCompletionCode:
            return Element::allocate_int(completion_code_);
        case kPriority:
            return Element::allocate_int(priority_);
        case kCheckpointing:
            return Element::allocate_int(checkpointing_);
        case kCkptApiPort:
            return Element::allocate_int(ckpt_api_port_);
        case kCkptRequesterHost:
            return Element::allocate_string(ckpt_requester_host_);
        case kCkptRemote:
            // Null when no record is held, which is why encode asks for this item only after
            // checking.
            return ckpt_remote_.get();
        case kCkptOrderKind:
            return Element::allocate_int(ckpt_order_kind_);
        case kCkptNotifyNegotiator:
            return Element::allocate_int(ckpt_notify_negotiator_);
        case kVipNetwork:
            return Element::allocate_string(vip_network_);
        case kMasterVirtualAddress:
            return Element::allocate_string(master_virtual_address_);
        case kVipNetmask:
            return Element::allocate_string(vip_netmask_);
        case kPolyfoldJobId:
            return Element::allocate_string(polyfold_job_id_);
        case kPeHostName:
            return Element::allocate_string(pe_host_name_);
        case kVirtualAddressesHeld:
            return Element::allocate_int(virtual_addresses_held_);
        case kVipAlias:
            return Element::allocate_string(vip_alias_);
        case kReservationId:
            return Element::allocate_string(reservation_id_);
        case kReservationIdBeside:
            return Element::allocate_string(reservation_id_beside_);
        case kReservationBinding:
            return Element::allocate_int(reservation_binding_);
        case kPreemptingStep:
            return Element::allocate_string(preempting_step_);
        case kAdapterPreemptable:
            return Element::allocate_int(adapter_preemptable_);
        case kPreemptable:
            return Element::allocate_int(preemptable_);
        case kNodeLevel:
            return Element::allocate_int(node_level_);
        case kFanout:
            return Element::allocate_int(fanout_);
        case kCompletionDate:
            return Element::allocate_int64(completion_date_);
        case kHoldTime:
            return Element::allocate_int64(hold_time_);
        case kBlockValue:
            return Element::allocate_int(block_value_);
        case kPreviousBlockValue:
            return Element::allocate_int(previous_block_value_);
        case kClassPriority:
            return Element::allocate_int(class_priority_);
        case kStartFlag:
            return Element::allocate_int(start_flag_);
        case kMasterTaskFlag:
            return Element::allocate_int(master_task_flag_);
        case kStepUsageTotal:
            return &step_usage_total_;
        case kStarterUsageTotal:
            return &starter_usage_total_;
        case kMachines:
            return &machines_;
        case kNodes:
            return &nodes_;
        default:
            // Numbers the step does not know are the base class's, so the two ranges must not
            // overlap.
            return JobStep::fetch(specification);
    }
}

int Step::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kId:
            return element_string(value, id_);
        case kJobKey:
            return element_int(value, job_key_);
        case kJobType:
            return element_int(value, job_type_);
        case kFlags:
            return element_int(value, flags_);
        case kPreviousState:
            // The three state items go through element_state, so a code outside 0 to 22 is refused
            // and the old state stays.
            return element_state(value, previous_state_);
        case kState:
            return element_state(value, state_);
        case kStateCopy:
            return element_state(value, state_copy_);
        case kStateChangeTime:
            return element_int64(value, state_change_time_);
        case kFlagValue0:
            return element_int64(value, flag_values_[0]);
        case kFlagValue1:
            return element_int64(value, flag_values_[1]);
        case kFlagValue2:
            return element_int64(value, flag_values_[2]);
        case kDispatchCount:
            return element_int(value, dispatch_count_);
        case kDispatchTime:
            return element_int64(value, dispatch_time_);
        case kDispatchStart:
            return element_int64(value, dispatch_start_);
        case kNetworks:
            return element_int(value, networks_);
        case kPreemptStamp:
            return element_int64(value, preempt_stamp_);
        case kPreemptedTime:
            return element_int64(value, preempted_time_);
        case kMachineCount:
            return element_int(value, machine_count_);
        case kHistoryRecorded:
            return element_int(value, history_recorded_);
        case kReservationRequest:
            return element_string(value, reservation_request_);
        case kReservationBound:
            return element_int(value, reservation_bound_);
        case kMessages: {
            static const char* fn = "virtual int Step::do_insert(KZ_Specification, Element*)";
            string text;
            // Converted before the lock is taken, so a value of the wrong type changes nothing.
            // The text received replaces the old messages and is not appended.
            if (!element_string(value, text)) {
                return 0;
            }
            lockMessages(fn, true);
            messages_ = text;
            unlockMessages(fn);
            return 1;
        }
        case kCompletionCode:
            return element_int(value, completion_code_);
        case kPriority:
            return element_int(value, priority_);
        case kCheckpointing:
            return element_int(value, checkpointing_);
        case kCkptApiPort:
            return element_int(value, ckpt_api_port_);
        case kCkptRequesterHost:
            return element_string(value, ckpt_requester_host_);
        case kCkptOrderKind:
            return element_int(value, ckpt_order_kind_);
        case kCkptNotifyNegotiator:
            return element_int(value, ckpt_notify_negotiator_);
        case kVipNetwork:
            return element_string(value, vip_network_);
        case kMasterVirtualAddress:
            return element_string(value, master_virtual_address_);
        case kVipNetmask:
            return element_string(value, vip_netmask_);
        case kPolyfoldJobId:
            return element_string(value, polyfold_job_id_);
        case kPeHostName:
            return element_string(value, pe_host_name_);
        case kVirtualAddressesHeld:
            return element_int(value, virtual_addresses_held_);
        case kVipAlias:
            return element_string(value, vip_alias_);
        case kReservationId:
            return element_string(value, reservation_id_);
        case kReservationIdBeside:
            return element_string(value, reservation_id_beside_);
        case kReservationBinding:
            return element_int(value, reservation_binding_);
        case kPreemptingStep:
            return element_string(value, preempting_step_);
        case kAdapterPreemptable:
            return element_int(value, adapter_preemptable_);
        case kPreemptable:
            return element_int(value, preemptable_);
        case kNodeLevel:
            return element_int(value, node_level_);
        case kFanout:
            return element_int(value, fanout_);
        case kCompletionDate:
            return element_int64(value, completion_date_);
        case kHoldTime:
            return element_int64(value, hold_time_);
        case kBlockValue:
            return element_int(value, block_value_);
        case kPreviousBlockValue:
            return element_int(value, previous_block_value_);
        case kClassPriority:
            return element_int(value, class_priority_);
        case kStartFlag:
            return element_int(value, start_flag_);
        case kMasterTaskFlag:
            return element_int(value, master_task_flag_);
        default:
            // Objects such as machines, nodes and usages have no case here, because decode reads
            // them straight into their members.
            return JobStep::do_insert(specification, value);
    }
}

int Step::routeFastPath(KzStream& s) {
    // The fast form has no tags: both ends must route the same values in the same order, base
    // class first. It carries fewer items than the tagged form; fanout, completion date, usage
    // totals, network usages and virtual addresses, among others, are not in it.
    if (!JobStep::routeFastPath(s)) {
        return 0;
    }
    // The messages pass through a local copy, so their lock is not held while the stream is at
    // work.
    string text;
    if (s.encoding()) {
        getMessages(text);
    }
    // Stops at the first failure. While decoding, the members read up to then already have their
    // new values, so a step whose route failed should not be used further.
    int ok = s.route(id_) && s.route(job_key_) && s.route(job_type_) && s.route(flags_) &&
             route_state(s, previous_state_) && route_state(s, state_) && route_state(s, state_copy_) &&
             s.route(state_change_time_) && s.route(flag_values_[0]) && s.route(flag_values_[1]) &&
             s.route(flag_values_[2]) && s.route(dispatch_count_) && s.route(dispatch_time_) &&
             s.route(dispatch_start_) && s.route(networks_) && s.route(preempt_stamp_) &&
             s.route(preempted_time_) && s.route(machine_count_) && s.route(history_recorded_) &&
             s.route(reservation_request_) && s.route(reservation_bound_) && s.route(text) &&
             s.route(completion_code_) && s.route(priority_) && s.route(checkpointing_) &&
             s.route(ckpt_api_port_) && s.route(preempting_step_) && s.route(adapter_preemptable_) &&
             s.route(preemptable_) && s.route(node_level_);
    if (!ok) {
        return 0;
    }
    // Stored only after the last plain value has arrived; a failure before this point leaves the
    // old messages.
    if (s.decoding()) {
        static const char* fn = "virtual int Step::routeFastPath(KzStream&)";
        lockMessages(fn, true);
        messages_ = text;
        unlockMessages(fn);
    }
    // Machines come before nodes and machine usages follow, a fixed order like that of the values
    // above.
    if (!machines_.routeFastPath(s) || !nodes_.routeFastPath(s)) {
        return 0;
    }
    if (s.encoding()) {
        return encode_fast_sequence(s, machine_usages_);
    }
    // Old usages are deleted before the received ones are added, so a step decoded twice does not
    // hold both sets.
    clearMachineUsages();
    return decode_fast_sequence<MachineUsage>(
        s, [] { return new MachineUsage(); }, [this](MachineUsage* u) { machine_usages_.insert(u); },
        [](MachineUsage* u) { delete u; });
}

void Step::clearCkptOrder() {
    checkpointing_ = 0;
    // The port goes back to -1 rather than 0. The notify mark is not among the values reset here.
    ckpt_api_port_ = -1;
    ckpt_order_kind_ = 0;
    ckpt_requester_host_ = string();
    // Gives up this step's reference; the record itself lives on while somebody else holds one.
    ckpt_remote_.reset();
}

void Step::clearVirtualAddresses() {
    // Clears the whole group together, so that no address is left standing beside a held mark of
    // 0.
    vip_network_ = string();
    master_virtual_address_ = string();
    vip_netmask_ = string();
    polyfold_job_id_ = string();
    pe_host_name_ = string();
    virtual_addresses_held_ = 0;
    vip_alias_ = string();
}

bool Step::isRunningLike() const {
    // True from Pending until the step has left its machines, including the pending ends and the
    // three preemption states. Idle, Hold, Deferred and the finished states such as Completed or
    // Removed fall to the default.
    switch (state()) {
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_RUNNING:
        case Step::STATE_COMPLETE_PENDING:
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_PREEMPTED:
        case Step::STATE_PREEMPT_PENDING:
        case Step::STATE_RESUME_PENDING:
            return true;
        default:
            return false;
    }
}
