/*
 * Adds to a copied interface its own lock, traced reference counts, a list of paired addresses
 * without duplicates, and its subnet as text. The paired address methods take no lock themselves,
 * so callers must hold adapterLock() around them.
 */
#include "regmgr/RegMgrAdapter.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "regmgr/LockOrder.h"

RegMgrAdapter::RegMgrAdapter(const KzAdapter& interface, KzMachine* machine, long long now_us)
    : KzAdapter(interface),
      lastHeartbeatUs(now_us),
      adapter_lock_(std::make_unique<Semaphore>(LockClass::named(regmgr_lock::kAdapter))) {
    set_machine(machine);
}

RegMgrAdapter::~RegMgrAdapter() = default;

int RegMgrAdapter::get_ref(const char* label) {
    int count = KzAdapter::get_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        dprintfx(D_REFCOUNT, "+REF(RegMgrAdapter): %s: count incremented to %d, label %s.\n",
                 interfaceAddress().data(), count, label == nullptr ? "NULL" : label);
    }
    return count;
}

int RegMgrAdapter::rel_ref(const char* label) {
    // Copied first: the release may destroy the record.
    string address = interfaceAddress();
    // From here on no member may be touched; the trace uses only the copied address and the
    // returned count.
    int count = KzAdapter::rel_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        dprintfx(D_REFCOUNT, "-REF(RegMgrAdapter): %s: count decremented to %d, label %s.\n", address.data(),
                 count, label == nullptr ? "NULL" : label);
    }
    return count;
}

void RegMgrAdapter::addPairedAddress(const string& local) {
    for (const string& p : paired_) {
        if (p == local) {
            return;
        }
    }
    paired_.push_back(local);
}

bool RegMgrAdapter::pairedWith(const string& local) const {
    if (local.empty()) {
        return !paired_.empty();
    }
    for (const string& p : paired_) {
        if (p == local) {
            return true;
        }
    }
    return false;
}

string RegMgrAdapter::subnetText() const {
    struct in_addr subnet {};
    if (KzAdapterHeartbeat::getSubnet(interfaceAddress(), interfaceNetmask(), &subnet) <= 0) {
        return string();
    }
    string text = KzAdapterHeartbeat::dotted(subnet);
    if (text == "0.0.0.0") {
        return string();
    }
    return text;
}
