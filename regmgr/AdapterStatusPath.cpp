/*
 * Keeps the monitored interfaces in a tree keyed by address text and keeps the per-subnet counters
 * in step with it. Records enter in HB_UNKNOWN, change status inside withRecord or walk, and leave
 * when their machine is removed. Adding and removing hold the index lock exclusively; lookups, the
 * reset and the dump hold it shared, and the last two also take each record's own lock. A record's
 * status names the subnet counter it occupies, so code that changes the status must move the count
 * with it, under that record's lock.
 */
#include "regmgr/AdapterStatusPath.h"

#include <ctime>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "regmgr/LockOrder.h"
#include "regmgr/SubnetTable.h"

namespace {

// A value other than HB_UP and HB_DOWN reads as UNKNOWN, which is also what the dump shows for a
// record without a machine.
const char* machine_state_text(int state) {
    return state == HB_UP ? "UP" : state == HB_DOWN ? "DOWN" : "UNKNOWN";
}

}  // namespace

AdapterStatusPath::AdapterStatusPath(SubnetTable& subnets)
    : subnets_(subnets),
      index_(&AdapterStatusPath::adapterIpAddressCompare, regmgr_lock::kAdapterStatusPath) {}

// Destroying index_ releases its reference on each record still indexed; the subnet counters are
// not touched, and no lock is taken, so no other thread may still be using the index.
AdapterStatusPath::~AdapterStatusPath() = default;

// The tree passes a stored record first and a bare address text second, so the two pointers have
// different types and must not be swapped.
int AdapterStatusPath::adapterIpAddressCompare(const void* element, const void* key) {
    return strcmpx(static_cast<const RegMgrAdapter*>(element)->interfaceAddress().data(),
                   static_cast<const char*>(key));
}

int AdapterStatusPath::addAdapterToStatusPath(RegMgrAdapter& record) {
    static const char* fn = "int RegMgrAdapter::addAdapterToStatusPath()";
    record.setAdapterHeartbeatStatusValue(HB_UNKNOWN);
    string subnet = record.subnetText();
    // Held to the end, so that no removal can come between the insertion and the subnet count.
    NamedWriteLock held(index_.lock(), fn, index_.lockName());
    if (!index_.do_enqueue(&record, record.interfaceAddress().data())) {
        // Uses do_find because the index lock is held already. The result may be empty, since
        // do_enqueue also answers 0 when the tree does not take the element; adopt gives back the
        // lookup's reference at the end of the block, after owner has been used for the message.
        Ref<RegMgrAdapter> first =
            Ref<RegMgrAdapter>::adopt(index_.do_find(record.interfaceAddress().data()), nullptr);
        KzMachine* owner = first ? first->machine() : nullptr;
        dprintfx(D_ALWAYS,
                 "HB: %s: %s of %s is monitored already as an interface of %s; it is not monitored "
                 "again.\n",
                 fn, record.interfaceAddress().data(),
                 record.machine() != nullptr ? record.machine()->name().data() : "(no machine)",
                 owner != nullptr ? owner->name().data() : "(no machine)");
        return 0;
    }
    // A record without a subnet text is indexed but not counted; the removal makes the same test,
    // so the counters stay balanced.
    if (!subnet.empty()) {
        subnets_.addInterfaceToSubnet(subnet.data(), HB_UNKNOWN);
    }
    if (dprintf_flag_is_set(D_SCHEDULER)) {
        dprintfx(
            D_STEP,
            "HB: %s: %s added to subnet; Config state is %s; Heartbeat status is %s; Enqueuing to adapter "
            "status path\n",
            fn, record.interfaceAddress().data(), KzAdapter::adapter_status_name(record.configState()),
            heartbeat_status_name(record.adapterHeartbeatStatusValue()));
    }
    return 1;
}

