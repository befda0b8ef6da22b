// The job manager's orders for one step, addressed to the execution daemon directly: remove the status
// files (RmStartdFilesTx 17, in StepFileCommands.h), kill (KillJob 53), verify (VerifyJob 55), vacate
// (VacateJob 56), complete (CompleteJob 89), preempt (JobPreempt 95) and resume (JobResume 96); and the
// central manager's order to verify every active step after its recovery (VerifyStartdCmd 50). Then the
// orders the daemon passes on to a step's starter: SignalJob (219), CompleteJob (89), Preempt (95) and
// Unpreempt (96).
//
// Senders, on the identity the connection proved: an order for a step the daemon holds only from a daemon
// on the host of the step's job manager or on the step's parent in the tree; for a step it holds no more
// (a terminated step's status file) only from a daemon on the job manager host or the parent the file
// names; for a step it knows nothing of, from any daemon (the answer is "not found" and nothing changes).
// 50 only from the central manager. A refused order is logged and answered as one for an unknown step
// where the order has an answer.
#pragma once

#include "kzrapi/net/TransAction.h"
#include "startd/InboundStartd.h"
#include "startd/StartdStep.h"
#include "startd/StepHost.h"

class StarterTable;

// The common part of the orders for one step: the step id, and the sender rule above.
class StepOrderCommand : public InboundStartd {
public:
    using Component = StepHost;
    StepOrderCommand(int code, NetRecordStream* stream, Machine* peer) : InboundStartd(code, stream, peer) {}

protected:
    // The daemon the command table handed the order, and its step table.
    StepHost& daemon() const { return *component<StepHost>(); }
    StarterTable& table() const;
    // Whether the sender may give this order for the step (held, or null) with the id given; logs a
    // refusal.
    bool orderAllowed(StartdStep* step, const string& step_id);
    // Reads the step id: false (status 0, logged with what) when it cannot.
    bool readStepId(const char* what);
    // Sends one int and the end of record.
    bool answer(int value);

    string step_id_;
};

class VerifyActiveInboundTransaction : public InboundStartd {
public:
    using Component = StarterTable;
    VerifyActiveInboundTransaction(NetRecordStream* s, Machine* m) : InboundStartd(50, s, m) {}
    void do_command() override;
};

class KillJobCommand : public StepOrderCommand {
public:
    KillJobCommand(NetRecordStream* s, Machine* m) : StepOrderCommand(53, s, m) {}
    void do_command() override;
};

class VerifyJobCommand : public StepOrderCommand {
public:
    VerifyJobCommand(NetRecordStream* s, Machine* m) : StepOrderCommand(55, s, m) {}
    void do_command() override;
};

class VacateJobCommand : public StepOrderCommand {
public:
    VacateJobCommand(NetRecordStream* s, Machine* m) : StepOrderCommand(56, s, m) {}
    void do_command() override;
};

class CompleteJobInboundCommand : public StepOrderCommand {
public:
    CompleteJobInboundCommand(NetRecordStream* s, Machine* m) : StepOrderCommand(89, s, m) {}
    void do_command() override;
};

class JobPreemptCommand : public StepOrderCommand {
public:
    JobPreemptCommand(NetRecordStream* s, Machine* m) : StepOrderCommand(95, s, m) {}
    void do_command() override;
};

class JobResumeCommand : public StepOrderCommand {
public:
    JobResumeCommand(NetRecordStream* s, Machine* m) : StepOrderCommand(96, s, m) {}
    void do_command() override;
};

// ---- To the step's starter (queued on StartdStep::unixStreamQueue). None reads an answer.

// SignalJob (219): signal, text, order code (53 kill, 56 vacate, 219 signal), termination mode (2
// orderly, 3 hard), 1. Three retries.
class SignalJobOutboundTransaction : public OutboundTransAction {
public:
    SignalJobOutboundTransaction(int signal, const string& text, int order, int mode);
    void do_command() override;
    int reInit(int attempts) override;

private:
    int signal_;
    string text_;
    int order_;
    int mode_;
    int retries_ = 3;
};

// CompleteJob (89): no body. Never retried: a step whose starter cannot be told ends with a hard kill.
class CompleteJobOutboundTransaction : public OutboundTransAction {
public:
    explicit CompleteJobOutboundTransaction(StartdStep* step);
    void do_command() override;
    int reInit(int attempts) override;

private:
    StepRef step_;
};

// Preempt (95): the step's window-release flag; Unpreempt (96): no body. Three retries each.
class PreemptOutboundTransaction : public OutboundTransAction {
public:
    explicit PreemptOutboundTransaction(int window_release);
    void do_command() override;
    int reInit(int attempts) override;

private:
    int window_release_;
    int retries_ = 3;
};

class UnpreemptOutboundTransaction : public OutboundTransAction {
public:
    UnpreemptOutboundTransaction();
    void do_command() override;
    int reInit(int attempts) override;

private:
    int retries_ = 3;
};

// The status file of a step on this node: the live step's in the execute directory, else the terminated
// step's in the terminated directory; empty when neither exists (or the id is not a step id).
string step_status_file_path(const string& step_id);
