/*
 * Keeps the clusters of a step that runs across clusters, each paired with an attribute holding
 * its job map, machines, state copy and dispatch time, and decides which part of that list travels
 * on which stream. The list is made on first need, when a cluster is added or when decode meets
 * the list's tag. The walks, lookups and removals here share one cursor type: a walk sets the
 * cursor, and the attribute or the removal is then taken at that position. What encode writes
 * after the framework step's own items depends on the stream's command word and on a per-thread
 * switch. The rest arms and cancels timers, orders machine lists and formats text.
 */
#include "schedd/KwStep.h"

#include <cstdio>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Timer.h"

// Timers are cancelled before they are deleted, so that no armed action is left pointing at a step
// that is gone. The waiting context goes to kz_discard_received instead of a plain delete.
KwStep::~KwStep() {
    delete step_clusters_;
    if (ckpt_timer_ != nullptr) {
        ckpt_timer_->cancel();
        delete ckpt_timer_;
    }
    if (sa_wait_timer_ != nullptr) {
        sa_wait_timer_->cancel();
        delete sa_wait_timer_;
    }
    if (sa_wait_context_ != nullptr) {
        kz_discard_received(sa_wait_context_);
    }
}

// One timer object serves the step for life. Cancelling before enabling is what makes a later
// order's bound replace the earlier one. Seconds become milliseconds, 30 giving 30000; the product
// is an int, so seconds must stay at or below 2147483.
void KwStep::armCkptTimeout(int seconds, std::function<void()> action) {
    if (ckpt_timer_ == nullptr) {
        ckpt_timer_ = new Timer("CkptOrderTimeout");
    }
    ckpt_timer_->cancel();
    ckpt_timer_->enable(seconds * 1000, std::move(action));
}

Step* KwStep::createKwStep() {
    return new KwStep();
}

bool KwStep::isScaleAcross() const {
    return stepVars() != nullptr && stepVars()->flagIsSet(StepVars::SCALE_ACROSS);
}

// Non-zero means success. The list is created before decoding, so received entries go into the
// step's own member with its lookup flags already set. Entries without a job map are pruned only
// for the two command words tested below; on other streams they stay.
int KwStep::decode(KZ_Specification specification, KzStream& stream) {
    if (specification != KZ_STEP_CLUSTERS) {
        return Step::decode(specification, stream);
    }
    Element* target = &getStepClusters();
    int rc = Element::route_decode(stream, target);
    if (rc && (stream.command() == CLUSTER_ROUTE || stream.command() == UNLOCKED_ROUTE)) {
        prepareStepClusters();
    }
    return rc;
}

namespace {

// Thread-local, so a thread that encodes with the clusters left out does not change what other
// threads write at the same moment. WithoutStepClusters sets it and encode reads it.
thread_local bool without_step_clusters = false;

void trace_tag(KZ_Specification spec) {
    dprintfx(D_ROUTE, "SDO encode var: %s(%d)\n", specification_name(spec), spec);
}

// Writes a tag and then an element; the element is given back afterwards.
int write_tagged(KzStream& stream, KZ_Specification spec, Element* e) {
    int tag = spec;
    int rc = stream.route(tag);
    trace_tag(spec);
    if (rc) {
        rc = stream.route(e);
    }
    return rc;
}

}  // namespace

