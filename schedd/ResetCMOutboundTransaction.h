// ResetCMOutboundTransaction (22): tells the negotiator that this job manager starts afresh, so that it
// forgets what it held of the job manager's jobs. The body is empty and nothing is answered; a failed
// attempt is queued again.
#pragma once

#include "kzrapi/net/TransAction.h"

class ResetCMOutboundTransaction : public OutboundTransAction {
public:
    ResetCMOutboundTransaction();

    void do_command() override;
};
