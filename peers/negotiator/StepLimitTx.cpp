/*
 * Takes a step limit message from a host, answers it, and passes kinds 2 and 3 on as an order to
 * the execution daemon of that same host. The order repeats the step id and the kind, and the
 * daemon's answer to it is only logged.
 */
#include "peers/negotiator/StepLimitTx.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"

void StepLimitInboundTransaction::do_command() {
    logReceived();
    string id;
    int kind = 0;
    if (!stream_->route(id) || !stream_->route(kind)) {
        dprintfx(D_ALWAYS, "Cannot read the step limit from %s.\n", senderHost().data());
        status = 0;
        return;
    }
    const string host = senderHost();
    dprintfx(D_ALWAYS, "Step limit %d for step %s from %s.\n", kind, id.data(), host.data());
    // Answered before anything is forwarded, so the 1 confirms receipt and not that the daemon got
    // the order.
    answer(1);
    if (kind != 2 && kind != 3) {
        return;
    }
    Ref<Machine> m =
        Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), "StepLimitInboundTransaction");
    auto* km = dynamic_cast<KzMachine*>(m.get());
    // An unknown machine and a queue that does not take the order end in the same log line; the
    // sender has its answer by then.
    if (km == nullptr || !km->queues().queueStartd(new StepLimitOrderOutboundTransaction(id, kind))) {
        dprintfx(D_ALWAYS, "No queue to the execution daemon on %s for the step limit of %s.\n", host.data(),
                 id.data());
    }
}

StepLimitOrderOutboundTransaction::StepLimitOrderOutboundTransaction(const string& step_id, int type)
    : OutboundTransAction(NEG_STEP_LIMIT, SOCKET_STREAM), step_id_(step_id), type_(type) {
    source_kind = KIND_CENTRAL_MANAGER;
    destination_kind = KIND_STARTD;
}

void StepLimitOrderOutboundTransaction::do_command() {
    stream_->encode();
    string id = step_id_;
    int type = type_;
    if (!(status = stream_->route(id) && stream_->route(type) && stream_->endofrecord(1))) {
        return;
    }
    stream_->decode();
    int ack = 0;
    // Without a readable answer the status is false and nothing is logged here.
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        return;
    }
    MachineQueue* q = queue();
    dprintfx(D_ALWAYS, "Step limit order %d for step %s answered %d by %s.\n", type_, step_id_.data(), ack,
             q != nullptr ? q->host().data() : "");
}
