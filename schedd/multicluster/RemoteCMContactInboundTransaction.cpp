/*
 * Tells a job manager of another cluster which central managers this cluster has and which port
 * its negotiator uses. The filter and do_command both ask
 * RemoteJobInboundTransaction::provedCluster for the sender's cluster: the filter to decide,
 * do_command to name it in the log. The answer joins the manager in use, taken from ManagerLinks,
 * with the configured list.
 */
#include "schedd/multicluster/RemoteCMContactInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/lib/Vector.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ServedComponent.h"
#include "schedd/multicluster/RemoteJobInboundTransaction.h"

namespace {

const char* const kName = "RemoteCMContactInboundTransaction";

}  // namespace

// Returns 0 to admit the sender and 1 to refuse it. An empty name from provedCluster means that no
// other cluster was proved.
int RemoteCMContactInboundTransaction::commandFilter() {
    PeerIdentity peer = PeerIdentity::of(*stream_);
    if (!RemoteJobInboundTransaction::provedCluster(peer).empty()) {
        return 0;
    }
    dprintfx(D_ALWAYS,
             "%s: The request for this cluster's central manager from %s is refused: only a job manager of "
             "another configured cluster asks for it.\n",
             kName, peer.describe().data());
    return 1;
}

void RemoteCMContactInboundTransaction::do_command() {
    PeerIdentity peer = PeerIdentity::of(*stream_);
    string cluster = RemoteJobInboundTransaction::provedCluster(peer);
    string asking;
    if (!(status = stream_->route(asking))) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the request of the job manager on %s.\n", kName,
                 peer.host().data());
        return;
    }
    ManagerLinks& links = served<ManagerLinks>(*this);
    Vector<string> managers(0, 5);
    string current = links.frame().centralManagerName();
    // The manager in use goes in first and is left out of the loop below. With B in use and A, B,
    // C configured, the answer lists B, A, C; with none in use, the configured order stands.
    if (!current.empty()) {
        managers.insert(current);
    }
    Vector<string> configured(0, 5);
    if (const KzStanza* top = KzConfig::this_cluster) {
        top->get_list(KW_CENTRAL_MANAGER_LIST, configured);
    }
    for (int i = 0; i < configured.size(); ++i) {
        if (Machine::nameCompare(configured[i].data(), current.data()) != 0) {
            managers.insert(configured[i]);
        }
    }
    int port = links.negotiatorPort();
    int one = 1;
    stream_->encode();
    if (!(status = stream_->route(one)) || !(status = managers.route(*stream_)) ||
        !(status = stream_->route(port)) || !(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s: Cannot answer the job manager on %s of cluster %s.\n", kName,
                 peer.host().data(), cluster.data());
        return;
    }
    // Both sources can be empty, so the size is tested before element 0 is read for the log.
    dprintfx(D_ALWAYS,
             "%s: The job manager on %s of cluster %s is told central manager %s (negotiator port %d).\n",
             kName, peer.host().data(), cluster.data(), managers.size() > 0 ? managers[0].data() : "(none)",
             port);
}
