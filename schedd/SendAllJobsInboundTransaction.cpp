/*
 * Answers a request for the job list in two forms, told apart by the code in the stream's command
 * word. For 25, log_trans_start drains the negotiator and do_command has ManagerLinks write the
 * jobs. For 181, do_command first reads a cluster name and checks the sender, then passes
 * machine_names_ to ManagerLinks along with the stream; enableRoute consults the same list to
 * decide which machines may be encoded. Both forms end with the same trailer.
 */
#include "schedd/SendAllJobsInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ServedComponent.h"

SendAllJobsInboundTransaction::SendAllJobsInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(25, stream, peer), machine_names_(0, 5) {
    // The base is built with 25, then code_ takes the code that really arrived, since one class
    // serves both requests.
    code_ = requestCode();
}

SendAllJobsInboundTransaction::~SendAllJobsInboundTransaction() {
    machine_names_.clear();
}

int SendAllJobsInboundTransaction::requestCode() const {
    // The mask drops the top byte, which holds the source and destination kinds: 0x240000b5 gives
    // 0xb5, which is 181.
    return stream_ != nullptr ? static_cast<int>(stream_->command() & 0xffffff) : 25;
}

int SendAllJobsInboundTransaction::enableRoute(Element* e) {
    // Filtering applies to machines under 181 alone; other elements, and everything under 25, pass
    // with 1. A machine missing from machine_names_ gets 0, so an empty list withholds every named
    // machine.
    if (requestCode() != 181 || e == nullptr || e->sub_type() != KZ_MACHINE) {
        return 1;
    }
    const KzMachine* m = dynamic_cast<const KzMachine*>(e);
    if (m == nullptr) {
        return 1;
    }
    for (int i = 0; i < machine_names_.size(); ++i) {
        if (machine_names_[i] == m->name()) {
            return 1;
        }
    }
    return 0;
}

bool SendAllJobsInboundTransaction::fromCentralManagerOf(const string& cluster) {
    PeerIdentity peer = PeerIdentity::of(*stream_);
    Ref<KzMCluster> local = localMCluster();
    Ref<KzMCluster> asking = remoteMCluster(cluster);
    const string cm = asking ? asking->centralManager() : string();
    // The cluster must be known, differ from the local one and have a central manager whose name
    // matches the host of the peer identity. With no local cluster configured, the difference test
    // passes.
    if (asking && (!local || local->name() != cluster) && !cm.empty() &&
        Machine::nameCompare(cm.data(), peer.host().data()) == 0) {
        return true;
    }
    dprintfx(D_ALWAYS,
             "RemoteSendAllJobs from %s is refused: it is not the central manager of cluster %s (%s).\n",
             peer.describe().data(), cluster.data(), cm.empty() ? "not known" : cm.data());
    return false;
}

void SendAllJobsInboundTransaction::log_trans_start() {
    if (requestCode() == 25) {
        served<ManagerLinks>(*this).drainNegotiator();
    }
    // RemoteSendAllJobs holds the queue of the asking cluster once the queues to other clusters are part
    // of the daemon.
    InboundTransAction::log_trans_start();
}

void SendAllJobsInboundTransaction::do_command() {
    static const char* fn = "virtual void SendAllJobsInboundTransaction::do_command()";
    int code = requestCode();
    const char* name = transaction_name(code);
    dprintfx(D_TRANSACTION, "@@@ SEND_ALL_JOBS from CM\n");
    ManagerLinks& links = served<ManagerLinks>(*this);
    int count = 0;
    if (code == 181) {
        string cluster;
        stream_->decode();
        if (!stream_->route(cluster)) {
            dprintfx(D_ALWAYS, "%s: Failed to receive cluster name.\n", fn);
            status = 0;
            return;
        }
        if (!fromCentralManagerOf(cluster)) {
            status = 0;
            return;
        }
        count = links.remoteSendAllJobs(*stream_, cluster, &machine_names_);
        machine_names_.clear();
    } else {
        count = links.sendAllJobs(*stream_);
    }
    stream_->encode();
    int tag = 29;
    int rc = stream_->route(tag);
    // The count comes after the jobs because it is known only once they are written. Each step
    // runs only if the one before it succeeded, so rc reports the whole trailer.
    if (rc) {
        rc = stream_->route(count);
    }
    if (rc) {
        rc = stream_->endofrecord(1);
    }
    if (rc) {
        dprintfx(D_STEP, "%s: %s completed, sent %d jobs.\n", fn, name, count);
    } else {
        dprintfx(D_ALWAYS, "%s: Error encountered routing job list to %s, for transaction %s.\n", fn,
                 machine() != nullptr ? machine()->name().data() : "(unknown)", name);
        status = 0;
    }
}
