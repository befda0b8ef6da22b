// StatusManager: the status management run, once per heartbeat interval on the timer thread.
//
// Each run counts at most one missed heartbeat per interface, and only when its next heartbeat is overdue:
// the next expected time is lastHeartbeat + (missedHeartbeats + 1) * interval, so it moves one interval
// further for every miss already counted. An interface whose missed count reaches the retries (read afresh
// at every run) goes HB_DOWN: its subnet count moves (the subnet is down once all its interfaces are), the
// node's matching interfaces are marked down and a status change is queued. Then the down subnets are
// listed (and mailed, once per down period), and every machine of the queued changes is re-evaluated: a
// machine is HB_UP while one of its usable interfaces is up, HB_DOWN when its last one went down.
//
// The run holds the status change queue's lock throughout. It marks the nodes of the interfaces that went
// down only after it has released the index (LockOrder.h), and mails only after the subnet lock is gone.
#pragma once

#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/IntervalTimer.h"

class AdapterStatusPath;
class AdminMail;
class RegionMachineList;
class RegionSettings;
class StatusChangeQueue;
class SubnetTable;

class StatusManager {
public:
    StatusManager(AdapterStatusPath& path, SubnetTable& subnets, StatusChangeQueue& changes,
                  RegionMachineList& machines, RegionSettings& settings, AdminMail& mail);

    // One run (StatusManagementTimer::IntervalAction).
    void run();
    // The down-subnet step of a run: the list rebuilt, the newly down subnets mailed.
    void updateDownSubnetList();

private:
    // Re-evaluates one machine's heartbeat state from its interfaces.
    void evaluateMachine(const string& machine_name, const string& address);

    AdapterStatusPath& path_;
    SubnetTable& subnets_;
    StatusChangeQueue& changes_;
    RegionMachineList& machines_;
    RegionSettings& settings_;
    AdminMail& mail_;
};

// The status management timer: one StatusManager::run per interval.
class StatusManagementTimer : public IntervalTimer {
public:
    explicit StatusManagementTimer(StatusManager& manager)
        : IntervalTimer(0, "StatusManagementTimer"), manager_(manager) {}
    ~StatusManagementTimer() override { stop(); }

    void IntervalAction() override { manager_.run(); }

private:
    StatusManager& manager_;
};
