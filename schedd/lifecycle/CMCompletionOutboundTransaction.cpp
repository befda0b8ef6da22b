/*
 * Extends the status report by the completion code, which the routeOwnField override puts on the
 * stream.
 */
#include "schedd/lifecycle/CMCompletionOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"

CMCompletionOutboundTransaction::CMCompletionOutboundTransaction(int code, KwStep& step, int completion)
    : JobStatusOutboundTransaction(code, step), completion_(completion) {}

int CMCompletionOutboundTransaction::routeOwnField() {
    // route takes a variable that it fills when decoding, so it gets a copy and completion_ keeps
    // its value.
    int c = completion_;
    if (!stream_->route(c)) {
        dprintfx(
            D_ALWAYS,
            "CMCompletionOutTx: Cannot send completion, %d, for step id %s to central manager. Will retry.\n",
            completion_, step_id_.data());
        return 0;
    }
    return 1;
}
