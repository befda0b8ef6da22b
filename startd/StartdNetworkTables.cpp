// A step's network tables on this node: the exchange along the step's tree of execution daemons (own
// contribution, children's tables gathered into the partial tables and sent up once complete, the parent's
// tables passed down and merged into the final tables), their load on the adapters, the adapter traversal
// of the window operations, and the local tables in the step's status file.
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Task.h"
#include "startd/network/NetworkTableTransactions.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/network/SwitchTableFunctors.h"

namespace {

constexpr const char* kStepLock = "Step";

// Hosts are compared through Machine::nameCompare and not as plain strings; a result of 0 means
// the same host. The tree code uses this for children, parent and sender alike.
bool same_host(const string& a, const string& b) {
    return Machine::nameCompare(a.data(), b.data()) == 0;
}

string own_name() {
    StartdMachine* m = StartdMachine::local();
    return m != nullptr ? m->name() : string();
}

// The comparison covers just the prefix's length and minds case: "eth0" and "eth" itself match
// "eth", while "et" and "Eth0" do not.
bool name_starts(const string& name, const char* prefix) {
    return std::strncmp(name.data(), prefix, std::strlen(prefix)) == 0;
}

// The machine's adapters of the "eth" (family 1) or "ml" (family 2) kind, in the machine's order.
std::vector<Ref<KzAdapter>> family_adapters(StartdMachine* m, const char* prefix) {
    std::vector<Ref<KzAdapter>> out;
    if (m == nullptr) {
        return out;
    }
    m->lockRead("family_adapters");
    UiLink<KzAdapter>* c = nullptr;
    for (KzAdapter* a = m->adapters().next(c); a != nullptr; a = m->adapters().next(c)) {
        // Switch adapters are left out even when their name carries the prefix, since tables of
        // the other families reach them through serving_switch_adapters.
        if (a->isKindOf(KZ_SWITCH_ADAPTER) == 0 && name_starts(a->adapterName(), prefix)) {
            out.emplace_back(a, "family_adapters");
        }
    }
    m->unlock("family_adapters");
    return out;
}

// The machine's switch adapters serving table (same network, adapter id in the table's column).
std::vector<Ref<KzSwitchAdapter>> serving_switch_adapters(StartdMachine* m, const KzSwitchTable& table) {
    std::vector<Ref<KzSwitchAdapter>> out;
    if (m == nullptr) {
        return out;
    }
    // The machine lock is taken and released inside this lookup. Callers finish it before they
    // take the managed-resource lock, which keeps the order of the two locks; calling it with the
    // managed-resource lock held would reverse that order.
    m->lockRead("serving_switch_adapters");
    std::vector<KzSwitchAdapter*> switches;
    switch_adapters_of(m->adapters(), switches);
    for (KzSwitchAdapter* s : switches) {
        if (s->networkId() == table.networkId && table.hasAdapterId(s->switchAdapterId())) {
            out.emplace_back(s, "serving_switch_adapters");
        }
    }
    m->unlock("serving_switch_adapters");
    return out;
}

StartdMachine* machine() {
    return StartdMachine::local();
}

}  // namespace

// Lists are created on demand, one for each named child, and i counts from 0. With three named
// children the first valid call creates three lists, and i = 3 gives null. The mutex covers this
// growth only; the contents of a list are guarded by the list's own lock. Growth moves the owning
// pointers and not the lists, so a pointer returned earlier stays good.
KzSwitchTableList* StartdStep::childNetworkTables(int i) {
    std::lock_guard<std::mutex> lk(child_network_tables_lock_);
    const int n = childEntries();
    if (i < 0 || i >= n) {
        return nullptr;
    }
    while (static_cast<int>(child_network_tables_.size()) < n) {
        child_network_tables_.push_back(std::make_unique<KzSwitchTableList>());
    }
    return child_network_tables_[i].get();
}

