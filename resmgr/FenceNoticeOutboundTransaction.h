// FenceNoticeOutboundTransaction: transaction 320 "FenceSchedd" from the resource manager to the central
// manager (the negotiator's queue): a job manager was fenced (action 1) or its fence lifted (0), so that the
// central manager takes nothing from a fenced job manager either. Body: int action, string host; no answer.
// Sent after every change, and for every recorded fence when the resource manager starts.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class FenceNoticeOutboundTransaction : public OutboundTransAction {
public:
    FenceNoticeOutboundTransaction(int action, const string& host);
    void do_command() override;

private:
    int action_;
    string host_;
};
