/*
 * Decodes a return data element, acknowledges it and passes it to RemoteJobs. Input that cannot be
 * used is answered with 0 and ends there; otherwise the 1 is sent before delivery starts, so the
 * sender does not wait for the listener and learns nothing of the delivery's outcome.
 */
#include "schedd/multicluster/RemoteReturnInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/JobArrival.h"
#include "schedd/ServedComponent.h"
#include "schedd/multicluster/RemoteJobs.h"

namespace {
const char* kName = "RemoteReturnInboundTransaction";
}  // namespace

void RemoteReturnInboundTransaction::do_command() {
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Received RemoteReturnCmd.\n", kName);
    stream_->decode();
    Element* e = nullptr;
    ReturnData* data = nullptr;
    if (Element::route_decode(*stream_, e) && e != nullptr) {
        // The cast gives null for an element of another type, which then takes the same path as a
        // failed decode.
        data = dynamic_cast<ReturnData*>(e);
    }
    if (data == nullptr) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Cannot returnData object.\n", kName);
        // An element of the wrong type was still created by the decode and has to be disposed of
        // here.
        if (e != nullptr) {
            kz_discard_received(e);
        }
        stream_->encode();
        int zero = 0;
        if (!stream_->route(zero) || !stream_->endofrecord(1)) {
            dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending ack = %d.\n", kName, 0);
        }
        status = 0;
        return;
    }
    // Keeps the data alive through both calls at the end of the method.
    Ref<ReturnData> held(data, kName);
    dprintfx(
        D_SCALEACROSS,
        "(ZIDORA) ReturnData data members: rc = %d, desthostname = %s socketport = %d type = %d, cmd = %d "
        "flags = %d timestamp = %d\nmessages = %s\n",
        data->rc, data->desthostname.data(), data->socketport, data->type, data->cmd, data->flags,
        data->timestamp, data->messages.data());
    stream_->encode();
    int one = 1;
    if (!stream_->route(one) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Error sending ack %d.\n", kName, 1);
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Sending return data to host %s.\n", kName,
             data->desthostname.data());
    RemoteJobs& remote = served<JobArrival>(*this).remote();
    // The result is not looked at: moveAnswered must see the data even when the listener cannot be
    // reached, because a job held here may depend on the answer.
    remote.deliverReturnData(data);
    remote.moveAnswered(data);
}