// The smaller of the child count and the number of known child names, so that all_children_ is not
// indexed past its end. With a count of 4 and 3 names it is 3, and the loops below log the fourth
// child and pass over it.
int StartdStep::childEntries() const {
    int n = childCount();
    return n < static_cast<int>(all_children_.size()) ? n : static_cast<int>(all_children_.size());
}

// The parent is looked at only below the root, where treeLevel() is above 0; at the root only a
// direct child is a neighbour.
bool StartdStep::isTreeNeighbour(const string& host) const {
    if (treeLevel() > 0 && same_host(host, parentNode())) {
        return true;
    }
    return isDirectChild(host);
}

// This node's own tables take the same path as a child's, with the node's own name as sender. That
// is why completeness below is counted against childCount() + 1 and not childCount().
void StartdStep::processLocalNetworkTables() {
    dprintfx(D_STEP, "NTBL:%s : The local Network tables would be processed.\n",
             "void StartdStep::processLocalNetworkTables()");
    const string me = own_name();
    for (int i = 0; i < localNetworkTables.size(); ++i) {
        if (KzSwitchTable* t = localNetworkTables.getSwitchTable(i)) {
            receivedNetworkTableFromChild(me, t);
        }
    }
}

// Each arriving table is first passed on to the other children, then merged into the partial
// tables. For example, with children A and B, a table from A releases what was saved for A, and is
// saved for or sent to B. Once A, B and this node have reported, 3 in all, the partial table goes
// to the parent, if there is one, and into the final tables.
void StartdStep::receivedNetworkTableFromChild(const string& sender, KzSwitchTable* table) {
    static const char* fn = "void StartdStep::receivedNetworkTableFromChild(string&, KzSwitchTable*)";
    const string me = own_name();
    const int children = childEntries();
    for (int i = 1; i <= childCount(); ++i) {
        if (i > children) {
            dprintfx(D_ALWAYS, "NTBL:%s: Partial Network table received from %s can not processed.\n", fn,
                     sender.data());
            continue;
        }
        const string child = all_children_[i - 1];
        if (same_host(child, me)) {
            continue;
        }
        KzSwitchTableList* list = childNetworkTables(i - 1);
        // A table from the child itself is the signal to send it what was saved for it. It does
        // not get its own table back, and a list already marked forwarded is not sent a second
        // time.
        if (same_host(child, sender)) {
            list->writeLock();
            if (list->forwarded != 1) {
                list->sendAllTables(child);
            }
            list->unlock();
            continue;
        }
        // The flag is read and the table saved under one hold of the list's lock. If the lock were
        // dropped in between, another thread could send the list out first, and the table would
        // then be saved where nobody sends it. A direct send waits until the lock is released.
        list->writeLock();
        const bool forwarded = list->forwarded == 1;
        if (!forwarded) {
            dprintfx(D_STEP, "NTBL:%s: Partial Network table is saved for %s .\n", fn, child.data());
            // saveNetworkTable hands back a reference that the caller must release; null means
            // there is nothing to release. The same holds for addNetworkTable, whose reference is
            // released at the end of the method.
            if (KzSwitchTable* kept = list->saveNetworkTable(table)) {
                kept->rel_ref(fn);
            }
        }
        list->unlock();
        if (forwarded) {
            dprintfx(D_STEP, "NTBL:%s: Partial Network table is send from %s to %s.\n", fn, sender.data(),
                     child.data());
            sendNetworkTable(child, table);
        }
    }
    KzSwitchTable* partial = partialNetworkTables.addNetworkTable(table, sender);
    if (partial == nullptr) {
        return;
    }
    const int reported = partial->reportedChildren();
    dprintfx(D_STEP,
             "%s : %s : Partial Network table %s is built by %d children and Total Children are  %d.\n", fn,
             id().data(), partial->label().data(), reported, childCount() + 1);
    if (reported == childCount() + 1) {
        if (treeLevel() > 0) {
            // On a partial table isLoaded records that the table went up to the parent; it says
            // nothing of an adapter load. A late repeat from a child therefore does not send the
            // table up again from here.
            if (partial->isLoaded() == 0) {
                dprintfx(D_STEP,
                         "NTBL:%s: The complete Partial Network table is being sent to parent (%s).\n", fn,
                         parentNode().data());
                // Marked sent until the parent answers: the periodic check sends again only a table the
                // parent did not take.
                partial->isSent(1);
                sendNetworkTable(parentNode(), partial);
                partial->isLoaded(1);
            } else {
                dprintfx(D_STEP,
                         "NTBL:%s: The complete Partial Network table is ALREADY sent to parent (%s).\n", fn,
                         parentNode().data());
            }
        }
        dprintfx(D_STEP, "NTBL:%s:The complete Partial Network table is added to final Network Table.\n", fn);
        // Reached at the root and below it, and also when the table had already gone to the
        // parent. claimLoad in buildNetworkTables keeps such a repeat from loading twice.
        buildNetworkTables(partial);
    }
    partial->rel_ref(fn);
}

