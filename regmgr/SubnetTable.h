// SubnetTable: the per-subnet interface counters of the region manager and the subnets found down.
//
// One tracker per subnet (dotted IPv4 text), made when the first interface of the subnet is counted in and
// kept from then on: the interfaces counted in, and of them those in HB_UNKNOWN, HB_UP and HB_DOWN (an
// interface in HB_REGION_DOWN counts only in the total). A subnet is down (isUp 0) once an interface going
// down makes its down count equal its total, and up again when one of its interfaces comes up or is counted
// in as up; a subnet left without interfaces is up.
//
// The counters follow the interfaces of the adapter status path exactly: the path counts an interface in
// when it indexes it and out when it drops it, and every change of an indexed interface's heartbeat state
// moves its count (statusChange), the reset to HB_UNKNOWN included.
//
// updateDownSubnetList rebuilds the list of down subnets and answers those to be mailed about: a subnet is
// mailed once when it is found down, and again only after it has been up in between.
//
// The table's lock ("subnetLock" in the traces, with the operation's name) guards the trackers and the
// down list; lock order: LockOrder.h.
#pragma once

#include <map>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/Semaphore.h"

class SubnetTable {
public:
    struct SubnetTracker {
        string subnet;
        int interfaceCount = 0;
        int unknownCount = 0;
        int upCount = 0;
        int downCount = 0;
        int isUp = 1;
        // The subnet was mailed about as down and has not been up since.
        bool mailed = false;
    };

    SubnetTable();
    ~SubnetTable();
    SubnetTable(const SubnetTable&) = delete;
    SubnetTable& operator=(const SubnetTable&) = delete;

    // Counts one interface in the given heartbeat state into its subnet (the tracker is made when the
    // subnet has none): 1, or -1 for a null, empty or "0.0.0.0" subnet.
    int addInterfaceToSubnet(const char* subnet, int state);
    // Counts one interface in the given state out of its subnet: 1 (a subnet without tracker is logged
    // "HB: Subnet %s was not found in subnet map"), or -1 as above.
    int removeInterfaceFromSubnet(const char* subnet, int state);
    // Moves one interface's count from one state to another; nothing for an empty or "0.0.0.0" subnet.
    void interfaceStatusChangeOnSubnet(const string& subnet, int old_state, int new_state);
    // Rebuilds the down list; answers the subnets to mail about now (see above).
    std::vector<string> updateDownSubnetList();
    // Logs the table (the "HB:dump:" lines) under D_STEP.
    void dumpSubnets();

    // A copy of a subnet's tracker; false when there is none.
    bool tracker(const string& subnet, SubnetTracker& out);
    // The subnets of the last updateDownSubnetList, in subnet text order.
    std::vector<string> downSubnetList();

private:
    SubnetTracker* find(const string& subnet);
    static bool countable(const char* subnet);

    Semaphore lock_;
    std::map<string, SubnetTracker*> subnetMap_;
    std::vector<string> downSubnetList_;
};
