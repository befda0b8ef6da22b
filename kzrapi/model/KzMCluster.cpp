/*
 * Keeps the process's table of clusters by name and carries each cluster's items over a stream.
 * Lookups and removals work on the table under its own lock, while a cluster's flags, central
 * manager and negotiator port are guarded by a second lock in the object. The tagged wire form
 * goes through encode, fetch and do_insert, the positional one through routeFastPath, and both
 * store what they receive with the same helpers.
 */
#include "kzrapi/model/KzMCluster.h"

#include "kzrapi/model/ItemValue.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/lib/UiList.h"

namespace {

constexpr const char* kLockName = "cluster_cm_lock";

// The multicluster table: one member per name, each holding the table's reference.
struct MClusterTable {
    // Taken with p() where the list may change and with pr() where it is only read; v() ends
    // either hold.
    Semaphore lock{1, 0, 0};
    UiList<KzMCluster> members;
};

// The language initialises a local static once, even when two threads make the first call
// together.
MClusterTable& table() {
    // Never destroyed, as the machine table: threads that still run at exit may look members up, and the
    // members stay reachable.
    static MClusterTable* t = new MClusterTable;
    return *t;
}

// The caller must hold the table's lock. The member found gets no reference here, so the caller
// has to take one before it unlocks.
KzMCluster* find_in(UiList<KzMCluster>& members, const char* name) {
    UiLink<KzMCluster>* cursor = nullptr;
    for (KzMCluster* m = members.next(cursor); m != nullptr; m = members.next(cursor)) {
        if (strcmpx(m->name().data(), name) == 0) {
            return m;
        }
    }
    return nullptr;
}

// The order of the tagged form. routeFastPath lists the same items in the same order by hand, so a
// new item has to be added in both. The negotiator port, the inbound port, the local mark and the
// TLS file settings do not travel.
constexpr KZ_Specification kItemOrder[] = {
    KZ_MCLUSTER_NAME,     KZ_MCLUSTER_CENTRAL_MANAGER, KZ_MCLUSTER_SSL,
    KZ_MCLUSTER_SSL_PORT, KZ_MCLUSTER_INBOUND_SCHEDDS, KZ_MCLUSTER_OUTBOUND_SCHEDDS,
    KZ_MCLUSTER_FLAGS,
};

}  // namespace

// The change bits span 76001 to 76010 with both ends counted, hence the + 1: 76010 - 76001 + 1 =
// 10.
KzMCluster::KzMCluster(const string& name)
    : name_(name),
      cluster_cm_lock_(1, 0, 0),
      changes_(KZ_MCLUSTER_FIRST_SPEC, KZ_MCLUSTER_LAST_SPEC - KZ_MCLUSTER_FIRST_SPEC + 1) {}

KzMCluster::~KzMCluster() = default;

// One common bit is enough: with flags 6 and mask 3, 6 & 3 is 2 and the answer is 1.
int KzMCluster::flagIsSet(int mask) {
    static const char* fn = "Boolean KzMCluster::flagIsSet(int)";
    cluster_cm_lock_.lock_read(fn, kLockName);
    int set = (flags_ & mask) != 0;
    cluster_cm_lock_.release(fn, kLockName);
    return set;
}

// The old bit is read and the new one written under a single exclusive hold, so when two threads
// report the same change only one of them gets 1.
int KzMCluster::set_cluster_up(int up) {
    static const char* fn = "bool_t KzMCluster::set_cluster_up(Boolean)";
    cluster_cm_lock_.lock_write(fn, kLockName);
    int was_up = (flags_ & MC_CLUSTER_UP) != 0;
    int changed = 0;
    if (up && !was_up) {
        flags_ |= MC_CLUSTER_UP;
        changed = 1;
    } else if (!up && was_up) {
        flags_ &= ~MC_CLUSTER_UP;
        changed = 1;
    }
    changes_.mark(KZ_MCLUSTER_FLAGS);
    cluster_cm_lock_.release(fn, kLockName);
    return changed;
}

void KzMCluster::set_flags(int mask, int on) {
    static const char* fn = "void KzMCluster::set_flags(int, int)";
    cluster_cm_lock_.lock_write(fn, kLockName);
    // With flags 5, clearing mask 4 gives 1 and marks the change; setting mask 1 gives 5 again and
    // marks nothing.
    int value = on ? (flags_ | mask) : (flags_ & ~mask);
    if (value != flags_) {
        flags_ = value;
        changes_.mark(KZ_MCLUSTER_FLAGS);
    }
    cluster_cm_lock_.release(fn, kLockName);
}