// The way down the tree: the same save-or-send choice as in receivedNetworkTableFromChild, for
// every named child but this node. Saved tables are not released here; they wait until a table
// arrives from that child.
void StartdStep::sendNetworkTableToChildren(KzSwitchTable* table) {
    static const char* fn = "void StartdStep::sendNetworkTableToChildren(KzSwitchTable*)";
    const string me = own_name();
    const int children = childEntries();
    for (int i = 1; i <= childCount(); ++i) {
        if (i > children) {
            dprintfx(D_ALWAYS, "NTBL:%s: Partial Network table can not be sent to %s.\n", fn,
                     "(unknown child)");
            continue;
        }
        const string child = all_children_[i - 1];
        if (same_host(child, me)) {
            continue;
        }
        KzSwitchTableList* list = childNetworkTables(i - 1);
        list->writeLock();
        const bool forwarded = list->forwarded == 1;
        if (!forwarded) {
            dprintfx(D_STEP, "NTBL:%s: Partial Network table is saved for %s .\n", fn, child.data());
            if (KzSwitchTable* kept = list->saveNetworkTable(table)) {
                kept->rel_ref(fn);
            }
        }
        list->unlock();
        if (forwarded) {
            dprintfx(D_STEP, "NTBL:%s: Network Table would be sent to child %s.\n", fn, child.data());
            sendNetworkTable(child, table);
        }
    }
}

// The table is only queued here, so the success message does not mean that the host has it. A
// failure is logged and not reported to the caller.
void StartdStep::sendNetworkTable(const string& host, KzSwitchTable* table) {
    static const char* fn = "void StartdStep::sendNetworkTable(string&, KzSwitchTable*)";
    if (queue_network_table(host, table) != 1) {
        dprintfx(D_ALWAYS, "%s :%s : The Network Table  %s can not be sent to host (%s).\n", fn, id().data(),
                 table->label().data(), host.data());
        return;
    }
    dprintfx(D_STEP, "%s : %s : The Network Table %s  is sent to host (%s).\n", fn, id().data(),
             table->label().data(), host.data());
}

