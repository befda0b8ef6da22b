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
//
// ScheddHostList is the component that keeps the list ("active_schedd_list_lock": exclusive to replace,
// shared to read) and its timer; it is handed the frame, whose resource manager queue the requests take.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kzrapi/net/TransAction.h"
#include "kzrapi/thread/IntervalTimer.h"

class KzNetProcess;
class ScheddHostList;

// The interval after a request: doubled, at most 600000 ms.
int nextScheddHostInterval(int ms);

// The public hosts of entries (name, public) in rotated order, given the position where the last answer
// began (-1: none); index is set to the new start, -1 when no entry is public.
std::vector<std::string> rotatePublicHosts(const std::vector<std::pair<std::string, bool>>& entries,
                                           std::atomic<int>& index);

class ScheddHostTimer : public IntervalTimer {
public:
    ScheddHostTimer(KzNetProcess& frame, ScheddHostList& list)
        : IntervalTimer(0, "ScheddHostTimer"), frame_(frame), list_(list) {}
    ~ScheddHostTimer() override { stop(); }
    int lock_needed() override { return 1; }
    void IntervalAction() override;

private:
    KzNetProcess& frame_;
    ScheddHostList& list_;
};

class ScheddHostList {
public:
    explicit ScheddHostList(KzNetProcess& frame) : timer_(frame, *this) {}
    ScheddHostList(const ScheddHostList&) = delete;
    ScheddHostList& operator=(const ScheddHostList&) = delete;

    void setActiveSchedds(const std::vector<std::string>& hosts);
    std::vector<std::string> getActiveSchedds();
    // The public ones, the first moving by one position per call.
    std::vector<std::string> getActivePublicSchedds();
    // keep: this node keeps the list (it holds the active resource manager or central manager); the timer
    // runs at 5 s then (with now, the first request at once), else it stops.
    void startTimer(bool keep, bool now);
    // A new interval for the timer (0 stops it).
    void timerInterval(int ms) { timer_.update_interval(ms); }

private:
    std::shared_mutex lock_;
    std::vector<std::string> list_;
    std::atomic<int> public_index_{-1};
    ScheddHostTimer timer_;
};

// The request; its answer replaces the list it was made for.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    explicit GetActiveScheddsOutboundTransaction(ScheddHostList& list)
        : OutboundTransAction(14, SOCKET_STREAM), list_(list) {
        destination_kind = KIND_RESOURCE_MANAGER;
    }
    void do_command() override;
    int reInit(int) override { return 0; }

private:
    ScheddHostList& list_;
};

class GetScheddListInboundTransaction : public InboundTransAction {
public:
    using Component = ScheddHostList;
    GetScheddListInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(15, stream, peer) {}
    void do_command() override;
};
