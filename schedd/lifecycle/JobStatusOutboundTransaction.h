// JobStatusOutboundTransaction: a step state report to the negotiator (transaction code chosen by the
// state: 114 pending, 9 started, 99 resumed, 10 completed, 8 removed, 12 vacated, 98 preempted; the step
// clusters' codes 174 to 179). It carries copies of what the negotiator needs, never the step itself, so
// the step may change or go while the report waits in the negotiator's queue.
//
// Wire (after the route word): step id (XDR string), dispatch time (XDR int, the 64-bit time narrowed to 32
// bits), for a Vacated report (12) to a negotiator of protocol version 202 or above the vacate-and-hold flag
// (XDR int), end of record; then one XDR int read back, the negotiator's acknowledgement (its value is not
// examined). Every failure is logged and the report is sent again (the framework's reInit).
#pragma once

#include "kzrapi/base/kzstring.h"
#include "schedd/OutboundStepTransAction.h"

class KwStep;

class JobStatusOutboundTransaction : public OutboundStepTransAction {
public:
    // A report about a step the job manager holds: its id, dispatch time and vacate-and-hold flag.
    JobStatusOutboundTransaction(int code, KwStep& step);
    // A report by step id alone (a step the job manager no longer holds): dispatch time 0, flag 0.
    JobStatusOutboundTransaction(int code, const string& step_id);

    void do_command() override;
    // The negotiator's protocol version as its connection made it known (210 when none is known).
    int remoteVersion() override;

    const string& stepId() const { return step_id_; }
    long long dispatchTime() const { return dispatch_time_; }
    int vacateAndHold() const { return vacate_and_hold_; }

protected:
    // The prefix of the class's log lines ("JobStatusOutTx").
    virtual const char* logName() const { return "JobStatusOutTx"; }
    // Writes the class's own field after the dispatch time; 1, or 0 after logging the failure.
    virtual int routeOwnField();
    // The time narrowed to the 32 bits the report carries.
    static int i64toi32(long long v);

    string step_id_;
    int vacate_and_hold_ = 0;
    long long dispatch_time_ = 0;
};
