// ResetResMgrOutboundTransaction (22): asks the resource manager for the job key range. The body is empty;
// the answer is one unsigned 32-bit int, the base of the range, which becomes the daemon's job key base.
// An answer that cannot be read leaves the key base as it was, and the attempt is queued again.
#pragma once

#include "kzrapi/net/TransAction.h"

class JobKeys;

class ResetResMgrOutboundTransaction : public OutboundTransAction {
public:
    explicit ResetResMgrOutboundTransaction(JobKeys* keys);

    void do_command() override;

private:
    JobKeys* keys_;
};
