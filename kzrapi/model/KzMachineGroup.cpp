/*
 * Keeps a process-wide table of named groups and, in each group, a counted list of instances, and
 * moves an instance's fields to and from their tagged form. An instance's setters mark change
 * bits, and encode later reads those bits to choose which fields to route. The table, each group
 * and each instance have separate locks. The instance's setters, encode, fetch and do_insert take
 * no lock themselves, so the caller must already hold the instance's lock in the right mode.
 */
#include "kzrapi/model/KzMachineGroup.h"

#include <map>
#include <string>

#include "kzrapi/model/ItemValue.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr const char* kTableLabel = "machine group table";

// The process's groups by name; each holds the table's reference. Never destroyed (threads may look
// groups up while the process exits).
struct GroupTable {
    // Guards the map during lookup, insertion and the walk in all(); a group's own list is under
    // that group's m_ instead.
    std::mutex m;
    std::map<std::string, KzMachineGroup*> groups;
};

GroupTable& table() {
    static GroupTable* t = new GroupTable;
    return *t;
}

}  // namespace

KzMachineGroupInstance::KzMachineGroupInstance()
    : machines_(0, 5), changes_(KZ_MGI_FIRST_SPEC, KZ_MGI_SPEC_COUNT), lock_(1, 0, 0) {}

// Marks the bit only on a real change, so setting the same name again causes no extra field in the
// next encoding.
void KzMachineGroupInstance::name(const string& n) {
    if (name_ != n) {
        name_ = n;
        changes_.mark(KZ_MGI_NAME);
    }
}

void KzMachineGroupInstance::level(const string& release) {
    if (level_ != release) {
        level_ = release;
        changes_.mark(KZ_MGI_LEVEL);
    }
}

void KzMachineGroupInstance::add_machine(KzMachine* machine) {
    if (machine == nullptr || machines_.find(machine->name())) {
        return;
    }
    machines_.insert(machine->name());
    changes_.mark(KZ_MGI_MACHINES);
}

// Rebuilds the list without the name, keeping the order: a, b, c less b gives a, c. When nothing
// matches, the list and its change bit stay as they were.
int KzMachineGroupInstance::delete_machine(const string& machine_name) {
    Vector<string> kept(0, 5);
    int found = 0;
    for (int i = 0; i < machines_.size(); ++i) {
        if (machines_[i] == machine_name) {
            found = 1;
        } else {
            kept.insert(machines_[i]);
        }
    }
    if (found) {
        machines_ = kept;
        changes_.mark(KZ_MGI_MACHINES);
    }
    return found;
}

int KzMachineGroupInstance::size() {
    static const char* fn = "int KzMachineGroupInstance::size()";
    readLock(fn);
    int n = machines_.size();
    unlock(fn);
    return n;
}

// Compares the level alone; the instances' names and machine lists play no part, so two instances
// with no machine in common can still be similar.
bool KzMachineGroupInstance::similar_machine_group_instance(const KzMachineGroupInstance& other) const {
    return level_ == other.level_;
}

void KzMachineGroupInstance::markAll() {
    for (int i = 0; i < KZ_MGI_SPEC_COUNT; ++i) {
        changes_.mark(KZ_MGI_FIRST_SPEC + i);
    }
}

// Stops at the first field that fails to route and returns 0, so the stream may already hold
// earlier fields. With only the level marked, 177002 alone is routed. The marks are not cleared
// here.
int KzMachineGroupInstance::encode(KzStream& stream) {
    for (KZ_Specification s : {KZ_MGI_NAME, KZ_MGI_LEVEL, KZ_MGI_MACHINES}) {
        if (changes_.is_marked(s) && !route_variable(stream, s)) {
            return 0;
        }
    }
    return 1;
}

Element* KzMachineGroupInstance::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_MGI_NAME:
            return Element::allocate_string(name_);
        case KZ_MGI_LEVEL:
            return Element::allocate_string(level_);
        case KZ_MGI_MACHINES:
            return Element::allocate_array(machines_);
        default:
            return nullptr;
    }
}

// Stores a received value without marking a change bit, unlike the setters. An unknown
// specification returns 1 and leaves value untouched.
int KzMachineGroupInstance::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_MGI_NAME:
            return kz_item::take(value, name_);
        case KZ_MGI_LEVEL:
            return kz_item::take(value, level_);
        case KZ_MGI_MACHINES:
            // The old names go before the new value is read, so they are not restored if take
            // fails.
            machines_.clear();
            return kz_item::take(value, machines_);
        default:
            return 1;
    }
}

KzMachineGroup::KzMachineGroup(const string& name) : name_(name), instances_(0, 5) {}

KzMachineGroup::~KzMachineGroup() {
    for (int i = 0; i < instances_.size(); ++i) {
        instances_[i]->rel_ref("void KzMachineGroup::add_machine_group_instance(KzMachineGroupInstance*)");
    }
}

