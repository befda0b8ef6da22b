// The transactions of the tree relay: the statuses (158 "HierarchicalStatusCmd") and the usage (160
// "HierarchicalAcctCmd") that a node gathered for a step, for itself and its subtree, on their way up the
// tree of execution daemons to the step's job manager.
//
// Wire of 158: step id (XDR string), dispatch time (XDR int), the set of machines and their statuses
// (AttributedSet<KzMachine, Status>, routed as an object), end of record; answered by one int (1 taken, -1
// refused; a job manager may answer 99, followed by the node's number of networks). Wire of 160: step id,
// the set with each status's dispatch usage, end of record; answered by one int.
//
// Outbound, each comes in two variants: the first goes to the parent execution daemon (or, at tree level
// 0, to the job manager); when the parent refuses the report or cannot be reached, the same statuses go
// straight to the job manager as the failure variant, which is retried until it is delivered or the daemon
// shuts down.
//
// Inbound, a report is taken only from the execution daemon (root) of a direct child of this node in the
// step's tree, as the connection's credential proved it; the pairs it carries for machines outside the
// subtree below this node are dropped. The inbound classes are admitted also while the daemon shuts down (the
// final statuses must still come up) and run without the framework's control lock.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"
#include "startd/StartdStep.h"

class StarterTable;

using StatusSet = StartdStep::StatusSet;

// Copies the pairs of from into to: a machine already in to has its status updated, another is appended.
// With usage, each status also gets a fresh copy of the dispatch usage of the one it was updated from.
void append_statuses(StatusSet& to, StatusSet& from, bool usage);

class HierarchicalStatusOutboundTransaction : public OutboundTransAction {
public:
    HierarchicalStatusOutboundTransaction(const string& step_id, const string& schedd_host,
                                          long long dispatch_time);
    ~HierarchicalStatusOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override;
    StatusSet& statuses() { return set_; }
    // 1 when the step left the starter table with this report: its share of the active-starter count is
    // given back when the transaction is destroyed.
    void stepRemoved(int v) { step_removed_ = v; }
    int acknowledgement() const { return ack_; }

private:
    // The same statuses straight to the job manager.
    void sendToSchedd(const char* why);

    StatusSet set_;
    string step_id_;
    string schedd_host_;
    int ack_ = -1;
    long long dispatch_time_;
    int step_removed_ = 0;
};

class HierarchicalStatusFailOutboundTransaction : public OutboundTransAction {
public:
    HierarchicalStatusFailOutboundTransaction(const string& step_id, long long dispatch_time);
    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override;
    StatusSet& statuses() { return set_; }

private:
    StatusSet set_;
    string step_id_;
    int ack_ = -1;
    long long dispatch_time_;
};

class HierarchicalStatusUpdateInboundTransaction : public InboundTransAction {
public:
    using Component = StarterTable;
    HierarchicalStatusUpdateInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(158, stream, peer) {}
    // Any authenticated sender reaches do_command, also during the shutdown: whether it may report for the
    // step is decided there, on the step's tree.
    void set_thread_control() override;
    void do_command() override;

private:
    StatusSet set_;
    string step_id_;
    long long dispatch_time_ = 0;
};

class HierarchicalAcctOutboundTransaction : public OutboundTransAction {
public:
    HierarchicalAcctOutboundTransaction(const string& step_id, const string& schedd_host);
    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override;
    StatusSet& usage() { return set_; }

private:
    void sendToSchedd(const char* why);

    StatusSet set_;
    string step_id_;
    string schedd_host_;
    int ack_ = -1;
};

class HierarchicalAcctFailOutboundTransaction : public OutboundTransAction {
public:
    explicit HierarchicalAcctFailOutboundTransaction(const string& step_id);
    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override;
    StatusSet& usage() { return set_; }

private:
    StatusSet set_;
    string step_id_;
    int ack_ = -1;
};

class HierarchicalAcctUpdateInboundTransaction : public InboundTransAction {
public:
    using Component = StarterTable;
    HierarchicalAcctUpdateInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(160, stream, peer) {}
    void set_thread_control() override;
    void do_command() override;

private:
    StatusSet set_;
    string step_id_;
};

// Whether the report's sender (the connection's proved identity) is the execution daemon of a direct child of
// this node in the step's tree; logs the refusal otherwise.
bool tree_sender_ok(const NetRecordStream& stream, const StartdStep& step, const char* what);
// Drops the pairs of set for machines outside the step's subtree below this node (logged).
void keep_subtree(StatusSet& set, const StartdStep& step, const char* what);
