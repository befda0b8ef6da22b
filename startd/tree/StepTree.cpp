// The tree relay of a step's statuses and usage (see StartdStep.h and HierarchicalRelay.h), the HIC table of
// the starter table, the status timer's pass over the open cycles and the named accounting events.
#include <ctime>
#include <string>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/TreePayloads.h"
#include "kzrapi/thread/Thread.h"
#include "startd/tree/HierarchicalRelay.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"
#include "startd/StarterTable.h"

namespace {

// These names are handed to the NamedReadLock and NamedWriteLock guards. "HIC" spans a lookup
// across both step tables, "Hic table" covers just the list hic_entries_, and the first is taken
// before the second in findTreeStep.
constexpr const char* kStepLock = "Step";
constexpr const char* kHicLock = "HIC";
constexpr const char* kHicTableLock = "Hic table";

// Needs a running StepHost, since the pointer is followed without a test. TreeLock's destructor
// tests host() itself because it may run without one.
StepHost& daemon() {
    return *StepHost::host();
}

// Falls back to the configured host name while no local machine object exists, so a name is there
// to compare and to put in a destination list.
string local_name() {
    StartdMachine* m = StartdMachine::local();
    return m != nullptr ? m->name() : KzConfig::local_host_name();
}

// Names are equal when Machine::nameCompare returns 0, so the node lists follow the machine name
// rules and not a plain string comparison.
bool contains(const std::vector<string>& names, const string& name) {
    for (const string& n : names) {
        if (Machine::nameCompare(n.data(), name.data()) == 0) {
            return true;
        }
    }
    return false;
}

// A live state (the step runs or is on its way) as the execution daemon counts it.
bool live_state(int code) {
    // A code outside this list counts as not live. receiveChildStatus relies on that to let such a
    // status through even while a different state is awaited.
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 18:
        case 19:
        case 20:
            return true;
        default:
            return false;
    }
}

