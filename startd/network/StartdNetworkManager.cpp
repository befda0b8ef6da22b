/*
 * Fills a step's network tables with the rows of the task instances that run on this machine. The
 * build walks nodes, tasks and instances, and for each instance and table it composes a request,
 * chooses an adapter, obtains an allocation and appends it as a row. Aggregate adapters allocate
 * through their own method, and other chosen adapters get a plain row made here. The first failed
 * allocation ends the walk, and rows appended before it stay in the tables. A separate operation
 * clears the preempted state of the machine's switch adapters.
 */
#include "startd/network/StartdNetworkManager.h"

#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzNetworkReq.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/model/KzSwitchTable.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/TaskInstance.h"
#include "startd/StartdStep.h"
#include "startd/machine/StartdMachine.h"

namespace {

bool name_starts(const string& name, const char* prefix) {
    // Only the prefix's length is compared: "eth0" matches "eth", while the shorter "et" does not,
    // because its end differs from the third letter.
    return std::strncmp(name.data(), prefix, std::strlen(prefix)) == 0;
}

// The adapter that allocates for the usage: the first "eth" (family 1) or "ml" (family 2) adapter that is
// not a switch adapter, else the first aggregate adapter of the usage's network.
KzAdapter* choose_adapter(StartdMachine& m, const KzNetworkUsage& usage) {
    UiLink<KzAdapter>* c = nullptr;
    for (KzAdapter* a = m.adapters().next(c); a != nullptr; a = m.adapters().next(c)) {
        const int family = usage.adapterFamily();
        if (family == 1 || family == 2) {
            if (a->isKindOf(KZ_SWITCH_ADAPTER) == 0 &&
                name_starts(a->adapterName(), family == 1 ? "eth" : "ml")) {
                return a;
            }
            // Families 1 and 2 never fall back to an aggregate adapter: when no name fits, the
            // loop runs out and the result is null.
            continue;
        }
        auto* g = a->isKindOf(KZ_AGGREGATE_ADAPTER) ? dynamic_cast<KzAggregateAdapter*>(a) : nullptr;
        // The network id must match as well as the kind, so an aggregate adapter of another
        // network is passed over.
        if (g != nullptr && g->networkId() == usage.networkId()) {
            return a;
        }
    }
    return nullptr;
}

// An "eth" or "ml" adapter gives every task instance the same row: its own address and no window.
int allocate_plain(KzAdapter& a, const KzNetworkReq& req, KzAdapterUsage& usage) {
    // Starting from a fresh usage leaves the fields not set below at their defaults instead of
    // values from an earlier allocation. This path has no failure, so the error text stays unused.
    usage = KzAdapterUsage();
    usage.usageInt2 = req.usageValue;
    usage.usageInt3 = req.usageFlag;
    usage.usageInt4 = req.mcmId;
    usage.usageLong = req.networkId;
    usage.usageName = a.adapterName();
    usage.address = a.interfaceAddress();
    return 1;
}

}  // namespace

int StartdNetworkManager::buildLocalPartialNetworkTables(StartdStep* step, KzNetworkUsage* usage,
                                                         std::vector<KzSwitchTable*>& tables,
                                                         string* reason) {
    static const char* fn =
        "Boolean StartdNetworkManager::buildLocalPartialNetworkTables(StartdStep*, KzNetworkUsage*, "
        "std::vector<KzSwitchTable*>&, string*)";
    StartdMachine* m = StartdMachine::local();
    // Having no local machine or no tables counts as success, with nothing appended.
    if (m == nullptr || tables.empty()) {
        return 1;
    }
    UiLink<Node>* nc = nullptr;
    for (Node* node = step->nodes().next(nc); node != nullptr; node = step->nodes().next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* task = node->tasks().next(tc); task != nullptr; task = node->tasks().next(tc)) {
            if (task->taskType() == Task::MASTER_TASK) {
                continue;
            }
            UiLink<TaskInstance>* ic = nullptr;
            for (TaskInstance* ti = task->instances().next(ic); ti != nullptr;
                 ti = task->instances().next(ic)) {
                // The first machine of a step keeps the other machines' tasks too: their windows are theirs.
                if (Machine::nameCompare(ti->machineName().data(), m->name().data()) != 0) {
                    continue;
                }
                // Each table needs its own allocation for the same instance. With two instances on
                // this machine and three tables, a full run makes six allocations and leaves each
                // table two rows longer.
                for (KzSwitchTable* table : tables) {
                    KzNetworkReq req;
                    req.taskInstanceId = ti->id();
                    req.networkId = usage->networkId();
                    // Any non-zero flag is reduced to 1, so a usage flag of 4 is requested as 1.
                    req.usageFlag = usage->usageFlag() != 0 ? 1 : 0;
                    req.usageText = usage->usageText();
                    req.usageValue = usage->usageValue();
                    req.stepId = step->id();
                    // The node has no MCM manager: no MCM id.
                    req.mcmId = -1;
                    // Neither the table nor the instance enters the choice; it depends on the
                    // machine's adapter list and the usage alone. Finding none is not a failure:
                    // the method can still answer 1 with rows absent, so a caller must not take 1
                    // as proof that each instance has a row.
                    KzAdapter* a = choose_adapter(*m, *usage);
                    if (a == nullptr) {
                        // No adapter serves the table here: the task instance has no row in it.
                        continue;
                    }
                    string text;
                    dprintfx(D_SCHEDULER, "\n%s: The Network req info %s.\n", fn, req.to_string(text).data());
                    KzAdapterUsage got;
                    string error;
                    // The cast selects the allocation path. Only the aggregate path can answer 0
                    // and supply an error text.
                    auto* g = dynamic_cast<KzAggregateAdapter*>(a);
                    const int ok =
                        g != nullptr ? g->allocateResources(req, got, error) : allocate_plain(*a, req, got);
                    if (ok == 0) {
                        dprintfx(D_ALWAYS,
                                 "%s: adapter %s cannot allocate for task instance %d of step %s: %s\n", fn,
                                 a->adapterName().data(), ti->id(), step->id().data(), error.data());
                        // reason is written only on this path, so on success the caller's string
                        // keeps its old content.
                        if (reason != nullptr) {
                            *reason = error;
                        }
                        return 0;
                    }
                    // The instance id comes from the task instance itself; the other columns come
                    // from the allocation. A field added to the usage reaches the table only if it
                    // is copied here too.
                    KzSwitchTable::Row r;
                    r.taskInstanceId = ti->id();
                    r.usageInt6 = got.usageInt6;
                    r.usageInt1 = got.usageInt1;
                    r.usageInt2 = got.usageInt2;
                    r.usageLong = got.usageLong;
                    r.adapterId = got.adapterId;
                    r.usageInt4 = got.usageInt4;
                    r.usageInt5 = got.usageInt5;
                    r.usageName = got.usageName;
                    r.interfaceAddress = got.interfaceAddress();
                    r.usageInt3 = got.usageInt3;
                    table->appendRow(r);
                }
            }
        }
    }
    return 1;
}

void StartdNetworkManager::clearPreemptedResources() {
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) {
        return;
    }
    // The switch adapters are collected first and cleared afterwards, so the machine's list is not
    // being walked while their state changes.
    std::vector<KzSwitchAdapter*> switches;
    switch_adapters_of(m->adapters(), switches);
    for (KzSwitchAdapter* s : switches) {
        s->clearPreemptedResources();
    }
}
