// The body of SendHeartbeatStatus (transaction 206): the region manager's records of the machines whose
// adapters changed heartbeat state, for the central manager and the resource manager.
//
// On the wire the body is one XDR opaque datum whose bytes are an in-memory XDR record stream (record marks
// included) holding an int machine count, then per machine its name (string) and its KzMachine record as
// an Element (adapters and heartbeat states included). While it is written the stream carries the
// transaction's route word, so the machine encoders see the destination.
#pragma once

#include <functional>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/stream/datum.h"

class KzMachine;

class HeartbeatStatusWriter {
public:
    explicit HeartbeatStatusWriter(unsigned int route_word);
    HeartbeatStatusWriter(const HeartbeatStatusWriter&) = delete;
    HeartbeatStatusWriter& operator=(const HeartbeatStatusWriter&) = delete;

    // The machine count; then one call of name and record per machine. Each answers 1, or 0 on failure.
    int count(int machines);
    int name(const string& machine_name);
    int record(KzMachine& machine);
    // Ends the stream and hands a malloc'ed copy of its bytes to *body; 1, or 0.
    int finish(datum* body);

private:
    MemoryStream stream_;
};

// Reads a body: for each machine, target(name) names the object its record is decoded into (null: the
// record is read into a scratch machine and dropped). The number of machines read into *count. 1, or 0
// when the body is not a complete report (the machines before the fault were decoded).
int read_heartbeat_status(const datum& body, const std::function<KzMachine*(const string& name)>& target,
                          int* count);

// A body as one line of text, for the logs of its receivers: "N machine(s): NAME STATE [ADDRESS=STATE ...];
// ..." (states by their names, the machine's own first, then each interface's, aggregate members included).
// 1, or 0 when the body is not a complete report (text then tells what was read).
int describe_heartbeat_status(const datum& body, string& text);
