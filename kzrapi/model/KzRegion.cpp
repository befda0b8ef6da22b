#include "kzrapi/model/KzRegion.h"

#include <map>
#include <string>

namespace {

struct RegionTable {
    std::mutex m;
    std::map<std::string, KzRegion*> regions;
};

// Never destroyed: threads may look regions up while the process exits.
RegionTable& table() {
    static RegionTable* t = new RegionTable;
    return *t;
}

}  // namespace

KzRegion::KzRegion(const string& name)
    : name_(name), lock_(1, 0, 0), managers_(0, 5), changes_(KZ_REGION_FIRST_SPEC, KZ_REGION_SPEC_COUNT) {}

KzRegion* KzRegion::find(const string& name) {
    if (name.empty()) {
        return nullptr;
    }
    RegionTable& t = table();
    std::lock_guard<std::mutex> lk(t.m);
    KzRegion*& r = t.regions[std::string(name.data())];
    if (r == nullptr) {
        r = new KzRegion(name);
        r->get_ref("region table");
    }
    r->get_ref("static KzRegion* KzRegion::find(const string&)");
    return r;
}

void KzRegion::get_region_mgr_list(Vector<string>& out) {
    static const char* fn = "void KzRegion::get_region_mgr_list(Vector<string>&)";
    NamedWriteLock lock(lock_, fn, "KzRegion");
    out.clear();
    for (int i = 0; i < managers_.size(); ++i) {
        out.insert(managers_[i]);
    }
}

void KzRegion::set_region_mgr_list(const Vector<string>& list) {
    static const char* fn = "void KzRegion::set_region_mgr_list(const Vector<string>&)";
    NamedWriteLock lock(lock_, fn, "KzRegion");
    managers_.clear();
    for (int i = 0; i < list.size(); ++i) {
        managers_.insert(list[i]);
    }
}

void KzRegion::set_activeRegMgr(const string& name) {
    static const char* fn = "void KzRegion::set_activeRegMgr(string)";
    NamedWriteLock lock(lock_, fn, "KzRegion");
    active_ = name;
    changes_.mark(KZ_REGION_ACTIVE_REGMGR);
}

string KzRegion::activeRegMgr() {
    static const char* fn = "string KzRegion::activeRegMgr()";
    NamedReadLock lock(lock_, fn, "KzRegion");
    return active_;
}
