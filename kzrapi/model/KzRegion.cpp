/*
 * Keeps one shared region object per name for the whole process and lets threads read and change
 * its values as whole copies. Two locks divide the work: the table's mutex guards the map from
 * name to region, and each region's own region_lock_ guards its values in the get and set methods.
 * For transfer, encode writes numbered items whose values come from fetch, do_insert stores
 * received ones, and routeFastPath passes the bare fields. These four take no lock themselves, so
 * their caller has to keep the record from changing meanwhile.
 */
#include "kzrapi/model/KzRegion.h"

#include <map>
#include <mutex>
#include <string>

#include "kzrapi/model/ItemValue.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr const char* kLockName = "KzRegion";

Context* make_region() {
    return new KzRegion();
}

struct RegionTable {
    std::mutex m;
    std::map<std::string, KzRegion*> regions;
};

// Never destroyed: threads may look regions up while the process exits.
RegionTable& table() {
    // C++ runs this initialisation once even when several threads make the first call together, so
    // they all get the same table.
    static RegionTable* t = new RegionTable;
    return *t;
}

}  // namespace

// Ties KZ_REGION to make_region, which yields a nameless region outside the table, ready to be
// filled by decoding. It has to run before the factory is asked for a region.
void register_region_allocator() {
    ContextFactory::add_context_allocator(KZ_REGION, make_region);
}

KzRegion::KzRegion(const string& name)
    : name_(name), region_lock_(1, 0, 0), changes_(KZ_REGION_FIRST_SPEC, KZ_REGION_SPEC_COUNT) {}

KzRegion::~KzRegion() = default;

KzRegion* KzRegion::find(const string& name) {
    if (name.empty()) {
        return nullptr;
    }
    RegionTable& t = table();
    std::lock_guard<std::mutex> lk(t.m);
    // For a new name, operator[] adds an entry holding null. Because r refers to that map entry,
    // the assignment below also files the new region in the table. The mutex is held throughout,
    // so two threads asking for the same new name cannot each make one.
    KzRegion*& r = t.regions[std::string(name.data())];
    if (r == nullptr) {
        r = new KzRegion(name);
        // This is the table's own reference: it keeps the region alive after callers have released
        // theirs.
        r->get_ref("region table");
    }
    // The caller's reference, taken on each successful call, so each find needs its own release.
    r->get_ref("static KzRegion* KzRegion::find(const string&)");
    return r;
}

string& KzRegion::get_name(string& out) {
    // The lock lasts until the method returns, so the copy into out is finished under it. The
    // returned reference is the caller's own string, never the guarded field, and stays usable
    // afterwards.
    NamedWriteLock lock(region_lock_, "void KzRegion::get_name(string&)", kLockName);
    out = name_;
    return out;
}

string& KzRegion::get_activeRegMgr(string& out) {
    NamedWriteLock lock(region_lock_, "void KzRegion::get_activeRegMgr(string&)", kLockName);
    out = active_region_manager_;
    return out;
}

int KzRegion::get_adapterHeartbeatInterval() {
    NamedWriteLock lock(region_lock_, "int KzRegion::get_adapterHeartbeatInterval()", kLockName);
    // The return value is read before the lock's destructor runs, so this read is covered too.
    return heartbeat_interval_;
}

int KzRegion::get_adapterHeartbeatRetries() {
    NamedWriteLock lock(region_lock_, "int KzRegion::get_adapterHeartbeatRetries()", kLockName);
    return heartbeat_retries_;
}

Vector<string>& KzRegion::get_region_mgr_list(Vector<string>& out) {
    NamedWriteLock lock(region_lock_, "void KzRegion::get_region_mgr_list(Vector<string>&)", kLockName);
    out = region_manager_list_;
    return out;
}

void KzRegion::set_name(const string& name) {
    NamedWriteLock lock(region_lock_, "void KzRegion::set_name(const string&)", kLockName);
    name_ = name;
}

void KzRegion::set_activeRegMgr(const string& host) {
    NamedWriteLock lock(region_lock_, "void KzRegion::set_activeRegMgr(string)", kLockName);
    active_region_manager_ = host;
    // Marked on every call, even when host equals the stored name; the heartbeat setters differ in
    // this.
    changes_.mark(KZ_REGION_ACTIVE_REGMGR);
}

