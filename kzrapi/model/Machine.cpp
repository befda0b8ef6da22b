/*
 * Keeps the process's table of machines and the counters and versions each machine carries. A
 * lookup first turns a registered numeric address into its host name under aux_lock, then searches
 * the name tree under MachineSync, making and inserting the machine if asked. The two locks are
 * taken one after the other and not nested. Versions and transaction counts have locks of their
 * own in the machine, so updating them does not hold up the table.
 */
#include "kzrapi/model/Machine.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/PeerVersion.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/lib/UiList.h"

namespace {

// The framework's machines are KzMachines unless a daemon installs its own allocator.
Machine* allocate_machine(const string& name) {
    return new KzMachine(name);
}

// The tree orders whole names with strcmpx, not with nameCompare. The key is a bare C string, so
// callers of locate_value must pass the name's characters and not a string object.
int compare_machine_name(const void* element, const void* key) {
    return strcmpx(static_cast<const Machine*>(element)->name().data(), static_cast<const char*>(key));
}

// Reference traces of machines need both the reference and the machine categories.
bool machine_refs_traced() {
    return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(0x10000);
}

}  // namespace

Machine* (*Machine::_allocFcn)(const string& name) = allocate_machine;
Semaphore& Machine::MachineSync = *new Semaphore(LockClass::named("MachineSync"));
BTree& Machine::machineNameTree = *new BTree(64, 32, 32, compare_machine_name);
// Must stay below machineNameTree: that reference has to be bound before its address is taken, and
// definitions in one file are initialised in order.
BT_Path& Machine::machineNamePath = *new BT_Path(&Machine::machineNameTree);

Machine::Machine(const string& name) : name_(name), protocol_lock_(1, 0, 0) {}

Machine::~Machine() = default;

int Machine::get_ref(const char* label) {
    int count = Context::get_ref(label);
    if (machine_refs_traced()) {
        dprintfx(1, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", name_.data(), count,
                 label == nullptr ? "NULL" : label);
    }
    return count;
}

int Machine::rel_ref(const char* label) {
    // The name is copied first: the release may delete the machine.
    string name(name_);
    int count = Context::rel_ref(label);
    if (machine_refs_traced()) {
        dprintfx(1, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", name.data(), count,
                 label == nullptr ? "NULL" : label);
    }
    return count;
}

int Machine::getLastKnownVersion() {
    static const char* fn = "int Machine::getLastKnownVersion()";
    protocol_lock_.lock_read(fn, "protocol lock");
    int version = last_known_version_;
    protocol_lock_.release(fn, "protocol lock");
    return version;
}

int Machine::getVersion() {
    static const char* fn = "int Machine::getVersion()";
    protocol_lock_.lock_read(fn, "protocol lock");
    int version = current_version_;
    protocol_lock_.release(fn, "protocol lock");
    return version;
}

// Both fields change under one write lock. After setVersion(5) and then setVersion(-1), getVersion
// answers -1 while getLastKnownVersion still answers 5.
void Machine::setVersion(int version) {
    static const char* fn = "void Machine::setVersion(int)";
    protocol_lock_.lock_write(fn, "protocol lock");
    current_version_ = version;
    if (version != -1) {
        last_known_version_ = version;
    }
    protocol_lock_.release(fn, "protocol lock");
}

void Machine::countTransaction(int kind) {
    // The kind is used as an array index, so values outside 0..7 must be turned away before the
    // lock and the access.
    if (kind < 0 || kind >= kTransactionKinds) {
        return;
    }
    std::lock_guard<std::mutex> hold(transaction_count_lock_);
    ++transaction_counts_[kind];
}

int Machine::transactionCount(int kind) const {
    if (kind < 0 || kind >= kTransactionKinds) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(transaction_count_lock_);
    return transaction_counts_[kind];
}

int Machine::matches(Element* key) const {
    // Called once per element of a receiving list for every received machine: compare in place.
    if (key == nullptr || key->type() != KZ_STRING) {
        return 0;
    }
    // The cast relies on the type check above. The host rule of nameCompare applies, so a short
    // key matches a machine with a full name.
    return nameCompare(static_cast<const StringElement*>(key)->value.data(), name_.data()) == 0;
}

// "Node7.example.org" gives "node7", and a name without '.' is taken whole. "n.a" and "n.b" both
// give "n" although nameCompare tells them apart, so equal texts only make a candidate that
// matches must confirm. On false, text is left as it was.
bool Machine::indexText(const Element* key, string& text) {
    if (key == nullptr || key->type() != KZ_STRING) {
        return false;
    }
    const string& name = static_cast<const StringElement*>(key)->value;
    int end = name.find('.');
    if (end < 0) {
        end = name.length();
    }
    std::string lower(name.data(), static_cast<size_t>(end));
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    text = string(lower.data(), end);
    return true;
}