int now() {
    return static_cast<int>(kz_time());
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The lock

// The analysis cannot tie step_ to the step named in the declaration.
StartdStep::TreeLock::TreeLock(StartdStep& step) KZ_NO_THREAD_SAFETY_ANALYSIS : step_(step) {
    step_.children_status_lock_.lock();
}

StartdStep::TreeLock::~TreeLock() KZ_NO_THREAD_SAFETY_ANALYSIS {
    // sendHierarchicalStatus sets the flag under this lock. It is read and cleared before the
    // unlock, so one holder takes over the removal and the next one does not repeat it.
    bool remove = step_.tree_removal_pending_;
    step_.tree_removal_pending_ = false;
    step_.children_status_lock_.unlock();
    // The lock is a member of the step, so it must be given up before the table lets go of the
    // step. Nothing of the step is touched after removeEntry.
    if (remove && StepHost::host() != nullptr) {
        StepHost::host()->starterTableRef().removeEntry(&step_);
    }
}

bool StartdStep::inSubtree(const string& name) const {
    return contains(all_children_, name);
}

// all_children_ lists the whole subtree with the direct children in front. With child_count_ 2 and
// the list b, c, d, the nodes b and c are direct children and d is only in the subtree. The second
// bound keeps the loop inside a list shorter than child_count_.
bool StartdStep::isDirectChild(const string& name) const {
    for (size_t i = 0; i < static_cast<size_t>(child_count_) && i < all_children_.size(); ++i) {
        if (Machine::nameCompare(all_children_[i].data(), name.data()) == 0) {
            return true;
        }
    }
    return false;
}

// Gives 1 while the node has not been counted in the current cycle and 0 afterwards. The list
// behind it is emptied when the cycle is sent or cleaned.
int StartdStep::newStatusUpdate(const string& name) const {
    return contains(reported_children_, name) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------------------
// Statuses

void StartdStep::updateHierarchicalStatus(Status& status) {
    // Records this node's own status and sends the collected set on once this node and its direct
    // children are accounted for. The caller should hold a TreeLock, because the send can leave a
    // removal pending that only the lock's destructor carries out.
    static const char* fn = "void StartdStep::updateHierarchicalStatus(Status&)";
    StartdMachine* local = StartdMachine::local();
    if (local == nullptr) {
        return;
    }
    // The local record is made on first use and put in front, while receiveChildStatus adds new
    // machines at the end. A received set is judged by its first entry.
    Status* mine = children_status_.getAttribute(*local);
    if (mine == nullptr) {
        auto* a = new StatusSet::AttributedAssociation(*local);
        StatusSet::cursor_t at = nullptr;
        children_status_.insert_first(a, at);
        mine = a->attribute;
    }
    mine->update(status);
    // The first status to arrive opens the cycle, whether it comes from this node or from a child.
    // cycle_job_ holds the job until the cycle is closed.
    if (hierarchical_state_ == kNoState) {
        hierarchical_state_ = status.state();
        cycle_job_.reset(job(), fn);
        // The open cycle is stored so that it can be found again after a restart (see
        // reCollectHierStatus). A result of 2 means the write failed; here that is only logged,
        // and the cycle goes on in memory.
        if (status_file_ != nullptr &&
            status_file_->save(StatusFile::HIERARCHICAL_STATE, hierarchical_state_) == 2) {
            dprintfx(D_ALWAYS, "%s: Failed to write Hierarchcial Status to Status file for step (%s).\n", fn,
                     id().data());
        }
        // Children already known to have failed will not report, so they are counted in advance.
        // With 2 children, one of them failed, the count goes from -1 to 0; this node's report
        // makes it 1 and the other child's makes it 2, which equals child_count_.
        reported_count_ += static_cast<int>(failed_children_.size());
    }
    // checkStatusUpdates measures its waiting time from here, so each new report puts off the
    // forced send.
    last_hierarchical_update_ = now();
    string me = local->name();
    // A repeated local update still changes the stored status above but must not raise the count,
    // or the set would go out before a child had reported.
    if (newStatusUpdate(me)) {
        ++reported_count_;
        reported_children_.push_back(me);
    } else {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_UPDATE: Status update from local node is received. But status is already "
                 "updated from local node .\n");
    }
    // A daemon that is shutting down cannot wait for its children. The forced send takes what has
    // been collected so far straight to the job manager.
    if (daemon().isShuttingDown()) {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_UPDATE: Status update received from local node for step %s during "
                 "shutdown.\n",
                 id().data());
        sendHierarchicalStatus(1);
    } else if (reported_count_ != child_count_) {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_UPDATE: Status update received from local node for step %s. But not yet "
                 "from all children.\n",
                 id().data());
    } else {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_UPDATE: Status update received from local node  and from all children for "
                 "step %s.\n",
                 id().data());
        sendHierarchicalStatus(0);
    }
}

