// RegionManagers: the resource manager's view of the cluster's regions and of who may speak for them.
//
// A region exists for the resource manager when the configuration in force has a region stanza of that
// name; its record is the process's KzRegion of that name (KzRegion::find), whose active region manager,
// heartbeat interval and retries the region managers' notices set. A host speaks for a region when the
// region's REGION_MGR_LIST names it (compared as Machine::nameCompare does): the region manager's reports
// (HeartbeatStatus 206, RegionMgrInfo 208, RegMgrNotifyCmd 189) are taken only from a region manager daemon
// on such a host, as its authenticated identity names it, and a heartbeat report only for machines of a
// region it speaks for.
#pragma once

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/KzRegion.h"
#include "resmgr/InboundColTransAction.h"

class NetRecordStream;

namespace region_managers {

// The names of the configured regions, in name order.
std::vector<string> configured_regions();
// The configured region of that name with a reference (its manager list as configured); empty when the
// configuration has no region stanza of that name.
Ref<KzRegion> configured_region(const string& name);
// Whether the region's REGION_MGR_LIST names host.
bool speaks_for(const string& host, const string& region);
// Whether some region's REGION_MGR_LIST names host.
bool speaks_for_any(const string& host);
// The sender rule of the region managers' reports (commandFilter's sense: 0 lets it run): a region manager
// daemon (uid 0, its kind) on a host that some region's REGION_MGR_LIST names.
int refuse_unless_region_manager(const NetRecordStream* stream);

}  // namespace region_managers

// The base of the region managers' reports: the sender rule above, and no thread control.
class RegionManagerInboundTransaction : public InboundColTransAction {
public:
    RegionManagerInboundTransaction(int code, NetRecordStream* stream, Machine* peer)
        : InboundColTransAction(code, stream, peer) {}
    int commandFilter() override { return region_managers::refuse_unless_region_manager(stream_); }
    void set_thread_control() override;
};
