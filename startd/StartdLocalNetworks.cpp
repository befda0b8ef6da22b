// The local network tables of a step that arrives down the tree: built from the step's network usages (one
// table per usage and instance, a row per task instance of this node), loaded at once on a node that is the
// whole tree, saved in the step's status file, and the step handed on to its start. Also the node's number
// of networks.
#include <algorithm>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/KzSwitchTable.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/StepHost.h"
#include "startd/machine/StartdMachine.h"
#include "startd/network/StartdNetworkManager.h"

namespace {

constexpr int kClasses = 1024;

// The aggregate adapters' networks of the machine, ascending as unsigned numbers; equal ones in list order.
std::vector<uint64_t> aggregate_networks(StartdMachine& m) {
    std::vector<uint64_t> out;
    UiLink<KzAdapter>* c = nullptr;
    for (KzAdapter* a = m.adapters().next(c); a != nullptr; a = m.adapters().next(c)) {
        if (auto* g = a->isKindOf(KZ_AGGREGATE_ADAPTER) ? dynamic_cast<KzAggregateAdapter*>(a) : nullptr) {
            out.push_back(g->networkId());
        }
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

}  // namespace

unsigned int Startd::getNumberOfNetworks() const {
    static const char* fn = "unsigned int Startd::getNumberOfNetworks()";
    const int known = number_of_networks_.load();
    if (known > 0) {
        dprintfx(D_NETWORKS, "ZOL: number_of_networks is found to be %d\n", known);
        return static_cast<unsigned int>(known);
    }
    int count = 0;
    if (StartdMachine* m = StartdMachine::local()) {
        m->lockRead(fn);
        UiLink<KzAdapter>* c = nullptr;
        for (KzAdapter* a = m->adapters().next(c); a != nullptr; a = m->adapters().next(c)) {
            dprintfx(D_NETWORKS, "ZOL: Startd::getNumberOfNetworks: adapter type=%s, name=%s\n",
                     a->type_name(), a->adapterName().data());
            if (a->isKindOf(KZ_AGGREGATE_ADAPTER) == 1) {
                dprintfx(D_NETWORKS,
                         "ZOL: Startd::getNumberOfNetworks: KZ_AggregateAdapterType==true for adapter %s\n",
                         a->adapterName().data());
                ++count;
            }
        }
        m->unlock(fn);
    }
    number_of_networks_.store(count);
    dprintfx(D_NETWORKS, "ZOL: Startd::getNumberOfNetworks: num_network=%d\n", count);
    return static_cast<unsigned int>(count);
}

void StartdStep::buildLocalNetworks() {
    static const char* fn = "void StartdStep::buildLocalNetworks()";
    StepHost& host = *StepHost::host();
    StarterTable& table = host.starterTableRef();
    StartdNetworkManager& manager = host.networkManager();
    std::vector<int> counters(kClasses, 0);
    const Vector<KzNetworkUsage*>& usages = networkUsages();
    dprintfx(D_STEP, "%s: The Network Usages received is %d.\n", fn, usages.size());
    if (usages.size() == 0) {
        dprintfx(D_STEP, "NTBL:%s: No Network Usages are specified .\n", fn);
        table.start_job_request(this);
        return;
    }
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) {
        rejectJob(27, string());
        return;
    }
    // The machine lock comes before the managed-resource lock; the allocations run under both, so that no
    // other step allocates meanwhile and the adapter list stays as it is.
    m->lockRead(fn);
    m->writeLockMachineManagedSemaphore(fn);
    auto give_up = [&](const string& text) {
        manager.clearPreemptedResources();
        m->unLockMachineManagedSemaphore(fn);
        m->unlock(fn);
        rejectJob(27, text);
    };
    for (int u = 0; u < usages.size(); ++u) {
        KzNetworkUsage* usage = usages[u];
        string text;
        dprintfx(D_STEP, "NTBL:%s: The Network Usage is %s \n", fn, usage->to_string(text).data());
        const int cls = usage->tableClass();
        if (cls < 0 || cls >= kClasses) {
            // The class numbers the step's tables of that class: one out of range cannot be counted.
            dprintfx(
                D_ALWAYS,
                "%s: The Network Usage %s of step %s has class %d, outside 0 to %d: the step is rejected.\n",
                fn, text.data(), id().data(), cls, kClasses - 1);
            give_up(string());
            return;
        }
        std::vector<uint64_t> networks;
        if (usage->networkId() != 0) {
            networks.push_back(usage->networkId());
        } else {
            networks = aggregate_networks(*m);
        }
        for (uint64_t network : networks) {
            usage->networkId(network);
            std::vector<Ref<KzSwitchTable>> held;
            std::vector<KzSwitchTable*> work;
            for (unsigned i = 0; i < usage->instances(); ++i) {
                Ref<KzSwitchTable> t(new KzSwitchTable(), fn);
                t->networkId = network;
                t->tableClass = cls;
                t->tableNumber = counters[static_cast<size_t>(cls)]++;
                t->built = 1;
                t->stepId = id();
                t->jobKey = jobKey();
                t->usageText = usage->usageText();
                t->instance = static_cast<int>(i);
                t->usageFlagOff = usage->usageFlag() == 0 ? 1 : 0;
                t->usageFlagOn = usage->usageFlag() == 0 ? 0 : 1;
                t->adapterFamily = usage->adapterFamily();
                work.push_back(t.get());
                if (localNetworkTables.insertNetworkTable(t.get()) == 0) {
                    dprintfx(D_ALWAYS, "%s: Error while inserting KzSwitchTable to local Tables.\n", fn);
                }
                held.push_back(std::move(t));
            }
            string reason;
            if (manager.buildLocalPartialNetworkTables(this, usage, work, &reason) == 0) {
                // The adapter's reason follows the code's text.
                give_up(reason);
                return;
            }
        }
    }
    manager.clearPreemptedResources();
    m->unLockMachineManagedSemaphore(fn);
    m->unlock(fn);
    if (childCount() == 0 && treeLevel() == 0) {
        for (int i = 0; i < localNetworkTables.size(); ++i) {
            KzSwitchTable* t = localNetworkTables.getSwitchTable(i);
            if (t != nullptr && loadSwitchTable(t) == nullptr && t->isLoaded() == 1) {
                // The load was tried and failed: the step was rejected and does not start.
                return;
            }
        }
    }
    if (saveLocalNetworkTables() == 0 && localNetworkTables.size() == 0) {
        // No table at all (every usage without instances): rejected, not started.
        return;
    }
    table.start_job_request(this);
    dprintfx(D_STEP, "NTBL:%s: The local Network Tables are builted and Job is Started.\n", fn);
}
