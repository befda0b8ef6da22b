/*
 * Reports to the central manager that a step could not be distributed to a cluster. report builds
 * the transaction and queues it, do_command sends the three values and waits for an answer, and
 * reInit limits the repeats. The values are copied at construction, so the caller's strings need
 * not last until the send.
 */
#include "schedd/multicluster/DistributeFailOutboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// report and reInit log under this name too, so a line bearing it need not come from do_command.
const char* kFn = "virtual void DistributeFailOutboundTransaction::do_command()";

}  // namespace

DistributeFailOutboundTransaction::DistributeFailOutboundTransaction(const string& stepId, int flag,
                                                                     const string& cluster)
    : OutboundTransAction(183, SOCKET_STREAM), step_id_(stepId), flag_(flag), cluster_(cluster) {
    destination_kind = KIND_CENTRAL_MANAGER;
}

void DistributeFailOutboundTransaction::report(const string& stepId, int flag, const string& cluster) {
    auto* frame = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess);
    auto* t = new DistributeFailOutboundTransaction(stepId, flag, cluster);
    // Keeps the transaction alive across the queueing and releases it at the end, which frees it
    // when no queue took it.
    Ref<OutboundTransAction> held(t, "DistributeFailOutboundTransaction::report");
    if (frame == nullptr || frame->queueNegotiator(t) == 0) {
        dprintfx(D_ALWAYS, "SA: %s: No central manager queue to report step %s for cluster %s.\n", kFn,
                 stepId.data(), cluster.data());
    }
}

// status starts at 0, so each early return counts as a failed run. Only a received answer sets it
// to 1, whatever its value.
void DistributeFailOutboundTransaction::do_command() {
    status = 0;
    dprintfx(D_SCALEACROSS, "SA:%s:Distributing Step %s failed, report main CM.\n", kFn, step_id_.data());
    stream_->encode();
    if (!stream_->route(step_id_)) {
        dprintfx(D_ALWAYS, "SA:%s:can't send step id\n", kFn);
        return;
    }
    if (!stream_->route(flag_)) {
        dprintfx(D_ALWAYS, "SA:%s:can't send failed reason\n", kFn);
        return;
    }
    if (!stream_->route(cluster_) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "SA:%s:can't send cluster name\n", kFn);
        return;
    }
    stream_->decode();
    int ack = 0;
    if (!stream_->skiprecord() || !stream_->route(ack)) {
        dprintfx(D_ALWAYS, "%s:can't receive ack\n", kFn);
        return;
    }
    status = 1;
}

// With retryLimit 5 the sixth failure gives up, and the log line then says 6 times.
int DistributeFailOutboundTransaction::reInit(int) {
    ++retryCount;
    if (retryCount <= retryLimit) {
        return 1;
    }
    dprintfx(D_ALWAYS,
             "SA:(%s): Sched tried to report failue of distribution of job %s to central manager %d times. "
             "Giving up.\n",
             kFn, step_id_.data(), retryCount);
    return 0;
}