// Answers 0 on failure and non-zero on success, and having nothing to add counts as success. The
// framework step is written first, so the tagged items here follow its own.
int KwStep::encode(KzStream& stream) {
    if (!Step::encode(stream)) {
        return 0;
    }
    unsigned int word = stream.command();
    // The job queue keeps a scale-across step's clusters with the step, so a restart has them back.
    if (word == CLUSTER_ROUTE || (word == UNLOCKED_ROUTE && !without_step_clusters)) {
        // The whole list goes out here, entries without a job map included; decode drops those on
        // the reading side.
        if (!isScaleAcross() || step_clusters_ == nullptr) {
            return 1;
        }
        return write_tagged(stream, KZ_STEP_CLUSTERS, step_clusters_);
    }
    if (word != SEND_ALL_JOBS_ROUTE && word != QUERY_ROUTE) {
        return 1;
    }
    // The clusters that hold a job map for the step, without ownership (references taken and released).
    ContextList<KzMCluster> clusters;
    clusters.ownsElements = 0;
    ContextList<KwClusterAttribute> attributes;
    attributes.ownsElements = 0;
    ContextList<KzMCluster>::cursor_t cc = nullptr;
    ContextList<KwClusterAttribute>::cursor_t ac = nullptr;
    cluster_cursor_t cursor = nullptr;
    for (KzMCluster* c = firstStepCluster(cursor); c != nullptr; c = nextStepCluster(cursor)) {
        // Both lists grow in the same pass and under the same test, so the nth attribute belongs
        // to the nth cluster. Keep the two inserts together, as nothing else in the written data
        // ties them.
        KwClusterAttribute* a = clusterAttribute(cursor);
        if (a != nullptr && a->jobMap() != nullptr) {
            clusters.insert_last(c, cc);
            attributes.insert_last(a, ac);
        }
    }
    int rc = 1;
    if (clusters.count() == 0) {
        return 1;
    }
    if (word == QUERY_ROUTE) {
        rc = write_tagged(stream, KZ_STEP_CLUSTER_JOB_MAPS, &clusters);
        if (rc) {
            rc = write_tagged(stream, KZ_STEP_CLUSTER_ATTRIBUTES, &attributes);
        }
    } else {
        rc = write_tagged(stream, KZ_STEP_CLUSTER_JOB_MAPS, &clusters);
        // The machines assigned to the step and the initiators its nodes ask for on them.
        int machines = machineStatusList().count();
        // Sums over the nodes: two nodes answering 4 and 2 on 3 assigned machines write 3 as the
        // machine count and 6 as the initiator count. Without machines the sum is forced to 0 and
        // neither tag is written.
        int initiators = 0;
        ContextList<Node>::cursor_t nc = nullptr;
        for (Node* n = nodes().next(nc); n != nullptr; n = nodes().next(nc)) {
            initiators += n->initiatorCount(0);
        }
        initiators = machines > 0 ? initiators : 0;
        if (rc && machines > 0) {
            IntegerElement count(machines);
            rc = write_tagged(stream, KZ_STEP_MAPPED_MACHINES, &count);
        }
        if (rc && initiators > 0) {
            IntegerElement count(initiators);
            rc = write_tagged(stream, KZ_STEP_MAPPED_INITIATORS, &count);
        }
    }
    // Reached after a failed write too, because failures only set rc and skip the later writes. An
    // early return added above would bypass this release.
    clusters.clearList();
    attributes.clearList();
    return rc;
}

// Resetting the cursor here lets callers reuse one left over from an earlier walk.
KzMCluster* KwStep::firstStepCluster(cluster_cursor_t& cursor) const {
    cursor = nullptr;
    return nextStepCluster(cursor);
}

KzMCluster* KwStep::nextStepCluster(cluster_cursor_t& cursor) const {
    if (step_clusters_ == nullptr) {
        return nullptr;
    }
    StepClusterList::AttributedAssociation* a = step_clusters_->next(cursor);
    return a == nullptr ? nullptr : a->object;
}

// Valid right after firstStepCluster, nextStepCluster or a successful stepCluster on the same
// cursor. A null answer is possible, so callers test it before use.
KwClusterAttribute* KwStep::clusterAttribute(cluster_cursor_t& cursor) const {
    if (step_clusters_ == nullptr || cursor == nullptr) {
        return nullptr;
    }
    return cursor->elem == nullptr ? nullptr : cursor->elem->attribute;
}

KzMCluster* KwStep::stepCluster(const string& name, cluster_cursor_t& cursor) const {
    for (KzMCluster* c = firstStepCluster(cursor); c != nullptr; c = nextStepCluster(cursor)) {
        if (c->name() == name) {
            return c;
        }
    }
    return nullptr;
}

KwStep::StepClusterList& KwStep::getStepClusters() {
    if (step_clusters_ == nullptr) {
        // The flags are set at creation, hence before any decode can fill the list.
        step_clusters_ = new StepClusterList();
        // Received clusters are this process's clusters of those names.
        step_clusters_->locateExisting = 1;
        // A stored step keeps its other clusters; one the configuration no longer names is dropped, not the
        // job.
        step_clusters_->skipUnlocated = 1;
    }
    return *step_clusters_;
}

