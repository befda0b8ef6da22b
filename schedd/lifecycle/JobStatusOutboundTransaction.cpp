/*
 * Sends one step state report to the negotiator and waits for its acknowledgement. The
 * constructors copy the step's data; do_command writes the id, the dispatch time, an optional
 * extra field and the end of the record, then turns the stream round to read one int. Each stage
 * stores its result in status, and the first failure ends the command. Derived classes can change
 * the report by overriding routeOwnField and logName.
 */
#include "schedd/lifecycle/JobStatusOutboundTransaction.h"

#include <climits>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/KwStep.h"

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, KwStep& step)
    : OutboundStepTransAction(code, SOCKET_STREAM, nullptr),
      step_id_(step.id()),
      vacate_and_hold_(step.vacateAndHold ? 1 : 0),
      dispatch_time_(step.dispatchTime()) {
    dprintfx(D_STEP,
             "JobStatusOutboundTransAction instantiated with ScheddStep object, step id = %s, dispatched at "
             "%s.\n",
             step_id_.data(), NLS_Time_r(dispatch_time_).data());
}

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, const string& step_id)
    : OutboundStepTransAction(code, SOCKET_STREAM, nullptr), step_id_(step_id) {
    dprintfx(D_STEP, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n",
             step_id_.data());
}

int JobStatusOutboundTransaction::remoteVersion() {
    MachineQueue* q = queue();
    Machine* m = q != nullptr ? q->machine() : nullptr;
    // No queue, no machine or no known version all end in 0 here, and the program's own protocol
    // version is used instead.
    int v = m != nullptr ? m->getLastKnownVersion() : 0;
    return v > 0 ? v : KZ_PROTOCOL_VERSION;
}

int JobStatusOutboundTransaction::i64toi32(long long v) {
    // Out-of-range times are clamped, not wrapped: 3000000000 becomes 2147483647, while 1700000000
    // passes unchanged.
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

int JobStatusOutboundTransaction::routeOwnField() {
    // Having no field to write counts as success, as for code 10, or for code 12 to version 201.
    // With no version known the fallback of 210 passes the test, so the flag is sent.
    if (code_ != 12 || remoteVersion() < 202) {
        return 1;
    }
    int flag = vacate_and_hold_;
    if (!stream_->route(flag)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", logName(),
                 step_id_.data());
        return 0;
    }
    return 1;
}

void JobStatusOutboundTransaction::do_command() {
    string when = NLS_Time_r(dispatch_time_);
    dprintfx(D_STEP, "%s: Sending status update for step %s, dispatched at %s, to central manager.\n",
             logName(), step_id_.data(), when.data());
    stream_->encode();
    string id = step_id_;
    if (!(status = stream_->route(id))) {
        dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", logName(),
                 step_id_.data());
        return;
    }
    int t = i64toi32(dispatch_time_);
    if (!(status = stream_->route(t))) {
        dprintfx(D_ALWAYS,
                 "%s: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n",
                 logName(), when.data(), step_id_.data());
        return;
    }
    if (!(status = routeOwnField())) {
        return;
    }
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord for step %s to central manager. Will retry.\n",
                 logName(), step_id_.data());
        return;
    }
    stream_->decode();
    int ack = 0;
    // skiprecord moves to the start of the incoming record, which must happen before the int is
    // read.
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        dprintfx(D_ALWAYS,
                 "%s: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
                 logName(), step_id_.data());
    }
}
