/*
 * Sends a modification to the central manager and turns the answer into a ModifyReturnData for the
 * cluster that issued the command. The base class's sendParms() does the sending and says how far
 * it got, and do_command() sets result_ to match. A failed attempt sends the issuer nothing; only
 * when reInit() runs out of retries does it report the failure.
 */
#include "schedd/multicluster/ModifyCmdOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/JobRoute.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/multicluster/ReturnPath.h"

namespace {

const char* kLabel = "ModifyCmdOutboundTransaction";

// One element of the central manager's error answer, converted by convert; false when none could be read.
template <class Convert>
bool read_list(KzStream& stream, Convert convert) {
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || e == nullptr) {
        return false;
    }
    // convert has to copy what it needs, since the element is given up on the next line.
    bool ok = convert(e);
    kz_discard_received(e);
    return ok;
}

}  // namespace

ModifyCmdOutboundTransaction::ModifyCmdOutboundTransaction(KzModifyParms* parms)
    : RemoteParmsOutboundTransaction(35, parms, -1) {}

void ModifyCmdOutboundTransaction::do_command() {
    dprintfx(D_SCALEACROSS, "(ZIDORA)ModifyCmdOutbound::do_command: Sending modify request to CM.\n");
    // Cleared for each attempt, because a retry runs on the same object and would otherwise start
    // with the last failure's -1.
    result_ = 0;
    int ack = 0;
    switch (sendParms(ack)) {
        case NOT_ROUTED:
            dprintfx(D_ALWAYS, "(ZIDORA)ModifyCmdOutbound: Cannot send parameters to CM.\n");
            result_ = -1;
            return;
        case NO_END_OF_RECORD:
            dprintfx(D_ALWAYS, "(ZIDORA)ModifyCmdOutbound: Error sending endofrecord.\n");
            result_ = -1;
            return;
        case NO_ACK:
            dprintfx(D_ALWAYS,
                     "(ZIDORA)ModifyCmdOutbound: Cannot receive acknowledgement from central manager.  "
                     "Willretry.\n");
            result_ = -1;
            return;
        case SENT:
            break;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) ModifyCmdOutbound::do_command: Received ack = %d.\n", ack);
    const RemoteCmdParms* r = parms_->remote();
    // Without routing there is no issuing cluster to answer, so the attempt ends here with result_
    // still 0.
    if (r == nullptr) {
        return;
    }
    Ref<ModifyReturnData> data(new ModifyReturnData(), kLabel);
    data->flags = 1;
    data->type = 1;
    data->cmd = 135;
    data->returnKind = 0;
    data->desthostname = r->origHostName;
    data->socketport = r->socketPort;
    if (ack == 0) {
        dprintfx(D_SCALEACROSS,
                 "(ZIDORA)ModifyCmdOutbound: Received an ack indicating the command has been sent to CM.\n");
        data->rc = 0;
        data->messages = kz_format("The remote command has been sent to the central manager in cluster %s.\n",
                                   r->remoteCluster.data());
        send_return_data(data.get(), r->issuingCluster, r->localInboundSchedd);
        return;
    }
    result_ = -2;
    Vector<int> ints(0, 5);
    Vector<string> strings(0, 5);
    // Filled only by a central manager of version 150 or later; with 149 it stays empty and is
    // returned that way.
    Vector<string> strings2(0, 5);
    // The answer's lists come in the next record; a central manager of 149 or below sends two.
    if (!(status = stream_->skiprecord()) ||
        !read_list(*stream_, [&](Element* e) { return element_int_vector(e, ints) != 0; }) ||
        !read_list(*stream_, [&](Element* e) { return e->type() == KZ_ARRAY && e->to_vector(strings); }) ||
        (stream_->peer_version() > 149 &&
         !read_list(*stream_, [&](Element* e) { return e->type() == KZ_ARRAY && e->to_vector(strings2); }))) {
        dprintfx(D_ALWAYS, "(ZIDORA)ModifyCmdOutbound: Cannot receive the error answer from CM.\n");
        result_ = -1;
        // A list of the wrong kind can fail while the stream itself is in order and status still
        // good; clearing it makes this a failed attempt.
        status = 0;
        return;
    }
    dprintfx(D_SCALEACROSS,
             "(ZIDORA)ModifyCmdOutbound: Received an ack Received an ack indicating an error from CM. "
             "transaction_rc = %d\n",
             result_);
    data->rc = -2;
    data->ints = ints;
    data->strings = strings;
    data->strings2 = strings2;
    send_return_data(data.get(), r->issuingCluster, r->localInboundSchedd);
}

int ModifyCmdOutboundTransaction::reInit(int) {
    ++retryCount;
    // The result 1 asks for another attempt, 0 gives up. With a retryLimit of 3 the first three
    // failures return 1 and the fourth reports to the issuer.
    if (retryCount <= retryLimit) {
        return 1;
    }
    dprintfx(D_ALWAYS, "(ZIDORA)ModifyCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n",
             retryCount);
    const RemoteCmdParms* r = parms_->remote();
    string text = kz_format(
        "%s8394-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
        "RemoteCmd: ", r != nullptr ? r->remoteCluster.data() : "");
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "ModifyCmdOutboundTransaction::reInit", text.data());
    // Carries the same command number, 135, as the answers of do_command(), but -1 where a refusal
    // by the central manager has -2.
    send_cmd_return_data(r, 0, 1, 135, -1, text);
    return 0;
}
