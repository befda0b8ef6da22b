#include "kzrapi/model/Machine.h"

#include <strings.h>

#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/PeerVersion.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Thread.h"
#include "lib/UiList.h"

namespace {

Machine* allocate_plain(const string& name) {
    return new Machine(name);
}

int compare_machine_name(const void* element, const void* key) {
    return strcmpx(static_cast<const Machine*>(element)->name().data(), static_cast<const char*>(key));
}

// Reference traces of machines need both the reference and the machine categories.
bool machine_refs_traced() {
    return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(0x10000);
}

}  // namespace

Machine* (*Machine::_allocFcn)(const string& name) = allocate_plain;
Semaphore Machine::MachineSync(1, 0, 0);
BTree Machine::machineNameTree(64, 32, 32, compare_machine_name);
BT_Path Machine::machineNamePath(&Machine::machineNameTree);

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

void Machine::setVersion(int version) {
    static const char* fn = "void Machine::setVersion(int)";
    protocol_lock_.lock_write(fn, "protocol lock");
    last_known_version_ = version;
    protocol_lock_.release(fn, "protocol lock");
}

int Machine::matches(Element* key) const {
    if (key == nullptr) {
        return 0;
    }
    string text;
    key->to_string(text);
    return key->type() == KZ_STRING && nameCompare(text.data(), name_.data()) == 0;
}

int Machine::nameCompare(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return strcmpx(a, b);
    }
    if (strcasecmp(a, b) == 0) {
        return 0;
    }
    const char* da = std::strchr(a, '.');
    const char* db = std::strchr(b, '.');
    if ((da == nullptr) == (db == nullptr)) {
        return strcasecmp(a, b);
    }
    size_t la = da ? static_cast<size_t>(da - a) : std::strlen(a);
    size_t lb = db ? static_cast<size_t>(db - b) : std::strlen(b);
    if (la == lb && strncasecmp(a, b, la) == 0) {
        return 0;
    }
    return strcasecmp(a, b);
}

Machine* Machine::find_machine(const char* name, int create) {
    static const char* label = "Machine* Machine::find_machine(const char*, int)";
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    BT_Path::PathVector path;
    MachineSync.p();
    Machine* m = static_cast<Machine*>(machineNamePath.locate_value(path, name));
    if (m == nullptr && create) {
        m = _allocFcn(string(name));
        if (m != nullptr) {
            m->set_name(string(name));
            machineNamePath.insert_element(path, m);
            m->get_ref("Machine table");
        }
    }
    if (m != nullptr) {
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

int current_peer_version() {
    Thread* self = Thread::current();
    Machine* peer = self == nullptr ? nullptr : self->peer_machine();
    if (peer == nullptr) {
        return KZ_PROTOCOL_VERSION;
    }
    int version = peer->getLastKnownVersion();
    return version > 0 ? version : KZ_PROTOCOL_VERSION;
}
