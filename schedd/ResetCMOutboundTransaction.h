// ResetCMOutboundTransaction (22): tells the negotiator that this job manager starts afresh, so that it
// forgets what it held of the job manager's jobs. The body is empty and nothing is answered; a failed
// attempt is queued again. With code 180 it goes to the negotiator of another cluster
// (KzMCluster::queueCM), which then fetches this job manager's jobs of its cluster again.
#pragma once

#include "kzrapi/net/TransAction.h"

class ResetCMOutboundTransaction : public OutboundTransAction {
public:
    explicit ResetCMOutboundTransaction(int code = 22);

    void do_command() override;
};
