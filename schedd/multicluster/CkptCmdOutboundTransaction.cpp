/*
 * Passes a checkpoint order on to another job manager and tells the command that asked for it how
 * that went. do_command makes one attempt, leaving its outcome in status and result_, and reInit
 * counts the failures and allows or ends the retries. The command's answer leaves from one of two
 * places: do_command after an acknowledged order whose answer flag is 0, or reInit when it gives
 * up.
 */
#include "schedd/multicluster/CkptCmdOutboundTransaction.h"

#include <cerrno>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/multicluster/ReturnPath.h"

// The reference keeps parms alive between attempts, since do_command encodes them afresh each time
// and reInit reads them for its message.
CkptCmdOutboundTransaction::CkptCmdOutboundTransaction(CkptParms* parms)
    : OutboundTransAction(94, SOCKET_STREAM), parms_(parms, "CkptCmdOutboundTransaction") {
    source_kind = KIND_SCHEDD;
    destination_kind = KIND_SCHEDD;
}

void CkptCmdOutboundTransaction::do_command() {
    const char* id = parms_->stepId().data();
    dprintfx(D_SCALEACROSS,
             "(ZIDORA)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n", id,
             parms_->type_name());
    // Cleared at each attempt, so a retry that succeeds does not keep the -1 of an earlier
    // failure.
    result_ = 0;
    stream_->encode();
    Element* e = parms_.get();
    if (!(status = stream_->route(e))) {
        dprintfx(D_ALWAYS,
                 "(ZIDORA)CkptCmdOutbound: %s Could not send ckpt parms for checkpoint order, errno=%d.\n",
                 id, errno);
        result_ = -1;
        return;
    }
    int ack = 0;
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(
            D_ALWAYS,
            "(ZIDORA)CkptCmdOutbound: %s Could not receive ack after sending checkpoint order, errno=%d.\n",
            id, errno);
        result_ = -1;
        return;
    }
    stream_->decode();
    // The acknowledgement has a record of its own, hence the skiprecord before it is read. Its
    // value is only logged: any integer that arrives counts as received.
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        dprintfx(
            D_ALWAYS,
            "(ZIDORA)CkptCmdOutbound: %s Could not receive ack after sending checkpoint order, errno=%d.\n",
            id, errno);
        result_ = -1;
        return;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
    const RemoteCmdParms* r = parms_->remote();
    // With the answer flag at 1 nothing is sent from here, as the answer comes later from the
    // step's job manager. status is already settled at this point, so the outcome of this reply
    // does not cause the order to be sent again.
    if (parms_->remoteAnswer() == 0 && r != nullptr) {
        dprintfx(D_SCALEACROSS,
                 "(ZIDORA)CkptCmdOutboundTransaction: SendReturnData to send  return data to the local "
                 "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s, "
                 "transaction_return_code = %d\n",
                 r->origHostName.data(), r->socketPort, r->issuingCluster.data(), 0);
        string text = kz_format("The remote command has been sent to the Schedd in cluster %s.\n",
                                r->remoteCluster.data());
        dprintfx(D_SCALEACROSS, "(ZIDORA) %s: %s", "CkptCmdOutboundTransaction::do_command", text.data());
        send_cmd_return_data(r, 0, 1, 135, 0, text);
    }
}

int CkptCmdOutboundTransaction::reInit(int) {
    const char* id = parms_->stepId().data();
    ++retryCount;
    dprintfx(D_ALWAYS, "(ZIDORA)CkptCmdOutboundTransaction::reInit: %s Unable to send checkpoint request.\n",
             id);
    // With retryLimit at 3, calls one to three return 1; the fourth has retryCount 4 and falls
    // through to the give-up, after four attempts.
    if (retryCount <= retryLimit) {
        return 1;
    }
    dprintfx(
        D_ALWAYS,
        "(ZIDORA)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to Schedd %d times. "
        "Giving up.\n",
        id, retryCount);
    // Set here as well because result_ still has its initial 0 if no attempt got as far as
    // do_command.
    result_ = -1;
    const RemoteCmdParms* r = parms_->remote();
    string text = kz_format(
        "%1$s: 8393-839 Request to checkpoint job step %2$s failed because the checkpoint order cannot be "
        "sent "
        "to the %3$s on node %4$s.\n",
        "CkptCmd", id, "Schedd", r != nullptr ? r->targetHost.data() : "");
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "CkptCmdOutboundTransaction::reInit", text.data());
    // The answer flag is not consulted on giving up: without an acknowledged order, a later answer
    // from the other job manager cannot be relied on.
    send_cmd_return_data(r, 0, 1, 135, -9, text);
    return 0;
}