// Merges a child's report into this node's set. Returns 1 when it was taken, and -1 when the set
// is unusable, its state does not fit the awaited one, or the cycle could not be stored in the
// status file.
int StartdStep::receiveChildStatus(const string& peer, StatusSet& received) {
    static const char* fn = "int StartdStep::receiveChildStatus(const string&, StatusSet&)";
    StatusSet::cursor_t c = nullptr;
    StatusSet::AttributedAssociation* first = received.next(c);
    if (first == nullptr || first->object == nullptr || first->attribute == nullptr) {
        dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE: Received invalid status for step %s .\n", id().data());
        return -1;
    }
    int code = first->attribute->state();
    // The first entry's state decides for the whole set. If 4 is awaited, a 2 is refused because
    // both are live states that differ, while a 7 passes because it is not live. An explicit
    // request or no awaited state lets everything through.
    bool valid =
        status_requested_ == 1 || awaited_state_ == kNoState || !live_state(code) || code == awaited_state_;
    if (!valid) {
        dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE: Received invalid status for step %s .\n", id().data());
        return -1;
    }
    dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE: Received valid status for step %s .\n", id().data());
    int ack = 1;
    dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE: Status update from node (%s) is received for step  %s.\n",
             peer.data(), id().data());
    // The check above moved the cursor past the first entry, so it is set back to include that
    // entry in the walk.
    c = nullptr;
    for (StatusSet::AttributedAssociation* a = received.next(c); a != nullptr; a = received.next(c)) {
        if (a->object == nullptr || a->attribute == nullptr) {
            continue;
        }
        dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE:The Status recieved from the machine (%s) is (%s).\n",
                 a->object->name().data(), a->attribute->stateName());
        // Each machine of the child's subtree keeps a record of its own here, so the set passed
        // upwards still tells the nodes apart.
        Status* target = children_status_.getAttribute(*a->object);
        if (target == nullptr) {
            auto* added = new StatusSet::AttributedAssociation(*a->object);
            StatusSet::cursor_t at = nullptr;
            children_status_.insert_last(added, at);
            target = added->attribute;
        }
        target->update(*a->attribute);
        if (hierarchical_state_ == kNoState) {
            hierarchical_state_ = a->attribute->state();
            cycle_job_.reset(job(), fn);
            if (status_file_ != nullptr &&
                status_file_->save(StatusFile::HIERARCHICAL_STATE, hierarchical_state_) == 2) {
                dprintfx(D_ALWAYS, "%s: Failed to write Hierarchcial Status to Status file for step (%s).\n",
                         fn, id().data());
                // The sender gets the failure as its answer, but the status stays merged and the
                // report is still counted below.
                ack = -1;
            }
            reported_count_ += static_cast<int>(failed_children_.size());
        }
    }
    last_hierarchical_update_ = now();
    // The count goes by the sending peer, not by the machines in its set: a child that reports for
    // five nodes counts once. A second report from it updates the records above but leaves the
    // count alone.
    if (newStatusUpdate(peer)) {
        ++reported_count_;
        reported_children_.push_back(peer);
        if (reported_count_ == child_count_) {
            dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE: Status updates from all children are received.\n");
            sendHierarchicalStatus(0);
        } else {
            dprintfx(D_HIERARCHICAL,
                     "H_STATUS_RECEIVE: Status update from all children is not received yet.\n");
        }
    } else {
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Status update is received form a child (%s) again.\n",
                 peer.data());
    }
    return ack;
}

