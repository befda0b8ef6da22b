// The resource manager stand-in's side of the region manager (tests/peers/test_resmgr): only from daemons
// (uid 0 and a daemon kind); each is first logged "Received transaction <code> from <host>.".
//   189 RegMgrNotify: the region record (KzRegion) as an Element; no answer; logged
//       "Region NAME from HOST: active A, interval I, retries R."
//   206 SendHeartbeatStatus: one XDR opaque datum (kzrapi/model/HeartbeatStatusBody.h); answered with
//       int 1; logged "Heartbeat status from HOST: N machine(s): ..." as the negotiator stand-in does.
//   208 RegMgrInfo: empty body, no answer.
#pragma once

class CommandTable;

void register_region_manager_commands(CommandTable& table);
