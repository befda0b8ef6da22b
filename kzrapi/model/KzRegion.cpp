#include "kzrapi/model/KzRegion.h"

#include "kzrapi/model/ItemValue.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr const char* kLockName = "KzRegion";

Context* make_region() {
    return new KzRegion();
}

}  // namespace

void register_region_allocator() {
    ContextFactory::add_context_allocator(KZ_REGION, make_region);
}

KzRegion::KzRegion(const string& name) : name_(name), region_lock_(1, 0, 0) {}

KzRegion::~KzRegion() = default;

string& KzRegion::get_name(string& out) {
    NamedWriteLock lock(region_lock_, "string& KzRegion::get_name(string&)", kLockName);
    out = name_;
    return out;
}

string& KzRegion::get_activeRegMgr(string& out) {
    NamedWriteLock lock(region_lock_, "string& KzRegion::get_activeRegMgr(string&)", kLockName);
    out = active_region_manager_;
    return out;
}

int KzRegion::get_adapterHeartbeatInterval() {
    NamedWriteLock lock(region_lock_, "int KzRegion::get_adapterHeartbeatInterval()", kLockName);
    return heartbeat_interval_;
}

int KzRegion::get_adapterHeartbeatRetries() {
    NamedWriteLock lock(region_lock_, "int KzRegion::get_adapterHeartbeatRetries()", kLockName);
    return heartbeat_retries_;
}

Vector<string>& KzRegion::get_regionMgrList(Vector<string>& out) {
    NamedWriteLock lock(region_lock_, "Vector<string>& KzRegion::get_regionMgrList(Vector<string>&)",
                        kLockName);
    out = region_manager_list_;
    return out;
}

void KzRegion::set_name(const string& name) {
    NamedWriteLock lock(region_lock_, "void KzRegion::set_name(const string&)", kLockName);
    name_ = name;
}

void KzRegion::set_activeRegMgr(const string& host) {
    NamedWriteLock lock(region_lock_, "void KzRegion::set_activeRegMgr(const string&)", kLockName);
    active_region_manager_ = host;
}

void KzRegion::set_adapterHeartbeatInterval(int seconds) {
    NamedWriteLock lock(region_lock_, "void KzRegion::set_adapterHeartbeatInterval(int)", kLockName);
    heartbeat_interval_ = seconds;
}

void KzRegion::set_adapterHeartbeatRetries(int retries) {
    NamedWriteLock lock(region_lock_, "void KzRegion::set_adapterHeartbeatRetries(int)", kLockName);
    heartbeat_retries_ = retries;
}

void KzRegion::set_regionMgrList(const Vector<string>& hosts) {
    NamedWriteLock lock(region_lock_, "void KzRegion::set_regionMgrList(const Vector<string>&)", kLockName);
    region_manager_list_ = hosts;
}

int KzRegion::encode(KzStream& stream) {
    for (KZ_Specification spec = KZ_REGION_NAME; spec <= KZ_REGION_MANAGER_LIST; ++spec) {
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
        case KZ_REGION_ACTIVE_REGION_MANAGER:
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
    if (value == nullptr) {
        return 0;
    }
    switch (specification) {
        case KZ_REGION_NAME:
            return kz_item::take(value, name_);
        case KZ_REGION_ACTIVE_REGION_MANAGER:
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

int KzRegion::routeFastPath(KzStream& stream) {
    return stream.route(name_) && stream.route(active_region_manager_) && stream.route(heartbeat_interval_) &&
           stream.route(heartbeat_retries_) &&
           stream.route(static_cast<GenericVector&>(region_manager_list_));
}