// Sends the collected statuses one level up and closes the cycle. A nonzero force skips the parent
// and goes directly to the job manager, as the root of the tree (level 0) does in any case.
void StartdStep::sendHierarchicalStatus(int force) {
    static const char* fn = "void StartdStep::sendHierarchicalStatus(int)";
    if (hierarchical_state_ == kNoState) {
        dprintfx(D_HIERARCHICAL, "H_STATUS_SEND: Step %s NO Status is collected.\n", id().data());
        return;
    }
    string schedd = scheddHost();
    auto* t = new HierarchicalStatusOutboundTransaction(id(), schedd, dispatchTime());
    // This reference is the function's own. If no machine is found to queue the transaction for,
    // it is released at held.reset() below.
    Ref<OutboundTransAction> held(t, fn);
    // This must be asked before reported_children_ is cleared at the end: newStatusUpdate gives 0
    // for the local node only while its report belongs to the current cycle. Without that report
    // the step has to stay for a later send.
    if ((flags_word_ & REBUILT_TERMINATED) == 0 && isTerminated() && !newStatusUpdate(local_name())) {
        // The final status of this node goes with the report: the step leaves the table once the lock is
        // given up (TreeLock).
        tree_removal_pending_ = true;
        t->stepRemoved(1);
    }
    // This drops the table's reference to the step, which is still used below, so the caller needs
    // a reference of its own.
    if ((flags_word_ & IN_HIC_TABLE) != 0) {
        daemon().starterTableRef().removeHicEntry(this);
    }
    if (tree_level_ == 0 || force != 0) {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(schedd.data()), fn);
        // A null machine and one that is not a KzMachine both give a null pointer here, and both
        // end in the error branch.
        auto* km = dynamic_cast<KzMachine*>(m.get());
        if (km != nullptr) {
            dprintfx(D_HIERARCHICAL, "H_STATUS_SEND: Status update to schedd (%s) .\n", schedd.data());
            append_statuses(t->statuses(), children_status_, false);
            t->source_kind = KIND_STARTD;
            t->destination_kind = KIND_SCHEDD;
            km->queues().queueSchedd(t, scheddLane());
        } else {
            dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n",
                     id().data(), schedd.data());
        }
    } else if (parent_node_.length() > 0) {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(parent_node_.data(), 1), fn);
        auto* km = dynamic_cast<KzMachine*>(m.get());
        if (km != nullptr) {
            dprintfx(D_HIERARCHICAL, "H_STATUS_SEND: Status update to parent Startd at (%s).\n",
                     parent_node_.data());
            append_statuses(t->statuses(), children_status_, false);
            t->source_kind = KIND_STARTD;
            t->destination_kind = KIND_STARTD;
            km->queues().queueStartd(t);
        } else {
            dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n",
                     id().data(), parent_node_.data());
        }
    } else {
        dprintfx(D_ALWAYS, "H_STATUS_SEND: The parent node is NOT assigned.\n");
    }
    // From here on the cycle is closed whether or not the transaction was queued. The job
    // reference goes last, after the final use of the step's data.
    held.reset();
    resetHierarchicalStatus();
    children_status_.clearList();
    reported_children_.clear();
    cycle_job_.reset();
}

// Counts failed direct children as if they had reported, so that the cycles do not wait for them.
// The list may name nodes further down the tree; those are passed over, since their own parents
// account for them.
void StartdStep::anyChildrenFailed(const std::vector<string>* failed) {
    static const char* fn = "void StartdStep::anyChildrenFailed(const Vector<string>*)";
    if (failed == nullptr || failed->empty()) {
        dprintfx(D_HIERARCHICAL, "%s: Failure node list is empty.\n", fn);
        return;
    }
    // The direct children are the first childCount destinations below this node.
    for (size_t i = 0; i < static_cast<size_t>(child_count_) && i < all_children_.size(); ++i) {
        const string& node = all_children_[i];
        // A node already in failed_children_ has been counted once, so a repeated notice of its
        // failure changes nothing.
        if (!contains(*failed, node) || contains(failed_children_, node)) {
            continue;
        }
        // The node is stored even if no cycle is open: a cycle that opens later adds the size of
        // this list, while one already open is raised by one below. Either way the node counts
        // once.
        failed_children_.push_back(node);
        dprintfx(D_HIERARCHICAL, "H_Failed_Child: The child node (%s) would not update status.\n",
                 node.data());
        // A count of -1 means no usage cycle is open. A child that delivered its usage before it
        // failed is already in the count. Sending sets the count back to -1, so later nodes in
        // this loop are not added to a finished cycle.
        if (!contains(acct_reported_children_, node) && acct_reported_count_ != -1) {
            if (++acct_reported_count_ == child_count_) {
                sendHierarchicalAcct();
            }
        }
        // The same rule for statuses, with kNoState as the sign that no cycle is open.
        if (newStatusUpdate(node) && hierarchical_state_ != kNoState) {
            if (++reported_count_ == child_count_) {
                sendHierarchicalStatus(0);
            }
        }
    }
}

