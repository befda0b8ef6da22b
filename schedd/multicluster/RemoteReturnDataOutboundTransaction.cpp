/*
 * Sends one return data element and waits for its acknowledgement, with reInit limiting the
 * repeats. The element is shared with the caller, so the transaction holds a counted reference
 * from constructor to destructor and can still read it for the log on its last attempt.
 */
#include "schedd/multicluster/RemoteReturnDataOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/stream/KzStream.h"

namespace {
const char* kLabel = "RemoteReturnDataOutboundTransaction";
}  // namespace

RemoteReturnDataOutboundTransaction::RemoteReturnDataOutboundTransaction(ReturnData* data, int destination)
    : OutboundTransAction(136, SOCKET_STREAM), data_(data) {
    source_kind = KIND_SCHEDD;
    destination_kind = destination;
    // data_ is a plain pointer, so this reference must be matched by the rel_ref in the
    // destructor, under the same label.
    data_->get_ref(kLabel);
}

RemoteReturnDataOutboundTransaction::~RemoteReturnDataOutboundTransaction() {
    data_->rel_ref(kLabel);
}

void RemoteReturnDataOutboundTransaction::do_command() {
    stream_->set_command(routeFlag());
    stream_->encode();
    Element* e = data_;
    if (!(status = stream_->route(e) && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "(ZIDORA) RemoteReturnData: Cannot send return data of job %s to %s port %d.\n",
                 data_->jobId.data(), data_->desthostname.data(), data_->socketport);
        return;
    }
    int ack = 0;
    stream_->decode();
    // skiprecord steps to the record of the answer; without it the read would not start there.
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        dprintfx(D_ALWAYS, "(ZIDORA) RemoteReturnData: No acknowledgement for return data of job %s.\n",
                 data_->jobId.data());
    }
}

// The count is raised before the comparison: with a limit of 2, calls one and two return 1 and the
// third, at 3, returns 0, which makes three attempts with the first.
int RemoteReturnDataOutboundTransaction::reInit(int) {
    if (++retryCount > retryLimit) {
        dprintfx(D_ALWAYS, "(ZIDORA) RemoteReturnData: Giving up return data of job %s for %s port %d: %s",
                 data_->jobId.data(), data_->desthostname.data(), data_->socketport, data_->messages.data());
        return 0;
    }
    return 1;
}
