// ClearJobQueueKeyInboundTransaction (152): releases a job number that was handed out but never used
// (a submit that did not come). No answer.
#pragma once

#include "kzrapi/net/TransAction.h"

class JobStore;

class ClearJobQueueKeyInboundTransaction : public InboundTransAction {
public:
    ClearJobQueueKeyInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(152, stream, peer) {}
    // The number is freed in the job store's job queue file.
    using Component = JobStore;
    void do_command() override;
};