// Merges table into the final tables and loads the result on the call that completes it. For
// example, two nodes that each have a master task and another task with 4 instances give a total
// of 8; with 7 rows updated nothing is loaded yet.
void StartdStep::buildNetworkTables(KzSwitchTable* table) {
    static const char* fn = "void StartdStep::buildNetworkTables(KzSwitchTable*)";
    // A complete table has a row for each task instance that gets one: every instance but the master
    // task's (whose instance has no window).
    int total = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* node = nodes().next(nc); node != nullptr; node = nodes().next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* task = node->tasks().next(tc); task != nullptr; task = node->tasks().next(tc)) {
            if (task->taskType() != Task::MASTER_TASK) {
                total += task->instances().count();
            }
        }
    }
    KzSwitchTable* final_table = finalNetworkTables.addNetworkTable(table, total);
    if (final_table == nullptr) {
        return;
    }
    const int updated = final_table->tasksUpdated();
    dprintfx(D_STEP, "%s : %s : The builted network Table %s size %d, and Total tasks are %d.\n", fn,
             id().data(), final_table->label().data(), updated, total);
    final_table->displaySwitchTable();
    // A complete table is loaded once: a table that comes again (sent again after a lost answer) adds no
    // row and loads nothing more, and of two threads that complete it at once only one loads it.
    if (updated == total && final_table->claimLoad(total) == 1) {
        loadSwitchTable(final_table);
        // A step can have several tables, so its ready status is processed only when all of them
        // are loaded, and not for a step that has ended meanwhile. The status lock is held for
        // that change.
        if (areNetworkTablesLoaded() == 1 && !isTerminated()) {
            dprintfx(D_STEP, "NTBL:%s: The Network Tables of step %s are loaded.\n", fn, id().data());
            MutexLock status_guard(statusLock());
            processReadyStatus(0);
        }
    }
    final_table->rel_ref(fn);
}

// Null has two meanings, told apart by the table's loaded mark. Without the mark no load was
// tried, for want of a machine or an adapter, and the step is not rejected here. With it the load
// failed and the step has been rejected; buildLocalNetworks relies on this to decide whether the
// step starts.
KzAdapter* StartdStep::loadSwitchTable(KzSwitchTable* table) {
    static const char* fn = "KzAdapter* StartdStep::loadSwitchTable(KzSwitchTable*)";
    KzSwitchTable* local = localNetworkTables.getMatchedTable(table);
    // A table this node has no local table of is loaded by its own family.
    const int family = local != nullptr ? local->adapterFamily : table->adapterFamily;
    if (family == 1) {
        return loadEnSwitchTable(table);
    }
    if (family == 2) {
        return loadMLSwitchTable(table);
    }
    LoadSWT load(string(fn) + ": Load Switch Table");
    StartdMachine* m = machine();
    if (m == nullptr) {
        return nullptr;
    }
    // The adapters are looked up under the machine lock, which comes before the managed-resource lock.
    std::vector<Ref<KzSwitchAdapter>> serving = serving_switch_adapters(m, *table);
    if (serving.empty()) {
        return nullptr;
    }
    m->readLockMachineManagedSemaphore(fn);
    // One adapter is enough for a load: the first in list order that serves the table.
    // traverseSwitchTables, by contrast, visits every one that does.
    KzSwitchAdapter* a = serving.front().get();
    dprintfx(D_SCHEDULER, "%s %s invoking %s on adapter %s.\n", fn, id().data(), load.operationName.data(),
             a->adapterName().data());
    load(a, this, table);
    m->unLockMachineManagedSemaphore(fn);
    // Marked before the result is looked at, so the mark means that a load was tried, not that it
    // succeeded. Moving it below the check would hide a failed load from buildLocalNetworks.
    table->isLoaded(1);
    localNetworkTables.markLoaded(table);
    if (load.result != 0) {
        dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", id().data(),
                 load.errorText.data());
        rejectJob(10, load.errorText);
        return nullptr;
    }
    return a;
}

namespace {

// Keeps the same contract for null and the loaded mark as loadSwitchTable, but picks the first
// adapter by name prefix alone, without comparing networks, and does not take the managed-resource
// lock.
KzAdapter* load_by_family(StartdStep& step, KzSwitchTable* table, const char* fn, const char* prefix) {
    LoadSWT load(string(fn) + ": Load Switch Table");
    std::vector<Ref<KzAdapter>> found = family_adapters(machine(), prefix);
    if (found.empty()) {
        return nullptr;
    }
    KzAdapter* a = found.front().get();
    dprintfx(D_SCHEDULER, "%s %s invoking %s on adapter %s.\n", fn, step.id().data(),
             load.operationName.data(), a->adapterName().data());
    load(a, &step, table);
    table->isLoaded(1);
    step.localNetworkTables.markLoaded(table);
    if (load.result != 0) {
        dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", step.id().data(),
                 load.errorText.data());
        step.rejectJob(10, load.errorText);
        return nullptr;
    }
    return a;
}

}  // namespace

