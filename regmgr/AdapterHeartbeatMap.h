// AdapterHeartbeatMap (190): the heartbeat map to an execution daemon. The body is the map's fast form
// (KzAdapterHeartbeat::routeFastPath: interval, port, pairs); the execution daemon answers one int in a
// record of its own, whose value is not examined. The transaction holds a reference on the map from its
// construction to its destruction.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "kzrapi/net/TransAction.h"

class AdapterHeartbeatMap : public OutboundTransAction {
public:
    explicit AdapterHeartbeatMap(KzAdapterHeartbeat* map);
    ~AdapterHeartbeatMap() override;

    void do_command() override;

    KzAdapterHeartbeat* map() const { return map_.get(); }

private:
    Ref<KzAdapterHeartbeat> map_;
};
