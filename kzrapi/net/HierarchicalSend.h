// The sending side of the tree messages (HierarchicalCommunique.h): the sends of one node to its children
// with the take-over of failed children (HierarchicalSendSet), and the outbound transactions of the message
// (103, HierarchicalMessageOut) and of the failure report (102, HierarchicalFailureOut).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/TransAction.h"

// The sends of one node. send(hop) starts one (through the launch function, which hands a transaction to
// a queue); every send ends in exactly one complete(hop, outcome), from any thread: 0 when the node took
// the message, else the error code of the failure (HierarchicalData.h). run() waits until every send has
// completed; meanwhile, for each failed send, it names the node in the failures and sends to that node's
// own children in its place (childHops), so that the nodes below it are still reached (or named in turn).
// While stopping() answers true (the process shuts down) no more sends start: the rest of a failed node's
// subtree is named as unreachable instead.
class HierarchicalSendSet : public std::enable_shared_from_this<HierarchicalSendSet> {
public:
    using Launch = std::function<void(HierarchicalSendSet& set, const HierarchicalHop& hop)>;

    // id: the message's, for the log lines.
    HierarchicalSendSet(int fanout, long long id, Launch launch);

    void send(const HierarchicalHop& hop);
    void complete(const HierarchicalHop& hop, int outcome);
    // Gives up the control lock while it waits.
    void run(const std::function<bool()>& stopping);
    // The failures, in tree order (by position).
    std::vector<HierarchicalFailure> failures() const;

private:
    struct Event {
        HierarchicalHop hop;
        int outcome;
    };
    void handle(const Event& event, bool stopping);

    const int fanout_;
    const long long id_;
    Launch launch_;
    mutable std::mutex m_;
    std::condition_variable changed_;
    std::deque<Event> events_;
    int pending_ = 0;
    std::vector<HierarchicalFailure> failures_;
};

// Transaction 103 to one node: the communique for the hop, then the node's acknowledgement (int 1 taken,
// 0 refused). Its outcome goes to the send set when the transaction ends: 0 (acknowledged), or
// HIC_ERR_REFUSED, HIC_ERR_NO_ACK (written, no acknowledgement: never sent again), HIC_ERR_UNREACHABLE (no
// connection after HierarchicalCommunique::connect_attempts attempts, or given up unsent).
class HierarchicalMessageOut : public OutboundTransAction {
public:
    HierarchicalMessageOut(HierarchicalCommunique* communique, const HierarchicalHop& hop,
                           const string& sender, std::shared_ptr<HierarchicalSendSet> set);
    ~HierarchicalMessageOut() override;

    void do_command() override;
    int reInit(int attempts) override;
    void cancel() override;

private:
    Ref<HierarchicalCommunique> communique_;
    HierarchicalHop hop_;
    string sender_;
    std::shared_ptr<HierarchicalSendSet> set_;
    bool sent_ = false;
    int outcome_;
};

// Transaction 102 to the originator: the communique with its error list, then the originator's
// acknowledgement. Connection failures are retried up to HierarchicalCommunique::report_attempts
// attempts; a report that was written is never sent again. A report that cannot be delivered is logged.
class HierarchicalFailureOut : public OutboundTransAction {
public:
    HierarchicalFailureOut(HierarchicalCommunique* communique, const string& sender);
    ~HierarchicalFailureOut() override;

    void do_command() override;
    int reInit(int attempts) override;

private:
    Ref<HierarchicalCommunique> communique_;
    HierarchicalHop hop_;
    string sender_;
    bool sent_ = false;
    bool acknowledged_ = false;
};
