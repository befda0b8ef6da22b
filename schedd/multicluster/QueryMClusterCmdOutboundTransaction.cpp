/*
 * Reads a counted list of multicluster records from a job manager and returns it for the base
 * class to send on. The count comes in a record of its own, and a second record is read only when
 * the count is above zero. Null makes the base class treat the attempt as failed, while a non-null
 * result is sent at once, even with an error code.
 */
#include "schedd/multicluster/QueryMClusterCmdOutboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/PeerVersion.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/multicluster/QueryRemoteJobOutboundTransaction.h"

namespace {
const char* kName = "QueryMClusterCmdOutboundTransaction";
}  // namespace

void sendQueryMClusterAnswer(const RemoteCmdParms* r, int rc, const string& text) {
    sendQueryAnswer(r, new QMclusterReturnData(), rc, text);
}

QueryMClusterCmdOutboundTransaction::QueryMClusterCmdOutboundTransaction(QueryParms* parms)
    : QueryStatusOutboundTransaction(141, parms, kName, "Schedd") {}

ReturnData* QueryMClusterCmdOutboundTransaction::readAnswer(const string& header) {
    int n = 0;
    if (!stream_->skiprecord() || !stream_->route(n)) {
        fail(kz_format(
            "%s8394-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will Retry.\n",
            header.data()));
        return nullptr;
    }
    Ref<QMclusterReturnData> data(new QMclusterReturnData(), kName);
    if (n < 0) {
        resultCode = -5;
        fail(kz_format(
            "%s8394-856 A bad ack (<0) was received while reading the MCluster objects from the Schedd.\n",
            header.data()));
        return data.release();
    }
    if (n == 0) {
        return data.release();
    }
    // unreadable sets the result to -5; putting back the saved value, 0 from the start of the
    // attempt, means that giveUp reports -9 if this was the last attempt.
    const int kept = resultCode;
    if (!stream_->skiprecord()) {
        unreadable(header, "KzMCluster");
        resultCode = kept;
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        Ref<KzMCluster> m(new KzMCluster(), kName);
        if (!m->routeFastPath(*stream_)) {
            unreadable(header, "KzMCluster");
            resultCode = kept;
            return nullptr;
        }
        data->addCluster(m.get());
    }
    // A peer at 131 skips this read and one at 132 makes it. A missing or empty version is only
    // logged, and the records are still returned.
    if (current_peer_version() > 131 && (!stream_->route(data->version) || data->version.empty())) {
        dprintfx(D_ALWAYS, "(ZIDORA)%s:  Error receiving version\n", header.data());
    }
    return data.release();
}

ReturnData* QueryMClusterCmdOutboundTransaction::emptyAnswer() {
    return new QMclusterReturnData();
}
