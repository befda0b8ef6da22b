// The execution daemon's question to a starter that outlived a restart of the daemon: Ping (75) on the
// starter's .<pid>_startd_sun socket, no body, one int back. Answered, the step is taken up again and its
// starter watched until it ends; not answered, a live step gets a recovery starter and a terminated one
// has its status routed again. Never retried.
//
// SendJob (88) on the same socket, when the step's status file cannot be read back: the starter answers with
// its job (command word 0x54000058) and its pid. The job's step replaces the rebuilt one only when the
// answer comes from that step's starter (the Unix peer pid, root) and names the same step and, when the
// daemon knows it, the same dispatch time; otherwise, and when no answer comes, the step fails. The caller
// waits on the Event, which the transaction posts when it is over, whatever its outcome.
#pragma once

#include "kzrapi/net/TransAction.h"
#include "kzrapi/thread/Event.h"
#include "startd/StartdStep.h"

class PingOutboundTransaction : public OutboundTransAction {
public:
    explicit PingOutboundTransaction(StartdStep* step);
    // Runs without the control lock: the step's re-attachment takes the step's own locks, and a restart's
    // pings to every starter go on side by side instead of one after another.
    void set_thread_control() override;
    void do_command() override;
    int reInit(int attempts) override;

private:
    StepRef step_;
    bool answered_ = false;
};

class SendJobOutboundTransaction : public OutboundTransAction {
public:
    SendJobOutboundTransaction(StartdStep* step, Event* done);
    ~SendJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;

private:
    // Takes the fetched job's step in place of the rebuilt one, or fails the rebuilt one.
    void replace(Job* job, int pid);
    StepRef step_;
    Event* done_;
    // The answer was read (and taken or refused): no failure is reported for it again.
    bool handled_ = false;
};
