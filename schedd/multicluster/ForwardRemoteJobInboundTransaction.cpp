/*
 * Checks who is sending in commandFilter(), then has do_command() pass the stream on to
 * JobArrival, which reads the job from it.
 */
#include "schedd/multicluster/ForwardRemoteJobInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/JobArrival.h"
#include "schedd/ServedComponent.h"

int ForwardRemoteJobInboundTransaction::commandFilter() {
    const PeerIdentity peer = PeerIdentity::of(*stream_);
    // All five conditions must hold: a root job manager daemon on a host without a machine stanza
    // here is still turned away. The result 0 admits the command, 1 refuses it.
    if (!peer.fromOtherCluster() && peer.isDaemon() && peer.uid() == 0 && peer.kind() == KIND_SCHEDD &&
        KzConfig::get_stanza(peer.host(), KZ_MACHINE_STANZA) != nullptr) {
        return 0;
    }
    dprintfx(D_ALWAYS,
             "(ZIDORA) ForwardRemoteJobCmd: A job from %s is refused: only a job manager of this cluster "
             "forwards jobs.\n",
             peer.describe().data());
    return 1;
}

void ForwardRemoteJobInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void ForwardRemoteJobInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ ForwardRemoteJobCmd\n");
    served<JobArrival>(*this).jobArrivedFromSubmit(*stream_);
}
