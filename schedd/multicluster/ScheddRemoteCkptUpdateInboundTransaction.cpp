/*
 * Receives the outcome of a checkpoint and turns it into return data for the command that ordered
 * it. do_command decodes the update, acknowledges it, checks that it names a command and that the
 * sending cluster may answer that command, and then calls sendCkptUpdateData. The acknowledgement
 * comes before those checks, so it confirms receipt even when the update is dropped afterwards.
 */
#include "schedd/multicluster/ScheddRemoteCkptUpdateInboundTransaction.h"

#include <cerrno>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/ServedComponent.h"
#include "schedd/ckpt/ScheddCkptUpdateData.h"
#include "schedd/multicluster/ReturnPath.h"

namespace {

const char* kName = "ScheddRemoteCkptUpdateInbound";

}  // namespace

void ScheddRemoteCkptUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void ScheddRemoteCkptUpdateInboundTransaction::do_command()";
    Ref<ScheddCkptUpdateData> update(new ScheddCkptUpdateData(served<StepLifecycle>(*this)), fn);
    dprintfx(D_SCALEACROSS,
             "(ZIDORA) ScheddRemoteCkptUpdateInbound::do_command:Receiving CkptUpdate data.\n");
    dprintfx(D_TRANSACTION, "@@@ RemoteCkptUpdate\n");
    // route_decode works through an Element pointer; it starts out at update, and the code below
    // reads the received values from update itself.
    Element* target = update.get();
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(
            D_ALWAYS,
            "(ZIDORA) ScheddRemoteCkptUpdateInbound::do_command: Could not receive checkpoint update data, "
            "errno=%d.\n",
            errno);
        status = 0;
        return;
    }
    dprintfx(D_SCALEACROSS,
             "(ZIDORA) ScheddRemoteCkptUpdateInbound::do_command: %s Received CkptUpdate, event = %s.\n",
             update->stepId().data(), update->eventName());
    stream_->encode();
    int one = 1;
    if (!stream_->route(one) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS,
                 "(ZIDORA) ScheddRemoteCkptUpdateInbound::do_command: Could not send ack after receiving "
                 "checkpoint "
                 "update data, errno=%d.\n",
                 errno);
        status = 0;
        return;
    }
    const RemoteCmdParms* r = update->remote();
    // sendCkptUpdateData uses the routing without a test of its own, so an update without one has
    // to stop here.
    if (r == nullptr) {
        dprintfx(D_ALWAYS,
                 "(ZIDORA) %s: The checkpoint update of step %s names no command to return it to.\n", kName,
                 update->stepId().data());
        return;
    }
    // Over a link the answer goes back only to the cluster that sent it.
    PeerIdentity who = PeerIdentity::of(*stream_);
    // A peer of this cluster passes without the comparison. An update that cluster B sends over
    // the link for a command of cluster C is logged and goes no further.
    if (who.fromOtherCluster() && !(who.cluster() == r->issuingCluster)) {
        dprintfx(
            D_ALWAYS,
            "(ZIDORA) %s: The checkpoint update of step %s from cluster %s for a command of cluster %s is "
            "dropped.\n",
            kName, update->stepId().data(), who.cluster().data(), r->issuingCluster.data());
        return;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) ScheddRemoteCkptUpdateInbound::do_command: Call skiprecord.\n");
    sendCkptUpdateData(update.get());
}

// Expects an update whose remote() is not null. It copies the checkpoint's values into a
// CkptReturnData addressed to the command's origin host and port.
void ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData(ScheddCkptUpdateData* update) {
    static const char* fn =
        "void ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData(ScheddCkptUpdateData*)";
    dprintfx(D_SCALEACROSS,
             "(ZIDORA) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Send CkptUpdate back to "
             "waiting command.\n");
    const RemoteCmdParms* r = update->remote();
    Ref<CkptReturnData> data(new CkptReturnData(), fn);
    const bool ended =
        update->event() == CkptUpdateData::ENDED || update->event() == CkptUpdateData::ENDED_VACATE;
    // STARTED gives 0 whatever the return code. ENDED and ENDED_VACATE give 0 with return code 0
    // and -1 with another, say 5; any further event gives -1. The unreduced code still travels in
    // ckptReturnCode.
    data->rc = ended && update->returnCode() == 0 ? 0 : (update->event() == CkptUpdateData::STARTED ? 0 : -1);
    data->type = 1;
    data->cmd = 135;
    data->returnKind = 0;
    data->flags = 1;
    data->desthostname = r->origHostName;
    data->socketport = r->socketPort;
    data->stepId = update->stepId();
    data->event = update->event();
    data->startTime = update->startTime();
    data->endTime = update->endTime();
    data->ckptReturnCode = update->returnCode();
    data->messages = update->message();
    dprintfx(
        D_SCALEACROSS,
        "(ZIDORA) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Call sendReturnData to send "
        "return data to the local outbound Schedd. OrigClusterName = %s, LocalOutboundSchedd = %s\n",
        r->issuingCluster.data(), r->localInboundSchedd.data());
    // Appended, so it must follow the assignment of the update's message above, which would wipe
    // it out.
    data->messages +=
        kz_format("The remote Schedd %s is returning a CkptUpdate to the local outbound Schedd.\n",
                  r->localInboundSchedd.data());
    // The result is not looked at: a failure to queue is logged further down, and the sender has
    // had its acknowledgement already.
    send_return_data(data.get(), r->issuingCluster, r->localInboundSchedd);
}
