// AdapterHeartbeatInboundTransaction (190, "AdapterHeartbeatCmd"): the region manager's heartbeat map for
// this node: the interval, its heartbeat port and the pairs (node interface, region manager interface).
// Each map replaces the whole one before it: the old pairs are dropped before the new map is read, so a
// map that cannot be read leaves no pairs until the next one. Once read it is acknowledged (int 0, end of
// record) and the adapter heartbeat timer is restarted with the map's interval; a map whose
// acknowledgement cannot be sent stays, but the timer keeps its old interval. Only a daemon on the host of
// the node's region manager may send it.
#pragma once

#include "startd/InboundStartd.h"

class ManagerLinks;

class AdapterHeartbeatInboundTransaction : public InboundStartd {
public:
    using Component = ManagerLinks;
    AdapterHeartbeatInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundStartd(190, stream, peer) {}

    void do_command() override;

    // The region manager this node's links know now (daemon state, not a rule of the table).
    int commandFilter() override;
};
