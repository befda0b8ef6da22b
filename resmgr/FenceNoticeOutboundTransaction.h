// FenceNoticeOutboundTransaction: transaction 320 "FenceSchedd" from the resource manager: a job manager was
// fenced (action 1) or its fence lifted (0). Body: int action, string host; no answer. To the central
// manager (the negotiator's queue) after every change and for every recorded fence when the resource
// manager starts, so that it takes nothing from a fenced job manager either; to the job manager itself
// when its reset is discarded for its fence, and when the fence is lifted.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class FenceNoticeOutboundTransaction : public OutboundTransAction {
public:
    // destination: KIND_CENTRAL_MANAGER or KIND_SCHEDD.
    FenceNoticeOutboundTransaction(int action, const string& host, int destination = KIND_CENTRAL_MANAGER);
    void do_command() override;

private:
    int action_;
    string host_;
};