// Gives up a cycle found in the status file and asks the subtree for its state again. Returns 0
// when there was no cycle, and 1 when it was closed, even if the thread that carries the message
// could not be started.
int StartdStep::reCollectHierStatus() {
    static const char* fn = "int StartdStep::reCollectHierStatus()";
    if (hierarchical_state_ == kNoState) {
        dprintfx(D_HIERARCHICAL, "%s: No need to recollect status from children.\n", fn);
        return 0;
    }
    // The cycle was restored from the status file and holds no reference: it is only closed.
    hierarchical_state_ = kNoState;
    auto* hc = new HierarchicalCommunique(KIND_SCHEDD, KIND_STARTD, 0);
    dprintfx(D_HIERARCHICAL, "%s:HierarchicalCommunique object is created.\n", fn);
    // The message goes from this node (the first destination) to its subtree.
    hc->destination(local_name());
    for (const string& child : all_children_) {
        hc->destination(child);
        dprintfx(D_HIERARCHICAL, "%s: The child (%s) is added to destination list.\n", fn, child.data());
    }
    // Command 55 is the verify order, which StartdJobCmd carries out on each node. The dispatch
    // time goes along so that a node can tell this dispatch of the step from another one.
    HierJobCmd* verify = HierJobCmd::allocHierJobCmd();
    verify->stepId(id());
    verify->command(55);
    verify->dispatchTime(dispatchTime());
    hc->data(verify);
    hc->originator(scheddHost());
    int rc = Thread::start(Thread::default_attrs, &HierarchicalCommunique::forward, hc, 1,
                           "Send Hierarchical Message");
    // A negative result means that no thread took the message over, so it is deleted here. After a
    // successful start it belongs to the thread and must not be touched.
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                 rc, "the thread cannot be started");
        delete hc;
    }
    return 1;
}

// Copies the framework's list into a standard vector. A null list becomes an empty one, which the
// other overload treats as nothing to do.
void StartdStep::anyChildrenFailed(const Vector<string>* failed) {
    std::vector<string> names;
    if (failed != nullptr) {
        for (int i = 0; i < failed->size(); ++i) {
            names.push_back((*failed)[i]);
        }
    }
    anyChildrenFailed(&names);
}

// The count starts at -1 and not at 0 because this node reports too: with 2 children the three
// reports take it to 0, 1 and 2. The lists are left alone; callers clear them.
void StartdStep::resetHierarchicalStatus() {
    static const char* fn = "void StartdStep::resetHierarchicalStatus()";
    reported_count_ = -1;
    last_hierarchical_update_ = 0;
    status_requested_ = 0;
    hierarchical_state_ = kNoState;
    awaited_state_ = kNoState;
    // Without this write a restarted daemon would find a cycle that has already been closed.
    if (status_file_ != nullptr && status_file_->save(StatusFile::HIERARCHICAL_STATE, kNoState) == 2) {
        dprintfx(D_ALWAYS, "%s: Failed to write Hierarchcial Status to Status file for step (%s).\n", fn,
                 id().data());
    }
}