KzMachineGroup* KzMachineGroup::find(const string& name) {
    if (name.empty()) {
        return nullptr;
    }
    GroupTable& t = table();
    std::lock_guard<std::mutex> lk(t.m);
    // A reference to the map's slot: operator[] creates a null entry for a new name, and the
    // assignment below fills it in place. Holding the table's mutex throughout keeps two threads
    // from making the same group twice.
    KzMachineGroup*& g = t.groups[std::string(name.data())];
    if (g == nullptr) {
        g = new KzMachineGroup(name);
        g->get_ref(kTableLabel);
    }
    // Taken on both paths, so a new group gets one reference for the table and another for the
    // caller.
    g->get_ref("static KzMachineGroup* KzMachineGroup::find(const string&)");
    return g;
}

void KzMachineGroup::generate_machine_group_instance_name(KzMachineGroupInstance* instance) {
    if (instance == nullptr) {
        return;
    }
    int n;
    {
        std::lock_guard<std::mutex> lk(m_);
        // The first instance of group "default" becomes "default.0", the next "default.1". The
        // counter only grows, so deleting an instance doesn't free its number.
        n = named_++;
    }
    instance->name(name_ + "." + ::to_string(static_cast<long long>(n)));
}

void KzMachineGroup::add_machine_group_instance(KzMachineGroupInstance* instance) {
    if (instance == nullptr) {
        return;
    }
    static const char* label = "void KzMachineGroup::add_machine_group_instance(KzMachineGroupInstance*)";
    // Taken before the sweep below: if this instance is already listed, its count is then above 1
    // and the sweep cannot release it.
    instance->get_ref(label);
    std::lock_guard<std::mutex> lk(m_);
    // Instances that only the group still holds are reached by nobody (the group hands none out): every
    // reconfiguration makes a new one, so the old ones go here.
    Vector<KzMachineGroupInstance*> kept(0, 5);
    for (int i = 0; i < instances_.size(); ++i) {
        // A count of 1 means only the group's reference is left. With A at 1 and B at 2, adding C
        // releases A and leaves B, C.
        if (instances_[i]->display_ref() == 1) {
            instances_[i]->rel_ref(label);
        } else {
            kept.insert(instances_[i]);
        }
    }
    kept.insert(instance);
    instances_ = kept;
}

int KzMachineGroup::instanceCount() {
    std::lock_guard<std::mutex> lk(m_);
    return instances_.size();
}

KzMachineGroupInstance* KzMachineGroup::find_similar_machine_group_instance(KzMachineGroupInstance* like) {
    static const char* fn = "KzMachineGroupInstance* KzMachineGroup::find_similar_machine_group_instance()";
    if (like == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(m_);
    for (int i = 0; i < instances_.size(); ++i) {
        KzMachineGroupInstance* candidate = instances_[i];
        if (candidate == like) {
            continue;
        }
        // Lock order is the group's m_ first, then the instance's lock. A thread that holds an
        // instance's write lock must not wait for m_, or the two can block each other.
        candidate->readLock(fn);
        bool similar = candidate->similar_machine_group_instance(*like);
        candidate->unlock(fn);
        if (similar) {
            // Taken while m_ is still held, so no concurrent add or delete can drop the group's
            // reference before the caller has its own.
            candidate->get_ref(fn);
            return candidate;
        }
    }
    return nullptr;
}

void KzMachineGroup::delete_machine_group_instance(KzMachineGroupInstance* instance) {
    // Same text as the label in add_machine_group_instance, so the release names the reference
    // taken there.
    static const char* label = "void KzMachineGroup::add_machine_group_instance(KzMachineGroupInstance*)";
    std::lock_guard<std::mutex> lk(m_);
    Vector<KzMachineGroupInstance*> kept(0, 5);
    for (int i = 0; i < instances_.size(); ++i) {
        // Matches by pointer, not by name; an instance that isn't listed, or null, leaves the list
        // unchanged.
        if (instances_[i] == instance) {
            instances_[i]->rel_ref(label);
        } else {
            kept.insert(instances_[i]);
        }
    }
    instances_ = kept;
}

std::vector<Ref<KzMachineGroupInstance>> KzMachineGroup::instances() {
    std::vector<Ref<KzMachineGroupInstance>> out;
    std::lock_guard<std::mutex> lk(m_);
    for (int i = 0; i < instances_.size(); ++i) {
        // Each Ref is made under m_, so the returned copy stays usable after the lock is gone,
        // even if the group then drops the instance.
        out.emplace_back(instances_[i],
                         "std::vector<Ref<KzMachineGroupInstance>> KzMachineGroup::instances()");
    }
    return out;
}

std::vector<Ref<KzMachineGroup>> KzMachineGroup::all() {
    std::vector<Ref<KzMachineGroup>> out;
    GroupTable& t = table();
    std::lock_guard<std::mutex> lk(t.m);
    // The map's key order gives the result its name order.
    for (const auto& [name, group] : t.groups) {
        out.emplace_back(group, "static std::vector<Ref<KzMachineGroup>> KzMachineGroup::all()");
    }
    return out;
}