// The reference keeps the record alive for the caller, but the index lock is released on return,
// so the record may leave the index meanwhile. Use withRecord when it has to stay indexed during
// the work.
Ref<RegMgrAdapter> AdapterStatusPath::findAdapterByIpAddress(const string& address) {
    static const char* fn = "static RegMgrAdapter* RegMgrAdapter::findAdapterByIpAddress(char*)";
    dprintfx(D_STEP, "HB: Locating adapter %s in status tree\n", address.data());
    RegMgrAdapter* found = index_.find(address.data(), fn);
    return Ref<RegMgrAdapter>::adopt(found, nullptr);
}

int AdapterStatusPath::removeAdapterFromStatusPath(const char* address) {
    static const char* fn = "static int RegMgrAdapter::removeAdapterFromStatusPath(char*)";
    Ref<RegMgrAdapter> record = Ref<RegMgrAdapter>::adopt(index_.do_find(address), fn);
    if (!record) {
        return 0;
    }
    // Selects the counter to decrease: a record added in HB_UNKNOWN and since moved to HB_UP must
    // be taken out as HB_UP. It is read without the record's lock, because the heartbeat reception
    // and the reset change it while holding the index lock shared, which the exclusive hold here
    // keeps out.
    int state = record->adapterHeartbeatStatusValue();
    string subnet = record->subnetText();
    if (!subnet.empty()) {
        subnets_.removeInterfaceFromSubnet(subnet.data(), state);
    }
    if (dprintf_flag_is_set(D_SCHEDULER)) {
        dprintfx(D_STEP,
                 "HB: %s: %s removed from subnet; Config state is %s; Heartbeat status is %s; Dequeuing from "
                 "adapter status path\n",
                 fn, address, KzAdapter::adapter_status_name(record->configState()),
                 heartbeat_status_name(state));
    }
    // Gives back the lookup's reference first; the index's own reference keeps the record alive
    // until do_dequeue releases it. The record must not be used after this line.
    record.reset();
    if (!index_.do_dequeue(address)) {
        dprintfx(D_ALWAYS, "HB: %s: Adapter %s was not found in status tree\n", fn, address);
        return 0;
    }
    return 1;
}

// Works in two passes under one exclusive hold: the walk collects the addresses, then each is
// removed. Removing inside the walk would change the tree beneath the walk's search path. The
// collected texts also outlive the records, which may be destroyed as they are dequeued.
void AdapterStatusPath::removeAllAdaptersOfMachine(const KzMachine* machine) {
    static const char* fn = "static void RegMgrAdapter::removeAllAdaptersOfMachine(RegMgrMachine*)";
    NamedWriteLock held(index_.lock(), fn, index_.lockName());
    std::vector<string> addresses;
    index_.do_walk([&](RegMgrAdapter& r) {
        if (r.machine() == machine) {
            addresses.push_back(r.interfaceAddress());
        }
    });
    for (const string& a : addresses) {
        removeAdapterFromStatusPath(a.data());
    }
}

void AdapterStatusPath::resetAllAdaptersHeartbeatStatus() {
    static const char* fn = "static void RegMgrAdapter::resetAllAdaptersHeartbeatStatus()";
    walk(fn, [&](RegMgrAdapter& r) {
        NamedWriteLock record_lock(r.adapterLock(), fn, regmgr_lock::kAdapter);
        // The old status is needed to move the count: a record in HB_UP takes one from its
        // subnet's up count and adds one to the unknown count. A record already in HB_UNKNOWN is
        // left alone, so a second reset changes nothing.
        int old = r.adapterHeartbeatStatusValue();
        if (old != HB_UNKNOWN) {
            subnets_.interfaceStatusChangeOnSubnet(r.subnetText(), old, HB_UNKNOWN);
            r.setAdapterHeartbeatStatusValue(HB_UNKNOWN);
        }
    });
}