// Adding a cluster twice is harmless: the second call finds the entry and answers the existing
// attribute with whatever it already holds.
KwClusterAttribute* KwStep::addStepCluster(KzMCluster* cluster) {
    if (cluster == nullptr) {
        return nullptr;
    }
    StepClusterList& list = getStepClusters();
    cluster_cursor_t cursor = nullptr;
    if (list.find(*cluster, cursor)) {
        return cursor->elem->attribute;
    }
    auto* a = new StepClusterList::AttributedAssociation(*cluster);
    list.insert_last(a, cursor);
    return a->attribute;
}

// Does nothing when this process has no cluster of its own, and skips a name that resolves to the
// local cluster. Both lookups leave a reference that is released here under the same label; the
// remote one is released only after the cluster has been put in the list.
void KwStep::addStepCluster(const string& name) {
    static const char* label = "void KwStep::addStepCluster(string&)";
    KzCluster* own = KzConfig::processCluster();
    KzMCluster* local = own != nullptr ? own->getMCluster() : nullptr;
    if (local == nullptr) {
        return;
    }
    KzMCluster* remote = KzMCluster::find_mcluster(name.data(), 0);
    if (remote != nullptr) {
        if (remote != local && !remote->isLocal()) {
            addStepCluster(remote);
        }
        remote->rel_ref(label);
    }
    local->rel_ref(label);
}

void KwStep::addStepClusters(const std::vector<KzMCluster*>& clusters) {
    for (KzMCluster* c : clusters) {
        addStepCluster(c);
    }
}

void KwStep::addStepClusters(const std::vector<string>& names) {
    for (const string& n : names) {
        addStepCluster(n);
    }
}

void KwStep::removeStepCluster(KzMCluster* cluster) {
    if (step_clusters_ == nullptr || cluster == nullptr) {
        return;
    }
    cluster_cursor_t cursor = nullptr;
    if (step_clusters_->find(*cluster, cursor)) {
        // The association is saved first because delete_next moves the cursor back, after which
        // cursor->elem is no longer this entry.
        StepClusterList::AttributedAssociation* a = cursor->elem;
        step_clusters_->delete_next(cursor);
        delete a;
    }
}

void KwStep::removeStepCluster(const string& name) {
    cluster_cursor_t cursor = nullptr;
    // A match implies that the list exists, so it needs no null test of its own.
    if (stepCluster(name, cursor) != nullptr) {
        StepClusterList::AttributedAssociation* a = cursor->elem;
        step_clusters_->delete_next(cursor);
        delete a;
    }
}

void KwStep::removeStepClusters(const std::vector<KzMCluster*>& clusters) {
    for (KzMCluster* c : clusters) {
        removeStepCluster(c);
    }
}

void KwStep::removeStepClusters(const std::vector<string>& names) {
    for (const string& n : names) {
        removeStepCluster(n);
    }
}

void KwStep::markClusterStates(state_code state) {
    cluster_cursor_t cursor = nullptr;
    for (KzMCluster* c = firstStepCluster(cursor); c != nullptr; c = nextStepCluster(cursor)) {
        if (KwClusterAttribute* a = clusterAttribute(cursor)) {
            a->stepState(state);
        }
    }
}

void KwStep::cancelSATimer() {
    if (sa_wait_timer_ != nullptr) {
        sa_wait_timer_->cancel();
    }
}

void KwStep::removeAllStepClusters() {
    if (step_clusters_ == nullptr) {
        return;
    }
    // Each entry is unlinked before it is deleted, and the list object stays with its flags for
    // later additions.
    while (StepClusterList::AttributedAssociation* a = step_clusters_->delete_first()) {
        delete a;
    }
}

void KwStep::prepareStepClusters() {
    if (step_clusters_ == nullptr) {
        return;
    }
    cluster_cursor_t cursor = nullptr;
    while (StepClusterList::AttributedAssociation* a = step_clusters_->next(cursor)) {
        // Since the cursor steps back on removal, the loop skips nothing: with A, B, C where B has
        // no job map, removing B leaves the cursor on A and the next step gives C.
        if (a->attribute == nullptr || a->attribute->jobMap() == nullptr) {
            // Unlinks the association at the cursor and steps the cursor back.
            step_clusters_->delete_next(cursor);
            delete a;
        }
    }
}

// A step without step clusters answers true. An entry without an attribute counts as a mismatch,
// and times must be exactly equal.
bool KwStep::matchingDispatchTimes() const {
    cluster_cursor_t cursor = nullptr;
    for (KzMCluster* c = firstStepCluster(cursor); c != nullptr; c = nextStepCluster(cursor)) {
        KwClusterAttribute* a = clusterAttribute(cursor);
        if (a == nullptr || a->dispatchTime() != dispatchTime()) {
            return false;
        }
    }
    return true;
}

