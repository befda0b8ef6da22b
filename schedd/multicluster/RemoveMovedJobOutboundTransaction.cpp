/*
 * Tells another job manager how the move of its job ended. send builds the transaction and queues
 * it on the machine's schedd queue; do_command later writes the request and reads the answer, and
 * reInit decides whether another attempt is allowed. The job id, result and host are kept in the
 * object, so a repeated attempt sends the same data.
 */
#include "schedd/multicluster/RemoveMovedJobOutboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/stream/KzStream.h"

namespace {
const char* kName = "Kelda_schedd";
const char* kLabel = "RemoveMovedJobOutboundTransaction";
}  // namespace

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(const string& job_id, int result)
    : OutboundTransAction(144, SOCKET_STREAM), jobId_(job_id), result_(result) {
    source_kind = KIND_SCHEDD;
    destination_kind = KIND_SCHEDD;
}

bool RemoveMovedJobOutboundTransaction::send(const string& host, const string& job_id, int result) {
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), kLabel);
    auto* km = dynamic_cast<KzMachine*>(m.get());
    auto* t = new RemoveMovedJobOutboundTransaction(job_id, result);
    // Holds a reference through the queueing, so a transaction that no queue took is released on
    // return.
    Ref<OutboundTransAction> held(t, kLabel);
    t->host_ = host;
    if (km == nullptr || km->queues().queueSchedd(t) == 0) {
        dprintfx(D_ALWAYS, "%s: Cannot queue the outcome %d of moving job %s to the schedd on %s.\n", kName,
                 result, job_id.data(), host.data());
        return false;
    }
    return true;
}

void RemoveMovedJobOutboundTransaction::do_command() {
    stream_->set_command(routeFlag());
    stream_->encode();
    if (!(status = stream_->route(jobId_) && stream_->route(result_) && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", kName, host_.data());
        return;
    }
    int ack = 0;
    stream_->decode();
    // The answer lies in a record of its own, so the stream must move to that record before the
    // int is read.
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", kName, host_.data());
        return;
    }
    if (ack != 1) {
        // An answer such as -1 arrived intact, so status has to be cleared by hand to count as a
        // failure.
        status = 0;
    }
}

int RemoveMovedJobOutboundTransaction::reInit(int) {
    // The count rises before the test: calls 1 to 5 return 1, the sixth compares 6 with 5 and
    // gives up.
    if (++retryCount <= retryLimit) {
        return 1;
    }
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n", kName, jobId_.data(),
             host_.data());
    return 0;
}