KzAdapter* StartdStep::loadEnSwitchTable(KzSwitchTable* table) {
    return load_by_family(*this, table, "KzAdapter* StartdStep::loadEnSwitchTable(KzSwitchTable*)", "eth");
}

KzAdapter* StartdStep::loadMLSwitchTable(KzSwitchTable* table) {
    return load_by_family(*this, table, "KzAdapter* StartdStep::loadMLSwitchTable(KzSwitchTable*)", "ml");
}

// Calls functor for each local table on each adapter that fits it, until a call returns 0; the
// adapter of that call is returned. Null means that no call returned 0, which includes having
// nothing to visit.
KzAdapter* StartdStep::traverseSwitchTables(StepSwitchTableFunctor& functor) {
    static const char* fn = "KzAdapter* StartdStep::traverseSwitchTables(StepSwitchTableFunctor&)";
    StartdMachine* m = machine();
    for (int i = 0; i < localNetworkTables.size(); ++i) {
        KzSwitchTable* t = localNetworkTables.getSwitchTable(i);
        if (t == nullptr) {
            continue;
        }
        if (t->adapterFamily == 1 || t->adapterFamily == 2) {
            for (Ref<KzAdapter>& a : family_adapters(m, t->adapterFamily == 1 ? "eth" : "ml")) {
                dprintfx(D_SCHEDULER, "%s %s invoking %s on adapter %s.\n", fn, id().data(),
                         functor.operationName.data(), a->adapterName().data());
                if (functor(a.get(), this, t) == 0) {
                    return a.get();
                }
            }
            continue;
        }
        if (m == nullptr) {
            continue;
        }
        std::vector<Ref<KzSwitchAdapter>> serving = serving_switch_adapters(m, *t);
        // Taken after the adapter lookup has released the machine lock, and held for all calls on
        // this one table. The early return below must release it as well.
        m->writeLockMachineManagedSemaphore(fn);
        for (Ref<KzSwitchAdapter>& a : serving) {
            dprintfx(D_SCHEDULER, "%s %s invoking %s on adapter %s.\n", fn, id().data(),
                     functor.operationName.data(), a->adapterName().data());
            if (functor(a.get(), this, t) == 0) {
                m->unLockMachineManagedSemaphore(fn);
                // The machine's adapter list keeps the adapter.
                return a.get();
            }
        }
        m->unLockMachineManagedSemaphore(fn);
    }
    return nullptr;
}

int StartdStep::adapterType() {
    static const char* fn = "int StartdStep::adapterType()";
    // -1 stands for not yet determined. If no adapter serves a local table the value stays -1, and
    // the next call searches again. Otherwise the last serving adapter of the last served table
    // decides, and the answer is kept.
    if (adapter_type_ != -1) {
        dprintfx(D_ADAPTER, "%s: Returning _adapter_type = %d.\n", fn, adapter_type_);
        return adapter_type_;
    }
    dprintfx(D_ADAPTER, "%s: Determining _adapter_type.\n", fn);
    for (int i = 0; i < localNetworkTables.size(); ++i) {
        if (KzSwitchTable* t = localNetworkTables.getSwitchTable(i)) {
            for (Ref<KzSwitchAdapter>& a : serving_switch_adapters(machine(), *t)) {
                adapter_type_ = a->switchAdapterType();
            }
        }
    }
    dprintfx(D_ADAPTER, "%s: Returning _adapter_type = %d.\n", fn, adapter_type_);
    return adapter_type_;
}