void AdapterStatusPath::dumpAdapterStatusPath() {
    static const char* fn = "static void RegMgrAdapter::dumpAdapterStatusPath()";
    if (!dprintf_flag_is_set(D_STEP)) {
        return;
    }
    dprintfx(D_STEP, "HB:dump :=================================\n");
    dprintfx(D_STEP, "HB:dump: ADAPTER STATUS TREE DUMP\n");
    dprintfx(D_STEP, "HB:dump: =================================\n");
    // One shared hold covers both the count and the walk, so the "No adapters" answer and the
    // listing describe the same state of the index.
    NamedReadLock held(index_.lock(), fn, index_.lockName());
    if (index_.count() == 0) {
        dprintfx(D_STEP, "HB:dump: No adapters were found in the status path at this time\n");
        dprintfx(D_STEP, "HB:dump: =================================\n");
        return;
    }
    index_.do_walk([&](RegMgrAdapter& r) {
        dprintfx(D_STEP, "HB:dump: >>>>>>>>>>>>>>>>>>>>>>>>>>\n");
        NamedReadLock record_lock(r.adapterLock(), fn, regmgr_lock::kAdapter);
        // ctime_r ends its text with a newline, so the "Last Heartbeat" format below has none; the
        // initial value supplies that newline if the time cannot be converted.
        char when[64] = "\n";
        time_t last = r.lastHeartbeat();
        ::ctime_r(&last, when);
        KzMachine* m = r.machine();
        dprintfx(D_STEP, "HB:dump: \tAdapter name      : %s\n", r.adapterName().data());
        dprintfx(D_STEP, "HB:dump: \tInterface name    : %s\n", r.interfaceName().data());
        dprintfx(D_STEP, "HB:dump: \tIP Address        : %s\n", r.interfaceAddress().data());
        dprintfx(D_STEP, "HB:dump: \tNetmask           : %s\n", r.interfaceNetmask().data());
        dprintfx(D_STEP, "HB:dump: \tIPv6 Address      : %s\n", "");
        dprintfx(D_STEP, "HB:dump: \tNetmask v6        : %s\n", "");
        dprintfx(D_STEP, "HB:dump: \tConfig State      : %s\n",
                 KzAdapter::adapter_status_name(r.configState()));
        dprintfx(D_STEP, "HB:dump: \tConnection State  : %s\n",
                 KzAdapter::adapter_status_name(r.connectionState()));
        dprintfx(D_STEP, "HB:dump: \tHeartbeat Status  : %s\n",
                 heartbeat_status_name(r.adapterHeartbeatStatusValue()));
        dprintfx(D_STEP, "HB:dump: \tLast Heartbeat at : %s", when);
        dprintfx(D_STEP, "HB:dump: \tMissed count      : %d\n", r.missedHeartbeats);
        dprintfx(D_STEP, "HB:dump: \tMachine           : %s\n", m != nullptr ? m->name().data() : "");
        dprintfx(D_STEP, "HB:dump: \tMachine Status    : %s\n",
                 machine_state_text(m != nullptr ? m->machineHeartbeatStatusValue() : HB_UNKNOWN));
        dprintfx(D_STEP, "HB:dump: <<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    });
    dprintfx(D_STEP, "HB:dump: =================================\n");
}

// fn runs inside the shared hold, so it may take the record's lock but must not add or remove
// records. The record passed to it is valid during the call; fn should not keep the pointer
// without a reference of its own.
bool AdapterStatusPath::withRecord(const string& address, const char* fn_name,
                                   const std::function<void(RegMgrAdapter&)>& fn) {
    NamedReadLock held(index_.lock(), fn_name, index_.lockName());
    Ref<RegMgrAdapter> record = Ref<RegMgrAdapter>::adopt(index_.do_find(address.data()), nullptr);
    if (!record) {
        return false;
    }
    fn(*record);
    return true;
}

int AdapterStatusPath::size() {
    NamedReadLock held(index_.lock(), "int AdapterStatusPath::size()", index_.lockName());
    return index_.count();
}

// The same rule holds as for withRecord: fn must leave the tree as it is, since the walk continues
// from its current position after each call.
void AdapterStatusPath::walk(const char* fn_name, const std::function<void(RegMgrAdapter&)>& fn) {
    NamedReadLock held(index_.lock(), fn_name, index_.lockName());
    index_.do_walk(fn);
}