// Failed children outlive a single cycle, since sendHierarchicalStatus keeps them. They are
// forgotten here, also when no cycle is open.
void StartdStep::cleanHierarchicalStatus() {
    failed_children_.clear();
    if (hierarchical_state_ != kNoState) {
        resetHierarchicalStatus();
        reported_children_.clear();
        cycle_job_.reset();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Usage

void StartdStep::updateHierarchicalAcct(Status& status) {
    // The usage counterpart of updateHierarchicalStatus. It keeps its own count and lists, so
    // usage and statuses can complete at different times, and it stores nothing in the status
    // file.
    StartdMachine* local = StartdMachine::local();
    if (local == nullptr) {
        return;
    }
    Status* mine = children_acct_.getAttribute(*local);
    if (mine == nullptr) {
        auto* a = new StatusSet::AttributedAssociation(*local);
        StatusSet::cursor_t at = nullptr;
        children_acct_.insert_first(a, at);
        mine = a->attribute;
    }
    // A status without usage gets an empty record below, so the local entry has one when the set
    // is sent.
    mine->update(status);
    // A new record without reference: the status takes the first.
    mine->dispatchUsage(status.dispatchUsage() != nullptr ? status.dispatchUsage()->dup()
                                                          : new DispatchUsage());
    string me = local->name();
    if (contains(acct_reported_children_, me)) {
        dprintfx(D_HIERARCHICAL, "H_ACCT_UPDATE: Accounting update from local node is received, again. \n");
        return;
    }
    // This opens the usage cycle. With 3 children, one of them failed, the count starts at 0; the
    // local report makes it 1 and the two remaining children make it 2 and 3, which completes the
    // set.
    if (acct_reported_count_ == -1) {
        acct_reported_count_ = static_cast<int>(failed_children_.size()) - 1;
    }
    ++acct_reported_count_;
    acct_reported_children_.push_back(me);
    if (acct_reported_count_ == child_count_) {
        dprintfx(D_HIERARCHICAL,
                 "H_ACCT_UPDATE: Accounting update from local node is received and from all children "
                 "is received.\n");
        sendHierarchicalAcct();
    } else {
        dprintfx(D_HIERARCHICAL,
                 "H_ACCT_UPDATE: Accounting update form local node is received. But not yet from all "
                 "children.\n");
    }
}

// Unlike receiveChildStatus this makes no check of the state and gives no answer. Incomplete
// entries are skipped, and the others are merged machine by machine before the peer is counted.
void StartdStep::receiveChildAcct(const string& peer, StatusSet& received) {
    StatusSet::cursor_t c = nullptr;
    for (StatusSet::AttributedAssociation* a = received.next(c); a != nullptr; a = received.next(c)) {
        if (a->object == nullptr || a->attribute == nullptr) {
            continue;
        }
        dprintfx(D_HIERARCHICAL, "H_ACCT_RECEIVE:The accounting recieved from the machine (%s).\n",
                 a->object->name().data());
        Status* target = children_acct_.getAttribute(*a->object);
        if (target == nullptr) {
            auto* added = new StatusSet::AttributedAssociation(*a->object);
            StatusSet::cursor_t at = nullptr;
            children_acct_.insert_first(added, at);
            target = added->attribute;
        }
        target->update(*a->attribute);
        target->dispatchUsage(a->attribute->dispatchUsage());
    }
    // The figures of a repeated report have replaced the earlier ones by now; only the counting is
    // skipped.
    if (contains(acct_reported_children_, peer)) {
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Accounting update is received for a child (%s) again\n",
                 peer.data());
        return;
    }
    if (acct_reported_count_ == -1) {
        acct_reported_count_ = static_cast<int>(failed_children_.size()) - 1;
    }
    ++acct_reported_count_;
    acct_reported_children_.push_back(peer);
    if (acct_reported_count_ == child_count_) {
        dprintfx(D_HIERARCHICAL, "H_ACCT_RECEIVE: Accounting update is received from all children.\n");
        sendHierarchicalAcct();
    } else {
        dprintfx(D_HIERARCHICAL,
                 "H_ACCT_RECEIVE: Accounting update is not received from all children yet.\n");
    }
}

// Usage has no forced way to the job manager: below the root it goes to the parent. The
// transaction is created after the machine has been found, so the error branches have nothing to
// release.
void StartdStep::sendHierarchicalAcct() {
    static const char* fn = "void StartdStep::sendHierarchicalAcct()";
    string schedd = scheddHost();
    if (tree_level_ == 0) {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(schedd.data()), fn);
        auto* km = dynamic_cast<KzMachine*>(m.get());
        if (km != nullptr) {
            auto* t = new HierarchicalAcctOutboundTransaction(id(), schedd);
            dprintfx(D_HIERARCHICAL, "H_ACCT_SEND: Accounting update to schedd (%s) .\n", schedd.data());
            append_statuses(t->usage(), children_acct_, true);
            t->source_kind = KIND_STARTD;
            t->destination_kind = KIND_SCHEDD;
            km->queues().queueSchedd(t, scheddLane());
        } else {
            dprintfx(D_ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical Accounting to %s.\n",
                     id().data(), schedd.data());
        }
    } else if (parent_node_.length() > 0) {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(parent_node_.data(), 1), fn);
        auto* km = dynamic_cast<KzMachine*>(m.get());
        if (km != nullptr) {
            auto* t = new HierarchicalAcctOutboundTransaction(id(), schedd);
            dprintfx(D_HIERARCHICAL, "H_ACCT_SEND: Accounting update to parent Startd at (%s).\n",
                     parent_node_.data());
            append_statuses(t->usage(), children_acct_, true);
            t->source_kind = KIND_STARTD;
            t->destination_kind = KIND_STARTD;
            km->queues().queueStartd(t);
        } else {
            dprintfx(D_ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical accounting to %s.\n",
                     id().data(), parent_node_.data());
        }
    } else {
        dprintfx(D_ALWAYS, "H_ACCT_SEND: The parent node is NOT assigned.\n");
    }
    // The set is emptied whatever happened above, and the next usage report opens a new cycle.
    clearHierarchicalAcct();
}

