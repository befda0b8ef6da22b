/*
 * Counts the interfaces of each subnet by heartbeat state and derives from the counts when a
 * subnet is down. Adding, removing and state changes adjust a tracker under the write lock;
 * updateDownSubnetList later gathers the trackers whose isUp is 0 and returns those still to be
 * mailed. Callers must pass the state an interface was last counted under, since it chooses the
 * count that is lowered. find takes no lock, so it is called with the lock already held.
 */
#include "regmgr/SubnetTable.h"

#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAdapter.h"
#include "regmgr/LockOrder.h"

namespace {

constexpr const char* kLockName = "subnetLock";

// One state's count in a tracker; null for a state that has none (HB_REGION_DOWN and unknown values).
int* count_of(SubnetTable::SubnetTracker& t, int state) {
    switch (state) {
        case HB_UP:
            return &t.upCount;
        case HB_DOWN:
            return &t.downCount;
        case HB_UNKNOWN:
            return &t.unknownCount;
        default:
            return nullptr;
    }
}

void mark_up(SubnetTable::SubnetTracker& t) {
    // Clearing mailed lets the next down period be mailed again.
    t.isUp = 1;
    t.mailed = false;
}

}  // namespace

SubnetTable::SubnetTable() : lock_(LockClass::named(regmgr_lock::kSubnets)) {}

SubnetTable::~SubnetTable() {
    // The map holds raw pointers and owns the trackers.
    for (auto& entry : subnetMap_) {
        delete entry.second;
    }
}

bool SubnetTable::countable(const char* subnet) {
    return subnet != nullptr && *subnet != '\0' && std::strcmp(subnet, "0.0.0.0") != 0;
}

SubnetTable::SubnetTracker* SubnetTable::find(const string& subnet) {
    auto it = subnetMap_.find(subnet);
    return it == subnetMap_.end() ? nullptr : it->second;
}

int SubnetTable::addInterfaceToSubnet(const char* subnet, int state) {
    if (!countable(subnet)) {
        return -1;
    }
    NamedWriteLock lock(lock_, "addInterfaceToSubnet", kLockName);
    SubnetTracker* t = find(subnet);
    if (t == nullptr) {
        t = new SubnetTracker;
        t->subnet = subnet;
        subnetMap_[t->subnet] = t;
    }
    // A state without a count still adds to interfaceCount below, so the three counts can sum to
    // less than the total.
    if (int* c = count_of(*t, state)) {
        ++*c;
    }
    if (state == HB_UP) {
        mark_up(*t);
    }
    ++t->interfaceCount;
    return 1;
}

int SubnetTable::removeInterfaceFromSubnet(const char* subnet, int state) {
    if (!countable(subnet)) {
        return -1;
    }
    NamedWriteLock lock(lock_, "removeInterfaceFromSubnet", kLockName);
    SubnetTracker* t = find(subnet);
    if (t == nullptr) {
        // An untracked subnet is logged but still answers 1; -1 is kept for subnets that are not
        // countable.
        dprintfx(D_ALWAYS, "HB: Subnet %s was not found in subnet map\n", subnet);
        return 1;
    }
    if (int* c = count_of(*t, state)) {
        --*c;
    }
    --t->interfaceCount;
    // The tracker itself stays in the map, where updateDownSubnetList would still visit it.
    if (t->interfaceCount <= 0) {
        // No interface is left to be down.
        mark_up(*t);
    }
    return 1;
}

void SubnetTable::interfaceStatusChangeOnSubnet(const string& subnet, int old_state, int new_state) {
    static const char* fn =
        "void RegMgrDaemon::interfaceStatusChangeOnSubnet(String, HeartbeatStatus_t, HeartbeatStatus_t)";
    if (!countable(subnet.data())) {
        return;
    }
    if (dprintf_flag_is_set(D_SCHEDULER)) {
        dprintfx(D_STEP, "%s Adapter Status Change subnet(%s); old=%s; new=%s\n", fn, subnet.data(),
                 heartbeat_status_name(old_state), heartbeat_status_name(new_state));
    }
    NamedWriteLock lock(lock_, "interfaceStatusChangeOnSubnet", kLockName);
    SubnetTracker* t = find(subnet);
    if (t == nullptr) {
        dprintfx(D_ALWAYS, "HB: interfaceStatusChangeOnSubnet(): Subnet %s was not found in subnet map\n",
                 subnet.data());
        return;
    }
    // Lowering one count and raising the other keeps their sum; equal states cancel out.
    if (int* c = count_of(*t, old_state)) {
        --*c;
    }
    if (int* c = count_of(*t, new_state)) {
        ++*c;
    }
    // With 3 interfaces, 2 down and 1 unknown leave isUp as it was; when the third goes down,
    // downCount 3 equals interfaceCount 3 and isUp becomes 0. A single interface coming up marks
    // the subnet up at once.
    if (new_state == HB_UP) {
        mark_up(*t);
    } else if (new_state == HB_DOWN && t->downCount == t->interfaceCount) {
        t->isUp = 0;
    }
}

std::vector<string> SubnetTable::updateDownSubnetList() {
    std::vector<string> to_mail;
    NamedWriteLock lock(lock_, "updateDownSubnetList", kLockName);
    // Rebuilt from nothing each time, so a subnet that came up again drops off.
    downSubnetList_.clear();
    for (auto& entry : subnetMap_) {
        SubnetTracker* t = entry.second;
        if (t->isUp != 0) {
            continue;
        }
        downSubnetList_.push_back(t->subnet);
        // The flag keeps a subnet that stays down from being returned at each call; mark_up clears
        // it.
        if (!t->mailed) {
            t->mailed = true;
            to_mail.push_back(t->subnet);
        }
    }
    return to_mail;
}

void SubnetTable::dumpSubnets() {
    if (!dprintf_flag_is_set(D_STEP)) {
        return;
    }
    dprintfx(D_STEP, "HB:dump: ==========================================================\n");
    dprintfx(D_STEP, "HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL \n");
    dprintfx(D_STEP, "HB:dump: ==========================================================\n");
    std::vector<string> down;
    {
        NamedReadLock lock(lock_, "dumpSubnets", kLockName);
        for (auto& entry : subnetMap_) {
            const SubnetTracker* t = entry.second;
            dprintfx(D_STEP, "HB:dump: %15s    %6d    %6d    %6d    %6d\n", t->subnet.data(), t->unknownCount,
                     t->upCount, t->downCount, t->interfaceCount);
        }
        // Copied so that the list can be logged after the lock is released.
        down = downSubnetList_;
    }
    dprintfx(D_STEP, "HB:dump: ===========================================================\n");
    if (down.empty()) {
        dprintfx(D_STEP, "HB:dump: All subnets of this region are UP\n");
        return;
    }
    dprintfx(D_STEP, "HB:dump: Following subnets of this region are DOWN:\n");
    for (const string& s : down) {
        dprintfx(D_STEP, "HB:dump: %s\n", s.data());
    }
}

bool SubnetTable::tracker(const string& subnet, SubnetTracker& out) {
    NamedReadLock lock(lock_, "tracker", kLockName);
    SubnetTracker* t = find(subnet);
    if (t == nullptr) {
        return false;
    }
    // Handed out as a copy, because the tracker may change once the lock is gone.
    out = *t;
    return true;
}

// Returned by value, so the caller's list does not follow later rebuilds.
std::vector<string> SubnetTable::downSubnetList() {
    NamedReadLock lock(lock_, "downSubnetList", kLockName);
    return downSubnetList_;
}