void KzRegion::set_adapterHeartbeatInterval(int seconds) {
    NamedWriteLock lock(region_lock_, "void KzRegion::set_adapterHeartbeatInterval(int)", kLockName);
    // Compared as it will be stored: a region that never had a value takes the default from a 0.
    const int value = seconds < 1 ? KZ_REGION_DEFAULT_HEARTBEAT_INTERVAL : seconds;
    // In a new region the field is 0, which this setter never stores. A first call with 0 gives
    // 30, which differs from 0 and is stored and marked; a second call with 0, -5 or 30 returns
    // here without a mark.
    if (value == heartbeat_interval_) {
        return;
    }
    heartbeat_interval_ = value;
    changes_.mark(KZ_REGION_ADAPTER_HEARTBEAT_INTERVAL);
}

void KzRegion::set_adapterHeartbeatRetries(int retries) {
    NamedWriteLock lock(region_lock_, "void KzRegion::set_adapterHeartbeatRetries(int)", kLockName);
    // A 1 is kept as it is; 0 and negative numbers become 2 before the comparison.
    const int value = retries < 1 ? KZ_REGION_DEFAULT_HEARTBEAT_RETRIES : retries;
    if (value == heartbeat_retries_) {
        return;
    }
    heartbeat_retries_ = value;
    changes_.mark(KZ_REGION_ADAPTER_HEARTBEAT_RETRIES);
}

void KzRegion::set_region_mgr_list(const Vector<string>& hosts) {
    NamedWriteLock lock(region_lock_, "void KzRegion::set_region_mgr_list(const Vector<string>&)", kLockName);
    region_manager_list_ = hosts;
}

int KzRegion::encode(KzStream& stream) {
    // The wire order: name, active region manager, interval, retries, manager list.
    static constexpr KZ_Specification kOrder[] = {
        KZ_REGION_NAME, KZ_REGION_ACTIVE_REGMGR, KZ_REGION_ADAPTER_HEARTBEAT_INTERVAL,
        KZ_REGION_ADAPTER_HEARTBEAT_RETRIES, KZ_REGION_MANAGER_LIST};
    // The first item that cannot be routed ends the encoding with 0, and the items after it are
    // not attempted.
    for (KZ_Specification spec : kOrder) {
        if (!route_variable(stream, spec)) {
            return 0;
        }
    }
    return 1;
}

Element* KzRegion::fetch(KZ_Specification specification) {
    // The values are read for one encoding while the record is not changed (the encoder holds it).
    switch (specification) {
        case KZ_REGION_NAME:
            return Element::allocate_string(name_);
        case KZ_REGION_ACTIVE_REGMGR:
            return Element::allocate_string(active_region_manager_);
        case KZ_REGION_ADAPTER_HEARTBEAT_INTERVAL:
            return Element::allocate_int(heartbeat_interval_);
        case KZ_REGION_ADAPTER_HEARTBEAT_RETRIES:
            return Element::allocate_int(heartbeat_retries_);
        case KZ_REGION_MANAGER_LIST:
            return Element::allocate_array(region_manager_list_);
        default:
            return nullptr;
    }
}

int KzRegion::do_insert(KZ_Specification specification, Element* value) {
    // A null value fails with 0 before the number is looked at, so even an unknown number,
    // otherwise accepted with 1, is refused without a value.
    if (value == nullptr) {
        return 0;
    }
    // Values go straight into the fields and mark no change bit, so decoding a record does not
    // look like a local change.
    switch (specification) {
        case KZ_REGION_NAME:
            return kz_item::take(value, name_);
        case KZ_REGION_ACTIVE_REGMGR:
            return kz_item::take(value, active_region_manager_);
        case KZ_REGION_ADAPTER_HEARTBEAT_INTERVAL:
            return kz_item::take(value, heartbeat_interval_);
        case KZ_REGION_ADAPTER_HEARTBEAT_RETRIES:
            return kz_item::take(value, heartbeat_retries_);
        case KZ_REGION_MANAGER_LIST:
            return kz_item::take(value, region_manager_list_);
        default:
            // An item of a newer sender: read and ignored.
            return 1;
    }
}

// No item numbers are passed here, so a value is known only by its position: both ends must use
// this same order, which is also that of encode. The && chain stops at the first field that fails.
int KzRegion::routeFastPath(KzStream& stream) {
    return stream.route(name_) && stream.route(active_region_manager_) && stream.route(heartbeat_interval_) &&
           stream.route(heartbeat_retries_) &&
           stream.route(static_cast<GenericVector&>(region_manager_list_));
}
