// SendHeartbeatStatus (206): the report of heartbeat state changes to the central manager (destination 3)
// or the resource manager (12). Built at construction from the changes of one wake-up of the send-status
// thread: every distinct machine of the changes, in order of first appearance, with its current record
// (adapters and heartbeat states), in the body of HeartbeatStatusBody.h, each machine read under its shared
// lock. The receiver answers one int in a record of its own; its value is not examined.
//
// A body that could not be built whole is not sent: built() is then false and the sender drops the report
// (a half-written body would hand the receiver a machine count the body does not hold).
#pragma once

#include <utility>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/datum.h"
#include "regmgr/RegMgrMachine.h"

class SendHeartbeatStatus : public OutboundTransAction {
public:
    using Change = std::pair<string, string>;

    SendHeartbeatStatus(std::vector<Change> changes, int destination);
    ~SendHeartbeatStatus() override;

    void do_command() override;

    bool built() const { return built_; }
    int machineCount() const { return static_cast<int>(machine_set_.size()); }
    const datum& body() const { return body_; }
    const string& destinationName() const { return destination_name_; }

private:
    std::vector<Ref<RegMgrMachine>> machine_set_;
    datum body_{nullptr, 0};
    string destination_name_;
    bool built_ = false;
};
