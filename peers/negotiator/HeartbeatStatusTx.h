// The central manager's side of the region manager's reports:
//
//   206 SendHeartbeatStatus: one XDR opaque datum (kzrapi/model/HeartbeatStatusBody.h: the machine count,
//       then per machine its name and record with its adapters and heartbeat states); answered with int 1
//       after the body was read. Logged "Heartbeat status from HOST: N machine(s): NAME STATE [ADDRESS=STATE
//       ...]; ..." with the sender's authenticated host. Only from a daemon, like the collector's others.
#pragma once

class Negotiator;

// Adds 206 to the negotiator's command table.
void register_heartbeat_status_command(Negotiator& negotiator);
