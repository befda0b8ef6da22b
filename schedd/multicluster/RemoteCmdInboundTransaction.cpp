/*
 * Takes a user's command from a process in this cluster and hands it to a
 * RemoteCmdOutboundTransaction for the target cluster. do_command decodes the parameters,
 * acknowledges them, rewrites their source and looks up the target's inbound hosts. The
 * acknowledgement divides the error paths: before it a failure is told on this stream, after it
 * through send_cmd_return_data. Once the outbound transaction is queued, reporting the outcome is
 * that transaction's work.
 */
#include "schedd/multicluster/RemoteCmdInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/multicluster/RemoteCmdOutboundTransaction.h"
#include "schedd/multicluster/RemoteJobs.h"
#include "schedd/multicluster/ReturnPath.h"

namespace {
const char* kName = "RemoteCmdInbound";
}  // namespace

// Uid 0 passes, as a negative uid is what counts as unproved. do_command copies uid and host into
// the parameters as the command's source, so both must be present here.
int RemoteCmdInboundTransaction::commandFilter() {
    PeerIdentity peer = PeerIdentity::of(*stream_);
    if (peer.uid() >= 0 && !peer.host().empty()) {
        return 0;
    }
    dprintfx(D_ALWAYS, "(ZIDORA)%s: A remote command from %s is refused: its sender is not proved.\n", kName,
             peer.describe().data());
    return 1;
}

bool RemoteCmdInboundTransaction::sendAck(int value) {
    stream_->encode();
    if (stream_->route(value) && stream_->endofrecord(1)) {
        return true;
    }
    dprintfx(D_ALWAYS, "(ZIDORA)RemoteCmdInbound: Error sending ack to command process.\n");
    return false;
}

// A kind not named here is refused, so a new class of parameters has to be added to this switch
// before it can travel.
bool RemoteCmdInboundTransaction::relayed(const CmdParms* parms) {
    switch (parms->sub_type()) {
        case KZ_CANCEL_PARMS:
        case KZ_HOLD_PARMS:
        case KZ_PRIO_PARMS:
        case KZ_MODIFY_PARMS:
        case KZ_CKPT_PARMS:
        case KZ_QUERY_PARMS:
            return true;
        default:
            return false;
    }
}

void RemoteCmdInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ RemoteCmd\n");
    stream_->decode();
    Element* e = nullptr;
    CmdParms* parms = nullptr;
    if (Element::route_decode(*stream_, e) && e != nullptr) {
        parms = dynamic_cast<CmdParms*>(e);
    }
    // An element of another class leaves parms null while e is set. That case, missing routing and
    // a kind that is not relayed all end here, where e must still be discarded by hand because no
    // Ref holds it yet.
    if (parms == nullptr || parms->remote() == nullptr || !relayed(parms)) {
        dprintfx(D_ALWAYS, "(ZIDORA)RemoteCmdInbound: Cannot receive command parameters.\n");
        if (e != nullptr) {
            kz_discard_received(e);
        }
        sendAck(-1);
        status = 0;
        return;
    }
    // From here the Ref keeps the parameters alive, so the early returns below need no discard.
    Ref<CmdParms> held(parms, kName);
    dprintfx(D_SCALEACROSS, "(ZIDORA)RemoteCmdInbound: Received command parameters of kind %s.\n",
             parms->type_name());
    sendAck(0);

    // The source of the command is what its connection proved, never what it wrote.
    const PeerIdentity peer = PeerIdentity::of(*stream_);
    RemoteCmdParms* r = parms->remote();
    // These fields must be rewritten before the host lookup, because its failure answers are
    // already sent by way of r.
    r->issuingCluster = RemoteJobs::localClusterName();
    r->localInboundSchedd = KzConfig::local_host_name();
    r->origHostName = peer.host();
    r->issuingUser = peer.userName();
    parms->userName(peer.userName());
    parms->uid(static_cast<int>(peer.uid()));
    parms->cmdType(0);
    dprintfx(D_SCALEACROSS,
             "(ZIDORA)RemoteCmdInbound: The remote command of %s (uid %d) on %s for cluster %s, answered at "
             "port %d.\n",
             parms->userName().data(), parms->uid(), r->origHostName.data(), r->remoteCluster.data(),
             r->socketPort);

    SimpleVector<string> hosts(0, 5);
    string error;
    // 3: a configured cluster that names no inbound job managers (answered as an empty list).
    const int listed = getRemoteInboundScheddList(r->remoteCluster, hosts, error);
    // Result 3 passes on to the next test, which words its own message; other nonzero results are
    // reported with the text left in error.
    if (listed != 0 && listed != 3) {
        string text = kz_format("%s: %s\n", "RemoteCmd", error.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "RemoteCmdInboundTransaction::do_command", text.data());
        send_cmd_return_data(r, 1, 1, -9, -2, text);
        return;
    }
    if (listed == 3 || hosts.size() == 0 || hosts[0].empty()) {
        string text =
            kz_format("%1$s: 8393-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                      "RemoteCmd", r->remoteCluster.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "RemoteCmdInboundTransaction::do_command", text.data());
        send_cmd_return_data(r, 1, 1, -9, -2, text);
        return;
    }
    dprintfx(D_SCALEACROSS, "(ZIDORA)RemoteCmdInbound: Sending the remote command to inbound Schedd %s.\n",
             hosts[0].data());
    // The code is set before queueing because the parameters travel with it.
    parms->cmdCode(142);
    auto* t = new RemoteCmdOutboundTransaction(parms, hosts);
    Ref<OutboundTransAction> queued(t, kName);
    // This queues for the first host alone. Moving on to later hosts is done by reInit of the
    // outbound transaction, after failed attempts.
    if (!t->queueOnCurrent()) {
        string text = kz_format(
            "%s8394-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
            "RemoteCmd: ", r->remoteCluster.data());
        dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "RemoteCmdInboundTransaction::do_command", text.data());
        send_cmd_return_data(r, 1, 1, -9, -2, text);
    }
}
