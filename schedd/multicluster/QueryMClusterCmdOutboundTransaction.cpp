#include "schedd/multicluster/QueryMClusterCmdOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/PeerVersion.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/multicluster/QueryRemoteJobOutboundTransaction.h"
#include "schedd/multicluster/ReturnPath.h"

namespace {
const char* kName = "QueryMClusterCmdOutboundTransaction";
constexpr const char* kPeer = "Schedd";

void answer(const RemoteCmdParms* r, QMclusterReturnData* data, int rc, const string& text) {
    Ref<QMclusterReturnData> held(data != nullptr ? data : new QMclusterReturnData(), kName);
    held->rc = rc;
    held->type = 1;
    held->flags = 1;
    held->cmd = r->origCmd;
    held->desthostname = r->origHostName;
    held->socketport = r->socketPort;
    held->messages = text;
    send_return_data(held.get(), r->issuingCluster, r->localInboundSchedd);
}

}  // namespace

void sendQueryMClusterAnswer(const RemoteCmdParms* r, int rc, const string& text) {
    answer(r, nullptr, rc, text);
}

QueryMClusterCmdOutboundTransaction::QueryMClusterCmdOutboundTransaction(QueryParms* parms)
    : RemoteParmsOutboundTransaction(141, parms, -1) {
    retryLimit = 5;
}

void QueryMClusterCmdOutboundTransaction::fail(const string& text) {
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", kName, text.data());
    messages += text;
}

void QueryMClusterCmdOutboundTransaction::do_command() {
    resultCode = 0;
    const RemoteCmdParms* r = parms_->remote();
    const string header = makeQueryDebugHeader(r) + ": ";
    dprintfx(D_SCALEACROSS,
             "(ZIDORA)QueryMClusterCmdOutboundTransaction::do_command: Sending query mcluster request to "
             "Schedd.\n");
    stream_->encode();
    Element* e = parms_.get();
    if (!(status = stream_->route(e))) {
        fail(kz_format("%s8394-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n",
                       header.data(), kPeer));
        return;
    }
    if (!(status = stream_->endofrecord(1))) {
        fail(kz_format("%s8394-854 An error occurred sending endofrecord. Will Retry.\n", header.data()));
        return;
    }
    stream_->decode();
    int n = 0;
    if (!(status = stream_->skiprecord() && stream_->route(n))) {
        fail(kz_format(
            "%s8394-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will Retry.\n",
            header.data()));
        return;
    }
    Ref<QMclusterReturnData> data(new QMclusterReturnData(), kName);
    if (n < 0) {
        resultCode = -5;
        fail(kz_format(
            "%s8394-856 A bad ack (<0) was received while reading the MCluster objects from the Schedd.\n",
            header.data()));
    } else if (n > 0) {
        if (!(status = stream_->skiprecord())) {
            fail(kz_format("%s8394-859 The %s route from the %s failed. Will retry.\n", header.data(),
                           "KzMCluster", kPeer));
            return;
        }
        for (int i = 0; i < n; ++i) {
            Ref<KzMCluster> m(new KzMCluster(), kName);
            if (!(status = m->routeFastPath(*stream_))) {
                fail(kz_format("%s8394-859 The %s route from the %s failed. Will retry.\n", header.data(),
                               "KzMCluster", kPeer));
                return;
            }
            data->addCluster(m.get());
        }
        if (current_peer_version() > 131 && (!stream_->route(data->version) || data->version.empty())) {
            dprintfx(D_ALWAYS, "(ZIDORA)%s:  Error receiving version\n", header.data());
        }
    }
    answer(r, data.get(), resultCode, messages);
}

int QueryMClusterCmdOutboundTransaction::reInit(int) {
    ++retryCount;
    if (retryCount <= retryLimit) {
        return 1;
    }
    giveUp();
    return 0;
}

void QueryMClusterCmdOutboundTransaction::giveUp() {
    const RemoteCmdParms* r = parms_->remote();
    const string header = makeQueryDebugHeader(r) + ": ";
    if (resultCode == 0) {
        resultCode = -9;
    }
    fail(kz_format(
        "%s8394-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
        header.data(), kPeer, retryCount));
    answer(r, nullptr, resultCode, messages);
}