void StartdStep::clearHierarchicalAcct() {
    acct_reported_count_ = -1;
    children_acct_.clearList();
    acct_reported_children_.clear();
}

// ---------------------------------------------------------------------------------------------------------
// The starter table's side

int StarterTable::addHicEntry(StartdStep* step) {
    // The entry holds a reference, and the flag is set under the same lock so that it agrees with
    // the list. The list is not searched first, so a step should be added once. The result is 1 in
    // all cases.
    static const char* fn = "int StarterTable::addHicEntry(StartdStep*)";
    NamedWriteLock lock(hic_table_lock_, fn, kHicTableLock);
    hic_entries_.emplace_back(step, fn);
    step->setFlag(StartdStep::IN_HIC_TABLE);
    return 1;
}

// The new reference is taken while the lock is held, so the step stays usable even if its entry is
// removed right afterwards. An unknown id gives an empty reference.
StepRef StarterTable::getHicEntry(const string& step_id, const char* label) {
    static const char* fn = "StartdStep* StarterTable::getHicEntry(const string&)";
    NamedWriteLock lock(hic_table_lock_, fn, kHicTableLock);
    for (const StepRef& e : hic_entries_) {
        if (e->id() == step_id) {
            return StepRef(e.get(), label);
        }
    }
    return StepRef();
}

void StarterTable::removeHicEntry(StartdStep* step) {
    static const char* fn = "void StarterTable::removeHicEntry(StartdStep*)";
    // The entry's reference is moved out here and dropped after the lock is released. If it is the
    // last one, the step is then not destroyed while the table is locked.
    StepRef held;
    {
        NamedWriteLock lock(hic_table_lock_, fn, kHicTableLock);
        for (auto it = hic_entries_.begin(); it != hic_entries_.end(); ++it) {
            if (it->get() == step) {
                held = std::move(*it);
                hic_entries_.erase(it);
                step->clearFlag(StartdStep::IN_HIC_TABLE);
                break;
            }
        }
    }
}

// Looks in the table of current steps first and then in the reconstructed one. One lock spans both
// lookups, and in_hic tells the caller where the step was found.
StepRef StarterTable::findTreeStep(const string& step_id, const char* label, bool* in_hic) {
    static const char* fn = "StartdStep* StarterTable::findTreeStep(const string&)";
    NamedWriteLock lock(hic_lock_, fn, kHicLock);
    if (in_hic != nullptr) {
        *in_hic = false;
    }
    if (StepRef step = getEntryRef(step_id, label)) {
        return step;
    }
    StepRef step = getHicEntry(step_id, label);
    if (step) {
        dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE: Found StartdStep for %s in reconstructed  Table.\n",
                 step_id.data());
        if (in_hic != nullptr) {
            *in_hic = true;
        }
    } else {
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Could not find StartdStep for %s in reconstructed  Table.\n",
                 step_id.data());
    }
    return step;
}

