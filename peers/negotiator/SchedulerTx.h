// The scheduler's transactions with the job managers.
//
//   3 JobStart (to a job manager): the step id (XDR string), then the step as an Element with the machines
//     chosen (each with a Status), the machine count, the dispatch time, the node level (210: every machine
//     runs this version) and the placed task instances (the master task's one copy on the first machine,
//     the other tasks' copies per machine on every machine); end of record. Answered with one int: 1 started,
//     -1 refused, -4 no job keys. Tried 3 times more when it cannot be delivered.
//   25 SendAllJobs (to a job manager that reset): empty body. The answer is one record: the job manager's
//     jobs, each an Element, and then the integer Element of their number. Its idle steps wait to be placed,
//     the others hold their machines. Then 118 EnableNegotiatorQueue (empty body, answered int 1) lets the
//     job manager's reports to the negotiator go again.
//   8, 9, 10, 11, 12, 98, 99, 114 (from the job managers): a step's state report: the step id (XDR string),
//     its dispatch time (XDR int), then for 10 the completion code (int), for 11 the machine that rejected it
//     (string), for 12 the vacate-and-hold flag (int); end of record. Answered with int 1 and logged
//     "Step report CODE for step ID dispatched at T from HOST." with ", completion C", ", rejected by M" or
//     ", vacate and hold F" before the point.
#pragma once

#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/net/TransAction.h"
#include "peers/negotiator/NegotiatorTx.h"
#include "peers/negotiator/RemoteJobControlTx.h"

class Negotiator;
class Scheduler;
class Step;

// Fills the negotiator's command table with the step state reports.
void register_scheduler_commands(Negotiator& negotiator);

class JobStartOrderOutboundTransaction : public OutboundTransAction {
public:
    // The body is made here, from a copy of step with the placement.
    JobStartOrderOutboundTransaction(Scheduler& scheduler, Step& step, long long dispatch_time,
                                     const std::vector<std::string>& machines, int per_machine);
    ~JobStartOrderOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempts) override;

private:
    Scheduler& scheduler_;
    string step_id_;
    long long dispatch_time_;
    Ref<Step> body_;
    int retries_ = 0;
};

class SendAllJobsOutboundTransaction : public OutboundTransAction {
public:
    explicit SendAllJobsOutboundTransaction(Negotiator& negotiator);
    void do_command() override;

private:
    Negotiator& negotiator_;
};

class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
public:
    EnableNegotiatorQueueOutboundTransaction() : OutboundTransAction(118, SOCKET_STREAM) {}
    void do_command() override;
};

class StepReportInboundTransaction : public CollectorInboundTransaction {
public:
    StepReportInboundTransaction(int code, NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(code, s, m) {}
    void do_command() override;
};

// Hold (40): a job manager asks to hold steps (a step rejected too often): the KzHoldParms Element; answered
// 1. The held steps are not placed again until they are released. A hold or release with a routing is a
// command of another cluster's user (RemoteJobControlTx.h); only a job manager sends either.
class HoldInboundTransaction : public RemoteJobControlInboundTransaction {
public:
    HoldInboundTransaction(NetRecordStream* s, Machine* m) : RemoteJobControlInboundTransaction(40, s, m) {}
    void do_command() override;
};

// CkptUpdate (93): a job manager reports a checkpoint's start or outcome (a CkptUpdateData Element); not
// answered (the request event, which is, never comes to the negotiator). Logged as "Checkpoint update
// (<event>) for step <id> from <host>, return code <n>."
class CkptUpdateReportInboundTransaction : public CollectorInboundTransaction {
public:
    CkptUpdateReportInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(93, s, m) {}
    void do_command() override;
};

template <int Code>
class StepReportOf : public StepReportInboundTransaction {
public:
    StepReportOf(NetRecordStream* s, Machine* m) : StepReportInboundTransaction(Code, s, m) {}
};
