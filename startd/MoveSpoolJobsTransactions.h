// The spool move on this node (MoveSpoolJobsCmd, 156): a job manager that took over another one's spool
// points the steps of the moved jobs that run here at itself, one step at a time. The request names the
// step, the new job manager host and (from protocol version 160 on) the step's dispatch time; the answer is
// one int: 1 the step runs here and reports to the new host from now on, 2 the step is not here (or the step
// here is another dispatch of it, which is ended), 3 the step ended here, its status file names the new host
// and its final status is sent again.
//
// Only a job manager (root, daemon kind job manager, as the connection's credential proved it) on the new
// host it names, or on the host of the step's current job manager, moves a step.
//
// MoveSpoolJobsOutboundTransaction passes the new host on to the step's starter (one string; the starter
// answers one int); it is not retried.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"
#include "startd/InboundStartd.h"

class StepHost;

class MoveSpoolJobsInboundTransaction : public InboundStartd {
public:
    using Component = StepHost;
    MoveSpoolJobsInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundStartd(156, stream, peer) {}
    void do_command() override;
};

class MoveSpoolJobsOutboundTransaction : public OutboundTransAction {
public:
    explicit MoveSpoolJobsOutboundTransaction(const string& host);
    void do_command() override;
    int reInit(int attempts) override;

private:
    string host_;
};
