#include "schedd/multicluster/QueryMClusterCmdInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/KwDaemon.h"

void QueryMClusterCmdInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ QueryMClusterCmd\n");
    // The query's parameters name nothing this answer depends on: they are read and dropped.
    stream_->decode();
    Element* e = nullptr;
    if (Element::route_decode(*stream_, e) && e != nullptr) {
        kz_discard_received(e);
    }
    KwDaemon::queryMClusterCommand(*stream_);
}
