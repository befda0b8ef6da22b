// The execution daemon's question to a starter that outlived a restart of the daemon: Ping (75) on the
// starter's .<pid>_startd_sun socket, no body, one int back. Answered, the step is taken up again and its
// starter watched until it ends; not answered, a live step gets a recovery starter and a terminated one
// has its status routed again. Never retried.
#pragma once

#include "kzrapi/net/TransAction.h"
#include "startd/StartdStep.h"

class PingOutboundTransaction : public OutboundTransAction {
public:
    explicit PingOutboundTransaction(StartdStep* step);
    void do_command() override;
    int reInit(int attempts) override;

private:
    StepRef step_;
    bool answered_ = false;
};