// Returns 1 only if both the count and the data were written. 0 covers two cases that
// buildLocalNetworks separates by the list's size: with no tables the step is rejected here, while
// after a failed write it still starts.
int StartdStep::saveLocalNetworkTables() {
    static const char* fn = "Boolean StartdStep::saveLocalNetworkTables()";
    const int tables = localNetworkTables.size();
    if (tables == 0) {
        rejectJob(27, string());
        return 0;
    }
    int entries = 0;
    std::vector<unsigned char> block = network_table_records(localNetworkTables, entries);
    int ok = 1;
    // One hold of the step lock spans both writes, so the count and the data in the file belong
    // together; restoreLocalNetworkTables checks one against the other.
    NamedWriteLock lock(stepLock(), fn, kStepLock);
    StatusFile* f = statusFile();
    if (f == nullptr) {
        dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables. The Status file s NULL.\n", fn);
        return 0;
    }
    if (f->save(StatusFile::NETWORK_TABLE_COUNT, entries) != StatusFile::OK) {
        dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables Size to Status file for step (%s).\n",
                 fn, id().data());
        ok = 0;
    }
    if (f->save(StatusFile::NETWORK_TABLE_DATA, block.data(), block.size()) != StatusFile::OK) {
        dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables to Status file for step (%s).\n", fn,
                 id().data());
        ok = 0;
    }
    return ok;
}

// 0 means restored, or no status file to restore from. StatusFile::ERROR means that the count or
// the data could not be read or do not agree, and kTablesDamaged that the records themselves could
// not be taken apart.
int StartdStep::restoreLocalNetworkTables() {
    static const char* fn = "int StartdStep::restoreLocalNetworkTables()";
    StatusFile* f = statusFile();
    if (f == nullptr || f->fileExists() != 1) {
        dprintfx(D_STEP, "%s: No valid status file exist.\n", fn);
        return 0;
    }
    int entries = 0;
    // A negative count is refused here, before the cast to size_t below would turn it into a huge
    // number. The data must then have exactly the length the count calls for: a count of 3 needs 3
    // * kNetworkTableEntry bytes.
    if (f->restore(StatusFile::NETWORK_TABLE_COUNT, entries) != StatusFile::OK || entries < 0) {
        return StatusFile::ERROR;
    }
    dprintfx(D_STEP, "The network tables buffer size %d.\n", entries);
    std::vector<unsigned char> block;
    if (f->restore(StatusFile::NETWORK_TABLE_DATA, block) != StatusFile::OK ||
        block.size() != static_cast<size_t>(entries) * kNetworkTableEntry) {
        return StatusFile::ERROR;
    }
    if (restore_network_table_records(block, entries, localNetworkTables) < 0) {
        // A cut-short record: no table is restored and no window consumed; the step cannot hold its windows.
        dprintfx(D_ALWAYS,
                 "%s: The network tables of step %s in its status file are damaged: not restored.\n", fn,
                 id().data());
        return kTablesDamaged;
    }
    dprintfx(D_STEP, "The network tables size %d.\n", localNetworkTables.size());
    ConsumeSWT consume(string(fn) + ": Consume Switch Table");
    // Must follow the restore of the records, because the traversal walks localNetworkTables to
    // find the adapters on which to consume the windows.
    traverseSwitchTables(consume);
    // The windows are held again as by a load: a rebuilt step's start status does not wait for an
    // exchange of its tables that the restart ended.
    for (int i = 0; i < localNetworkTables.size(); ++i) {
        if (KzSwitchTable* t = localNetworkTables.getSwitchTable(i)) {
            t->isLoaded(1);
        }
    }
    return 0;
}

void StarterTable::displayNetworkTables() {
    // The loop walks a copy of the entries, so the starter table may change while the tables are
    // being displayed.
    for (StepRef& s : copyEntries("void StarterTable::displayNetworkTables()")) {
        s->localNetworkTables.displaySwitchTables();
    }
}