// "node1" and "NODE1.x" agree up to i = 5, where one ends and the other has '.', so the answer is
// 0. "a.b" and "a.b.c" stop at i = 3, but the shorter already holds a '.', so the answer is -1.
// The relation is not transitive ("n" equals both "n.a" and "n.b", which differ), so it cannot
// serve as the order of a sorted container.
int Machine::nameCompare(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return strcmpx(a, b);
    }
    // One pass: the first place where the names differ, ignoring case.
    size_t i = 0;
    // Testing only a for its end is enough: if b ends first, the characters differ and the loop
    // stops there.
    while (a[i] != '\0' &&
           std::tolower(static_cast<unsigned char>(a[i])) == std::tolower(static_cast<unsigned char>(b[i]))) {
        ++i;
    }
    if (a[i] == '\0' && b[i] == '\0') {
        return 0;
    }
    // A short name names the same host as a full name that continues with '.' where the short one ends.
    if ((a[i] == '\0' && b[i] == '.') || (b[i] == '\0' && a[i] == '.')) {
        const char* shorter = a[i] == '\0' ? a : b;
        // The shorter name ends at i, so these i characters are the whole of it; a '.' among them
        // means it is not a short name.
        if (std::memchr(shorter, '.', i) == nullptr) {
            return 0;
        }
    }
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    return ca < cb ? -1 : 1;
}

namespace {

std::mutex aux_lock;
// Keyed by s_addr as inet_pton writes it, in network byte order. The values are host names, not
// machines, so an entry holds no reference and outlasts clear_table.
std::map<unsigned int, std::string> aux_hosts;

}  // namespace

Machine* Machine::add_aux_in_addr(const string& host, const struct in_addr& address) {
    if (host.empty()) {
        return nullptr;
    }
    // Has to come before aux_lock is taken: find_machine may call aux_host, which locks the same
    // non-recursive mutex.
    Machine* m = find_machine(host.data(), 1);
    if (m == nullptr) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(aux_lock);
        // Registering an address again replaces its earlier host.
        aux_hosts[address.s_addr] = host.data();
    }
    // Gives back the reference find_machine took. From here the pointer is good only while another
    // reference, such as the table's, keeps the machine.
    m->rel_ref("Machine* Machine::add_aux_in_addr(const string&, const in_addr&)");
    return m;
}

int Machine::remove_aux_in_addr(const struct in_addr& address) {
    std::lock_guard<std::mutex> hold(aux_lock);
    return aux_hosts.erase(address.s_addr) > 0 ? 1 : 0;
}

string Machine::aux_host(const char* dotted) {
    struct in_addr a {};
    // Text that merely starts with a digit, such as "10node", fails to parse here and yields the
    // empty string, so the caller keeps the name it was given.
    if (dotted == nullptr || inet_pton(AF_INET, dotted, &a) != 1) {
        return string();
    }
    std::lock_guard<std::mutex> hold(aux_lock);
    auto it = aux_hosts.find(a.s_addr);
    return it != aux_hosts.end() ? string(it->second.c_str()) : string();
}

Machine* Machine::find_machine(const char* name, int create) {
    static const char* label = "Machine* Machine::find_machine(const char*, int)";
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    // An additional address registered for a host names that host.
    string registered;
    if (*name >= '0' && *name <= '9') {
        registered = aux_host(name);
        if (registered.length() > 0) {
            name = registered.data();
        }
    }
    BT_Path::PathVector path;
    // The search and the insertion share one hold of the lock, since path describes the tree as
    // the search found it and two threads must not both add the same name.
    MachineSync.p();
    Machine* m = static_cast<Machine*>(machineNamePath.locate_value(path, name));
    if (m == nullptr && create) {
        m = _allocFcn(string(name));
        if (m != nullptr) {
            // The tree compares elements by name, so the machine must bear the searched name
            // before it is inserted, whatever the installed allocator did with its argument.
            m->set_name(string(name));
            machineNamePath.insert_element(path, m);
            m->get_ref("Machine table");
        }
    }
    if (m != nullptr) {
        // Taken before the lock is let go; otherwise clear_table in another thread could drop the
        // table's reference first and leave the caller with a deleted machine. A new machine thus
        // gets two references here, the table's and the caller's.
        m->get_ref(label);
    }
    MachineSync.v();
    return m;
}

Machine* Machine::get_machine(const char* name) {
    return find_machine(name, 0);
}

void Machine::clear_table() {
    UiList<Machine> dropped;
    MachineSync.p();
    for (;;) {
        // A fresh path for each round, because the deletion below changes the tree the previous
        // one described.
        BT_Path::PathVector path;
        Machine* m = static_cast<Machine*>(machineNamePath.locate_first(path));
        if (m == nullptr) {
            break;
        }
        machineNamePath.delete_element(path);
        dropped.insert_last(m);
    }
    MachineSync.v();
    // Released outside the table lock: a release may delete the machine.
    for (Machine* m = dropped.delete_first(); m != nullptr; m = dropped.delete_first()) {
        m->rel_ref("Machine table");
    }
}

int Machine::table_size() {
    MachineSync.pr();
    int n = machineNameTree.count();
    MachineSync.v();
    return n;
}

// Uses the last known version, so an answer remains after setVersion(-1). Without a current
// thread, a peer or a version above 0, the process's own protocol version stands in.
int current_peer_version() {
    Thread* self = Thread::current();
    Machine* peer = self == nullptr ? nullptr : self->peer_machine();
    if (peer == nullptr) {
        return KZ_PROTOCOL_VERSION;
    }
    int version = peer->getLastKnownVersion();
    return version > 0 ? version : KZ_PROTOCOL_VERSION;
}
