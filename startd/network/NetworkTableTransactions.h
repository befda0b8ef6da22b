// The network tables of a step between the execution daemons of its tree (NetworkTableCmd, 212): one
// request record with the table as a framework element, one reply record with an int: 1 the step is known
// here and the table was taken, -1 the step is unknown here or the table could not be read.
//
// NetworkTableOutboundTransaction sends one table and records the answer on the table (sent 1, or 0 when
// the receiver did not know the step, so that the periodic check sends it again); a failed attempt is
// repeated up to nine times, then the step is rejected (code 28) unless the daemon shuts down.
//
// NetworkTableInboundTransaction takes a table from the execution daemon of another node of the step's
// tree: from its parent it goes down to the children and into the final tables, from a child into the
// partial tables. Only an execution daemon (root, daemon kind execution daemon) on the step's parent node or
// on one of its children, as the connection's credential proved it, is served; the node names come from the
// step's start order, never from the table.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/KzSwitchTable.h"
#include "kzrapi/net/TransAction.h"
#include "startd/InboundStartd.h"

class StarterTable;

class NetworkTableOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 9;
    // Takes a reference on table.
    explicit NetworkTableOutboundTransaction(KzSwitchTable* table);
    ~NetworkTableOutboundTransaction() override;

    void set_thread_control() override;
    void do_command() override;
    int reInit(int attempts) override;

    int acknowledgement() const { return ack_; }

private:
    KzSwitchTable* table_;
    int ack_ = 0;
    int retry_count_ = 0;
};

class NetworkTableInboundTransaction : public InboundStartd {
public:
    using Component = StarterTable;
    NetworkTableInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundStartd(212, stream, peer) {}

    void set_thread_control() override;
    void do_command() override;

private:
    int ack_ = -1;
};

// Whether the machine table knows host.
bool known_host(const string& host);
// Queues table to host's execution daemon: 1 queued, 0 when host is unknown (KzSwitchTableList's sender).
int queue_network_table(const string& host, KzSwitchTable* table);