int KzMCluster::flags() {
    static const char* fn = "int KzMCluster::flags()";
    cluster_cm_lock_.lock_read(fn, kLockName);
    int value = flags_;
    cluster_cm_lock_.release(fn, kLockName);
    return value;
}

// Replaces the whole word, where set_flags touches only the bits of its mask, and leaves the
// change bits alone. Both decoding paths store received flags with it; fn names the caller to the
// lock.
void KzMCluster::store_flags(const char* fn, int value) {
    cluster_cm_lock_.lock_write(fn, kLockName);
    flags_ = value;
    cluster_cm_lock_.release(fn, kLockName);
}

// Returns a copy made under the lock, since set_centralManager may replace the text on another
// thread as soon as the lock is released.
string KzMCluster::centralManager() {
    static const char* fn = "string KzMCluster::centralManager()";
    cluster_cm_lock_.lock_read(fn, kLockName);
    string host = central_manager_;
    cluster_cm_lock_.release(fn, kLockName);
    return host;
}

void KzMCluster::set_centralManager(const string& host) {
    static const char* fn = "void KzMCluster::set_centralManager(const string&)";
    cluster_cm_lock_.lock_write(fn, kLockName);
    central_manager_ = host;
    cluster_cm_lock_.release(fn, kLockName);
}

int KzMCluster::negotiatorPort() {
    static const char* fn = "int KzMCluster::negotiatorPort()";
    cluster_cm_lock_.lock_read(fn, kLockName);
    int port = negotiator_port_;
    cluster_cm_lock_.release(fn, kLockName);
    return port;
}

void KzMCluster::set_negotiatorPort(int port) {
    static const char* fn = "void KzMCluster::set_negotiatorPort(int)";
    cluster_cm_lock_.lock_write(fn, kLockName);
    negotiator_port_ = port;
    cluster_cm_lock_.release(fn, kLockName);
}

void KzMCluster::take_received_name(const string& name) {
    if (name_.empty()) {
        name_ = name;
    }
}

// Looks up without creating: a key that is not a string, an empty name and an unknown name all
// give null.
KzMCluster* KzMCluster::locate(Element& key) {
    if (key.type() != KZ_STRING) {
        return nullptr;
    }
    string name;
    key.to_string(name);
    return find_mcluster(name.data(), 0);
}

// The search and the insertion share one hold of the table lock, so two threads that ask for the
// same new name get the same object. A member made here takes two references, the table's and the
// caller's.
KzMCluster* KzMCluster::find_mcluster(const char* name, int create) {
    static const char* label = "static KzMCluster* KzMCluster::find_mcluster(const char*, int)";
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    MClusterTable& t = table();
    t.lock.p();
    KzMCluster* m = find_in(t.members, name);
    if (m == nullptr && create) {
        m = new KzMCluster(string(name));
        t.members.insert_last(m);
        m->get_ref("KzMCluster table");
    }
    if (m != nullptr) {
        // Taken before the unlock: otherwise clear_table or retain_only could release the table's
        // reference first and leave m dangling.
        m->get_ref(label);
    }
    t.lock.v();
    return m;
}

void KzMCluster::clear_table() {
    MClusterTable& t = table();
    UiList<KzMCluster> dropped;
    t.lock.p();
    // The whole list changes hands in one step, so other threads find the table either full or
    // empty.
    dropped.insert_last(t.members);
    t.lock.v();
    // Released outside the table lock: a release may delete the member.
    for (KzMCluster* m = dropped.delete_first(); m != nullptr; m = dropped.delete_first()) {
        m->rel_ref("KzMCluster table");
    }
}

// An empty names list drops every member. The members to drop are collected first and unlinked in
// a second pass, so the walk's cursor never stands on a removed link; their references are
// released once the table is unlocked.
void KzMCluster::retain_only(const std::vector<string>& names) {
    MClusterTable& t = table();
    t.lock.p();
    UiLink<KzMCluster>* cursor = nullptr;
    std::vector<KzMCluster*> gone;
    for (KzMCluster* m = t.members.next(cursor); m != nullptr; m = t.members.next(cursor)) {
        bool named = false;
        for (const string& n : names) {
            named = named || n == m->name();
        }
        if (!named) {
            gone.push_back(m);
        }
    }
    for (KzMCluster* m : gone) {
        UiLink<KzMCluster>* at = nullptr;
        t.members.delete_elem(m, at);
    }
    t.lock.v();
    for (KzMCluster* m : gone) {
        m->rel_ref("KzMCluster table");
    }
}

