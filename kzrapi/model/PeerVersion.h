// The protocol version of the peer that the running thread serves.
#pragma once

class Machine;

// The last known protocol version of the peer machine recorded for the running thread;
// KZ_PROTOCOL_VERSION (210) when no thread record or no peer machine is known.
int current_peer_version();
