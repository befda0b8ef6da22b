/*
 * Extends the status report by the name of the rejecting machine, which the routeOwnField override
 * puts on the stream.
 */
#include "schedd/lifecycle/CMRejectOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"

CMRejectOutboundTransaction::CMRejectOutboundTransaction(int code, KwStep& step, const string& reject_machine)
    : JobStatusOutboundTransaction(code, step), reject_machine_(reject_machine) {}

int CMRejectOutboundTransaction::routeOwnField() {
    // As with the completion code, route gets a copy, so reject_machine_ stays unchanged for the
    // log line below.
    string machine = reject_machine_;
    if (!stream_->route(machine)) {
        dprintfx(
            D_ALWAYS,
            "CMRejectOutTx: Cannot send reject machine, %s, for step id %s to central manager. Will retry.\n",
            reject_machine_.data(), step_id_.data());
        return 0;
    }
    return 1;
}