int KzMCluster::isScheddHost(const char* host) const {
    if (host == nullptr || *host == '\0') {
        return 0;
    }
    for (const Vector<string>* list : {&inbound_schedds_, &outbound_schedds_}) {
        for (int i = 0; i < list->size(); ++i) {
            if (Machine::nameCompare((*list)[i].data(), host) == 0) {
                return 1;
            }
        }
    }
    return 0;
}

// A snapshot: the references are taken under the shared lock, so the caller can walk the result
// without it, and later changes to the table do not show in it.
std::vector<Ref<KzMCluster>> KzMCluster::members() {
    static const char* label = "static std::vector<Ref<KzMCluster>> KzMCluster::members()";
    std::vector<Ref<KzMCluster>> out;
    MClusterTable& t = table();
    t.lock.pr();
    UiLink<KzMCluster>* cursor = nullptr;
    for (KzMCluster* m = t.members.next(cursor); m != nullptr; m = t.members.next(cursor)) {
        out.emplace_back(m, label);
    }
    t.lock.v();
    return out;
}

int KzMCluster::table_size() {
    MClusterTable& t = table();
    t.lock.pr();
    int n = t.members.count();
    t.lock.v();
    return n;
}

// Stops at the first item that cannot be written and reports the failure.
int KzMCluster::encode(KzStream& stream) {
    for (KZ_Specification specification : kItemOrder) {
        if (!route_variable(stream, specification)) {
            return 0;
        }
    }
    return 1;
}

// The central manager and the flags are read through their locking getters. A number that is not
// an item of a cluster gives null.
Element* KzMCluster::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_MCLUSTER_NAME:
            return Element::allocate_string(name_);
        case KZ_MCLUSTER_CENTRAL_MANAGER:
            return Element::allocate_string(centralManager());
        case KZ_MCLUSTER_SSL:
            return Element::allocate_int(ssl_);
        case KZ_MCLUSTER_SSL_PORT:
            return Element::allocate_int(ssl_port_);
        case KZ_MCLUSTER_INBOUND_SCHEDDS:
            return Element::allocate_array(inbound_schedds_);
        case KZ_MCLUSTER_OUTBOUND_SCHEDDS:
            return Element::allocate_array(outbound_schedds_);
        case KZ_MCLUSTER_FLAGS:
            return Element::allocate_int(flags());
        default:
            return nullptr;
    }
}

// A null value or one that kz_item::take refuses gives 0, while an unknown item gives 1, so that
// it does not count as a failure.
int KzMCluster::do_insert(KZ_Specification specification, Element* value) {
    if (value == nullptr) {
        return 0;
    }
    string text;
    int number = 0;
    switch (specification) {
        case KZ_MCLUSTER_NAME:
            if (!kz_item::take(value, text)) {
                return 0;
            }
            take_received_name(text);
            return 1;
        case KZ_MCLUSTER_CENTRAL_MANAGER:
            if (!kz_item::take(value, text)) {
                return 0;
            }
            set_centralManager(text);
            return 1;
        case KZ_MCLUSTER_SSL:
            return kz_item::take(value, ssl_);
        case KZ_MCLUSTER_SSL_PORT:
            return kz_item::take(value, ssl_port_);
        case KZ_MCLUSTER_INBOUND_SCHEDDS:
            return kz_item::take(value, inbound_schedds_);
        case KZ_MCLUSTER_OUTBOUND_SCHEDDS:
            return kz_item::take(value, outbound_schedds_);
        case KZ_MCLUSTER_FLAGS:
            if (!kz_item::take(value, number)) {
                return 0;
            }
            store_flags("int KzMCluster::do_insert(KZ_Specification, Element*)", number);
            return 1;
        default:
            // An item of a newer sender: read and ignored.
            return 1;
    }
}

// One chain of route calls serves both directions. When encoding, the locals are filled from the
// object first; when decoding, they receive the values, and the name, central manager and flags
// are stored only after every item has arrived.
int KzMCluster::routeFastPath(KzStream& stream) {
    static const char* fn = "virtual int KzMCluster::routeFastPath(KzStream&)";
    string name(name_);
    int flags = stream.encoding() ? this->flags() : 0;
    string cm = stream.encoding() ? centralManager() : string();
    // The items carry no tags, so sender and receiver must agree on this order; && ends the chain
    // at the first failure.
    if (!(stream.route(name) && stream.route(cm) && stream.route(ssl_) && stream.route(ssl_port_) &&
          stream.route(static_cast<GenericVector&>(inbound_schedds_)) &&
          stream.route(static_cast<GenericVector&>(outbound_schedds_)) && stream.route(flags))) {
        return 0;
    }
    if (stream.decoding()) {
        take_received_name(name);
        set_centralManager(cm);
        store_flags(fn, flags);
    }
    return 1;
}
