/*
 * Reads an optional list of cluster names, then walks the multicluster table and queues a reset
 * for the central manager of each chosen remote cluster. The request is read in full before a
 * cluster is touched. The closing answer of 1 confirms receipt, not the number of resets: it is
 * sent as well when no multicluster is configured or no cluster was chosen.
 */
#include "schedd/multicluster/RefetchJobsInboundTx.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/lib/Vector.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/ResetCMOutboundTransaction.h"

void RefetchJobsInboundTx::do_command() {
    static const char* fn = "virtual void RefetchJobsInboundTx::do_command()";
    dprintfx(D_TRANSACTION, "@@@ RefetchJobsTx\n");
    int has_list = 0;
    Vector<string> names(0, 5);
    // Names are read for a flag of exactly 1. A flag of 2 would read none and be handled below
    // like a request without a list.
    if (!(status = stream_->route(has_list)) || (has_list == 1 && !(status = names.route(*stream_)))) {
        dprintfx(D_ALWAYS, "%s: Error encountered receiving cluster list.\n", fn);
        return;
    }
    KzCluster* cluster = KzConfig::processCluster();
    Ref<KzMCluster> local =
        cluster->multicluster() ? Ref<KzMCluster>::adopt(cluster->getMCluster(), fn) : Ref<KzMCluster>();
    if (!local) {
        dprintfx(D_ALWAYS, "%s: Multi-cluster environment is not configured.\n", fn);
    } else {
        for (Ref<KzMCluster>& remote : KzMCluster::members()) {
            if (remote.get() == local.get() || remote->isLocal()) {
                continue;
            }
            if (has_list == 1) {
                if (!names.find(remote->name())) {
                    continue;
                }
                if (remote->set_cluster_up(1)) {
                    // It was down: its central manager may have changed meanwhile.
                    cluster->requestRemoteCMContact(remote.get());
                }
            } else if (!remote->flagIsSet(KzMCluster::MC_SCALE_ACROSS_MEMBER)) {
                continue;
            }
            // Both flags must be set: a cluster that is up but whose central manager has not been
            // contacted gets no reset in this pass.
            if (remote->flagIsSet(KzMCluster::MC_CLUSTER_UP) &&
                remote->flagIsSet(KzMCluster::MC_CM_CONTACTED)) {
                dprintfx(D_ALWAYS, "%s: Queuing reset to cluster %s.\n", fn, remote->name().data());
                remote->queueCM(new ResetCMOutboundTransaction(180));
            }
        }
    }
    int one = 1;
    stream_->encode();
    if (!(status = stream_->route(one)) || !(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s: Cannot send the answer to the central manager.\n", fn);
    }
}
