/*
 * Runs one request and answer with a remote job manager and walks down a list of candidate hosts
 * until one of them replies. queueFromCurrent() places the transaction on a host's queue,
 * do_command() carries out the exchange over the stream, and reInit() decides after a failed
 * attempt whether to repeat, move on or stop. The three share index_, the position in the host
 * list, which only moves forward. do_command() reports stream trouble through status, while its
 * result goes into the remote cluster's record and not into this object.
 */
#include "kzrapi/net/RemoteCMContactOutboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/lib/Vector.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/stream/KzStream.h"

namespace {

const char* const kName = "RemoteCMContactOutboundTransaction";

}  // namespace

RemoteCMContactOutboundTransaction::RemoteCMContactOutboundTransaction(const string& cluster,
                                                                       const SimpleVector<string>& hosts)
    : OutboundTransAction(kCode, SOCKET_STREAM), cluster_(cluster), hosts_(hosts) {
    source_kind = KIND_SCHEDD;
    destination_kind = KIND_SCHEDD;
}

// Past the end of the list this gives an empty string, so callers may log the host without
// checking index_ first. The string is static because a reference to it is returned.
const string& RemoteCMContactOutboundTransaction::currentHost() const {
    static const string none;
    return index_ < hosts_.size() ? hosts_[index_] : none;
}

// On success index_ stays on the accepting host, so do_command() and reInit() refer to that same
// host. A host that cannot be queued is passed over for good, without using up any retries.
bool RemoteCMContactOutboundTransaction::queueFromCurrent() {
    for (; index_ < hosts_.size(); ++index_) {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(currentHost().data(), 1), kName);
        auto* km = dynamic_cast<KzMachine*>(m.get());
        // A lookup that finds nothing and a machine that is not a KzMachine both leave km null,
        // and the host is skipped just like one whose queue refuses.
        if (km != nullptr && km->queues().queueMulticlusterSchedd(this) != 0) {
            dprintfx(D_ALWAYS, "%s: Asking the job manager on %s of cluster %s for its central manager.\n",
                     kName, currentHost().data(), cluster_.data());
            return true;
        }
        dprintfx(D_ALWAYS,
                 "%s: The job manager on %s of cluster %s cannot be asked for its central manager.\n", kName,
                 currentHost().data(), cluster_.data());
    }
    return false;
}

void RemoteCMContactOutboundTransaction::do_command() {
    const string host = currentHost();
    Ref<KzMCluster> local = localMCluster();
    string asking = local ? local->name() : string();
    stream_->encode();
    if (!(status = stream_->route(asking)) || !(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s: Cannot send the request to the job manager on %s of cluster %s.\n", kName,
                 host.data(), cluster_.data());
        return;
    }
    stream_->decode();
    int rc = 0;
    if (!(status = stream_->skiprecord()) || !(status = stream_->route(rc))) {
        dprintfx(D_ALWAYS, "%s: No answer from the job manager on %s of cluster %s.\n", kName, host.data(),
                 cluster_.data());
        return;
    }
    // status is still nonzero here from the successful read, so a refusal does not count as a
    // stream failure.
    if (rc != 1) {
        // A refusal: the other hosts would refuse the same sender; nothing is tried again.
        dprintfx(D_ALWAYS,
                 "%s: The job manager on %s of cluster %s refused to name its central manager (%d).\n", kName,
                 host.data(), cluster_.data(), rc);
        return;
    }
    Vector<string> managers(0, 5);
    int port = 0;
    if (!(status = managers.route(*stream_)) || !(status = stream_->route(port))) {
        dprintfx(D_ALWAYS, "%s: Cannot read the central managers of cluster %s from the job manager on %s.\n",
                 kName, cluster_.data(), host.data());
        return;
    }
    // Looked up only after the whole answer is read, because the cluster may have left the
    // configuration during the exchange.
    Ref<KzMCluster> remote = remoteMCluster(cluster_);
    if (!remote) {
        dprintfx(D_ALWAYS,
                 "%s: Cluster %s is no longer a configured cluster; its central manager is not kept.\n",
                 kName, cluster_.data());
        return;
    }
    // Only the flag is cleared; a manager name and port stored earlier stay in the record, so the
    // flag must be checked before they are used.
    if (managers.size() == 0 || managers[0].empty()) {
        remote->set_flags(KzMCluster::MC_CM_CONTACTED, 0);
        dprintfx(D_ALWAYS, "%s: The job manager on %s of cluster %s knows no central manager.\n", kName,
                 host.data(), cluster_.data());
        return;
    }
    remote->set_centralManager(managers[0]);
    remote->set_negotiatorPort(port);
    remote->set_flags(KzMCluster::MC_CM_CONTACTED, 1);
    dprintfx(D_ALWAYS,
             "%s: The central manager of cluster %s is %s (negotiator port %d), named by the job "
             "manager on %s.\n",
             kName, cluster_.data(), managers[0].data(), port, host.data());
}

// With retryLimit 2, the first and second failures raise retryCount to 1 and 2 and return 1; the
// third makes it 3, which ends this host after three attempts.
int RemoteCMContactOutboundTransaction::reInit(int) {
    if (++retryCount <= retryLimit) {
        return 1;
    }
    dprintfx(D_ALWAYS, "%s: The job manager on %s of cluster %s did not answer after %d attempts.\n", kName,
             currentHost().data(), cluster_.data(), retryCount);
    // The next host gets a full set of attempts, and index_ must advance before queueing or the
    // same host would be chosen again.
    retryCount = 0;
    ++index_;
    if (queueFromCurrent()) {
        return 2;
    }
    dprintfx(D_ALWAYS,
             "%s: No inbound job manager of cluster %s answered; its central manager stays unknown.\n", kName,
             cluster_.data());
    return 0;
}
