/*
 * Relays a command's parameters to the central manager and reports the outcome as return data to
 * the cluster that issued it. do_command sends the parameters, waits for the acknowledgement and
 * reports success, while reInit counts the attempts and reports failure once they are used up.
 * Both take the return path from the routing inside the parameters.
 */
#include "schedd/multicluster/UserCmdOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "schedd/multicluster/ReturnPath.h"

UserCmdOutboundTransaction::UserCmdOutboundTransaction(int code, CmdParms* parms)
    : RemoteParmsOutboundTransaction(code, parms, -1) {}

void UserCmdOutboundTransaction::do_command() {
    int ack = 0;
    // Only SENT goes on to the success message; the other results return without telling the
    // command anything, which is left to reInit when it gives up.
    switch (sendParms(ack)) {
        case NOT_ROUTED:
            dprintfx(D_ALWAYS, "(ZIDORA)UserCmdOutbound: Cannot send parameters to CM.\n");
            return;
        case NO_END_OF_RECORD:
            dprintfx(D_ALWAYS, "(ZIDORA)UserCmdOutbound: Error sending endofrecord.\n");
            return;
        case NO_ACK:
            dprintfx(D_ALWAYS,
                     "(ZIDORA)UserCmdOutbound: Cannot receive acknowledgement from central manager.  "
                     "Willretry. \n");
            return;
        case SENT:
            break;
    }
    // The routing may be null, so each field read from it here has a fallback for the text.
    const RemoteCmdParms* r = parms_->remote();
    dprintfx(D_SCALEACROSS, "(ZIDORA) UserCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
    dprintfx(D_SCALEACROSS,
             "(ZIDORA)UserCmdOutbound: SendReturnData to send return data to the local inboundSchedd. "
             "OrigHostName = %s, SocketPort = %d, clusterName = %s, transaction_rc = %d\n",
             r != nullptr ? r->origHostName.data() : "", r != nullptr ? r->socketPort : -1,
             r != nullptr ? r->issuingCluster.data() : "", 0);
    string text = kz_format("The remote command has been sent to the central manager in cluster %s.\n",
                            r != nullptr ? r->remoteCluster.data() : "");
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: %s", "UserCmdOutboundTransaction::do_command", text.data());
    send_cmd_return_data(r, 0, 1, 135, 1, text);
}

// The argument is ignored in favour of the transaction's own count. Counting from 0 with a
// retryLimit of 3, the first three calls return 1 for another attempt; the fourth makes the count
// 4, sends the failure and returns 0.
int UserCmdOutboundTransaction::reInit(int) {
    ++retryCount;
    if (retryCount <= retryLimit) {
        return 1;
    }
    dprintfx(D_ALWAYS, "(ZIDORA)UserCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n",
             retryCount);
    const RemoteCmdParms* r = parms_->remote();
    string text = kz_format(
        "%s8394-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
        "RemoteCmd: ", r != nullptr ? r->remoteCluster.data() : "");
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "UserCmdOutboundTransaction::reInit", text.data());
    send_cmd_return_data(r, 0, 1, 135, -9, text);
    return 0;
}