// Uses the first instance of the master task, and changes nothing when there is no such task, no
// instance, or no machine name yet.
void KwStep::moveMasterMachineToFront() {
    Task* master = masterTask();
    if (master == nullptr) {
        return;
    }
    ContextList<TaskInstance>::cursor_t at = nullptr;
    TaskInstance* instance = master->instances().next(at);
    if (instance == nullptr || instance->machineName().empty()) {
        return;
    }
    const string& name = instance->machineName();
    // Each set is searched by name for its own machine object, so a set that does not hold the
    // master's machine keeps its order.
    auto named = [&](MachineStatusList& set) -> KzMachine* {
        MachineStatusList::cursor_t c = nullptr;
        for (auto* a = set.next(c); a != nullptr; a = set.next(c)) {
            if (a->object != nullptr && Machine::nameCompare(a->object->name().data(), name.data()) == 0) {
                return a->object;
            }
        }
        return nullptr;
    };
    if (KzMachine* m = named(machineStatusList())) {
        kz_move_machine_to_front(machineStatusList(), m);
    }
    cluster_cursor_t cursor = nullptr;
    for (KzMCluster* c = firstStepCluster(cursor); c != nullptr; c = nextStepCluster(cursor)) {
        if (KwClusterAttribute* a = clusterAttribute(cursor)) {
            if (KzMachine* m = named(a->machines())) {
                a->moveMachineToFront(m);
            }
        }
    }
}

// Saving the former value makes guards nest: when an inner one ends it restores true, and only the
// outermost brings back false. Construct and destroy a guard on the same thread.
KwStep::WithoutStepClusters::WithoutStepClusters() : saved_(without_step_clusters) {
    without_step_clusters = true;
}

KwStep::WithoutStepClusters::~WithoutStepClusters() {
    without_step_clusters = saved_;
}

// The clusters themselves stay in the list; only their dispatch results are reset, so the step can
// be dispatched again over the same entries.
void KwStep::removeDispatchData() {
    cluster_cursor_t cursor = nullptr;
    for (KzMCluster* c = firstStepCluster(cursor); c != nullptr; c = nextStepCluster(cursor)) {
        if (KwClusterAttribute* a = clusterAttribute(cursor)) {
            a->clearMachines();
            a->stepState(0);
            a->dispatchTime(0);
        }
    }
    Step::removeDispatchData();
}

KzStanza* KwStep::jobClass() const {
    if (stepVars() == nullptr || stepVars()->className().empty()) {
        return nullptr;
    }
    return KzConfig::get_stanza(stepVars()->className(), KZ_CLASS_STANZA);
}

void KwStep::printMe(std::ostream& out) {
    out << "Step " << id().data() << "\n";
    out << "  state " << stateName() << " (previous " << stateName(previousState()) << ")\n";
    // The hex setting sticks to the stream, so it is switched back to decimal before the counts
    // that follow.
    out << "  flags 0x" << std::hex << flags() << std::dec << ", job type " << jobType()
        << ", dispatch count " << dispatchCount() << ", machines " << machineStatusList().count() << "\n";
    if (stepVars() != nullptr) {
        out << "  class " << stepVars()->className().data() << ", hold kind " << stepVars()->holdKind()
            << "\n";
    }
    Step::MachineStatusList::cursor_t cursor = nullptr;
    for (auto* a = machineStatusList().next(cursor); a != nullptr; a = machineStatusList().next(cursor)) {
        out << "  machine " << a->object->name().data() << " status "
            << (a->attribute != nullptr ? a->attribute->stateName() : "none") << "\n";
    }
}

string format_time_limit(long long seconds) {
    if (seconds < 0) {
        return string("unlimited");
    }
    // For 93784 seconds, days is 1 and rest is 7384, which gives 2 hours, 3 minutes and 4 seconds:
    // "1+02:03:04". The day part appears from 86400 on; 86399 is still "23:59:59", and 0 is
    // "00:00:00", not unlimited.
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    char buf[64];
    if (days > 0) {
        std::snprintf(buf, sizeof buf, "%lld+%02lld:%02lld:%02lld", days, rest / 3600, rest % 3600 / 60,
                      rest % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", rest / 3600, rest % 3600 / 60, rest % 60);
    }
    return string(buf);
}
