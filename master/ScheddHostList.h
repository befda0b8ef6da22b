// The cluster's active job managers, as the master of the node that holds the active resource manager or
// the active central manager keeps them (from its configuration, or from its takeover of either role, to
// the moment it holds neither): ScheddHostTimer asks the resource manager (transaction 14
// "GetActiveScheddsCmd") every 5 s at first, doubling the interval after each request up to 10 minutes;
// GetScheddListInboundTransaction (transaction 15 "GetScheddListTx") answers clients with the public job
// managers of that list (machines whose SCHEDD_HOST is true), the first host moving by one position on
// every request so that successive clients are spread over them.
//
// 14: the request has no body; the answer is one record of string elements (host names) ended by an
// integer element. Names that are not machines of the configuration are dropped; a complete answer
// replaces the list, an empty one too (an answer that breaks off leaves it as it was). A failed request is
// not repeated (the next tick asks again).
// 15: no body; the answer is one array element (KZ_Type 55) of host names, empty when none is public.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "kzrapi/net/TransAction.h"
#include "kzrapi/thread/IntervalTimer.h"

class Master;

// The interval after a request: doubled, at most 600000 ms.
int nextScheddHostInterval(int ms);

// The public hosts of entries (name, public) in rotated order, given the position where the last answer
// began (-1: none); index is set to the new start, -1 when no entry is public.
std::vector<std::string> rotatePublicHosts(const std::vector<std::pair<std::string, bool>>& entries,
                                           std::atomic<int>& index);

class ScheddHostTimer : public IntervalTimer {
public:
    explicit ScheddHostTimer(Master& master) : IntervalTimer(0, "ScheddHostTimer"), master_(master) {}
    ~ScheddHostTimer() override { stop(); }
    int lock_needed() override { return 1; }
    void IntervalAction() override;

private:
    Master& master_;
};

class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    GetActiveScheddsOutboundTransaction() : OutboundTransAction(14, SOCKET_STREAM) {
        destination_kind = KIND_RESOURCE_MANAGER;
    }
    void do_command() override;
    int reInit(int) override { return 0; }
};

class GetScheddListInboundTransaction : public InboundTransAction {
public:
    GetScheddListInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(15, stream, peer) {}
    void do_command() override;
};