void StarterTable::checkStatusUpdates() {
    static const char* fn = "void StarterTable::checkStatusUpdates()";
    // The pass works on references and not on the table itself, so steps may leave the table while
    // their reports are being sent.
    std::vector<StepRef> steps = copyEntries(fn);
    for (StepRef& s : steps) {
        dprintfx(D_FULLDEBUG, "checkStatusUpdates: doing pid %d\n", s->starterPid());
        // A complete partial table the parent did not take (it did not know the step yet) goes again.
        if (s->localState() == StartdStep::STARTD_JOB_PENDING && s->treeLevel() > 0) {
            s->partialNetworkTables.verifyTablesSent(s->parentNode());
        }
    }
    {
        // These steps are copied too, because sendHierarchicalStatus calls removeHicEntry, which
        // takes this lock for writing and would wait forever if it were still held for reading.
        // They join after the first loop, which is meant for the current steps alone.
        NamedReadLock lock(hic_table_lock_, fn, kHicTableLock);
        for (const StepRef& e : hic_entries_) {
            steps.emplace_back(e.get(), fn);
        }
    }
    for (StepRef& s : steps) {
        // If the send leaves a removal pending, the end of this scope takes the step out of the
        // table. The reference in steps keeps the object alive until then.
        StartdStep::TreeLock lock(*s);
        if (s->hierarchicalState() == StartdStep::kNoState) {
            continue;
        }
        int t = now();
        dprintfx(D_HIERARCHICAL, "%s: Now time is %d  and Status Timer is %d.\n", fn, t,
                 s->lastHierarchicalUpdate());
        // The wait starts at the last report and must exceed 30 seconds: with a report at 1000, a
        // pass at 1030 still waits and one at 1031 sends.
        if (t - s->lastHierarchicalUpdate() > 30) {
            dprintfx(D_ALWAYS,
                     "Some child failed to update Hierarchical Status. Forcing Hierarchical update %s\n",
                     s->id().data());
            s->lastHierarchicalUpdate(t);
            s->sendHierarchicalStatus(1);
        }
    }
}

// Bit 0x2 of the accounting flags chooses between measuring the step's processes for the event and
// recording the event by name alone.
void StarterTable::recordAcctingEvent(StartdStep* step, const char* event_name) {
    static const char* fn = "void StarterTable::recordAcctingEvent(StartdStep*, char*)";
    if ((KzConfig::accountingFlags() & 0x2) != 0) {
        // The process table is locked before the step, and released after it. Other code that
        // needs both locks has to keep this order to avoid a deadlock.
        process_table_.lock().lock_write(fn, "process table");
        bool read = process_table_.walk_trees({step->starterPid()});
        {
            NamedWriteLock lock(step->stepLock(), fn, kStepLock);
            // If the processes could not be read or the starter is no longer among them, the event
            // is still recorded, just without new figures.
            if (read && process_table_.find(step->starterPid()) != nullptr) {
                step->calc_job_usage(1, event_name, process_table_);
            } else if (step->usage() != nullptr) {
                step->usage()->update_usage(1, event_name, nullptr, nullptr);
            }
        }
        process_table_.lock().release(fn, "process table");
        return;
    }
    NamedWriteLock lock(step->stepLock(), fn, kStepLock);
    if (step->usage() != nullptr) {
        step->usage()->update_usage(1, event_name, nullptr, nullptr);
    }
}

// The periodic measurement is skipped when no step is present or bit 0x2 is off, which spares the
// daemon a walk over the processes.
void StarterTable::job_usage(int event, const char* event_name) {
    if (stepCount() == 0 || (KzConfig::accountingFlags() & 0x2) == 0) {
        return;
    }
    calc_job_usage(event, event_name);
}
