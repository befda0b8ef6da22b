/*
 * Passes a job held here on to the clusters that the sender lists. do_command reads the job id and
 * the list, finds and locks the job and calls distributeJob, which queues one transfer per usable
 * cluster and reports the others to the central manager. job_id_, clusters_ and job_ carry the
 * request from one method to the other. The answer 0 says that the list was worked through, not
 * that the job has arrived anywhere; 1 is an unknown job, 2 a job without cluster info, 3 a
 * cluster without a multicluster setup.
 */
#include "schedd/multicluster/DistributeJobInboundTransaction.h"

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/JobArrival.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/multicluster/DistributeFailOutboundTransaction.h"
#include "schedd/multicluster/RemoteJobOutboundTransaction.h"
#include "schedd/multicluster/RemoteJobs.h"

namespace {

const char* kFn = "virtual void DistributeJobInboundTransaction::do_command()";
const char* kDistribute = "int DistributeJobInboundTransaction::distributeJob(KzMCluster*)";

}  // namespace

void DistributeJobInboundTransaction::do_command() {
    KwDaemon& daemon = served<KwDaemon>(*this);
    stream_->decode();
    if (!stream_->route(job_id_)) {
        dprintfx(D_ALWAYS, "SA: %s:can't receive job id\n", kFn);
        status = 0;
        return;
    }
    Element* list = nullptr;
    // Three ways to fail share one branch: the decoding, a null element, and an element that is no
    // list of strings. The decoded element is discarded on both paths, once clusters_ has been
    // filled from it.
    if (!Element::route_decode(*stream_, list) || list == nullptr || !list->to_vector(clusters_)) {
        dprintfx(D_ALWAYS, "SA: %s:can't receive cluster list\n", kFn);
        kz_discard_received(list);
        status = 0;
        return;
    }
    kz_discard_received(list);
    dprintfx(D_SCALEACROSS, "@@@ DistributeJobCmd jobid %s\n", job_id_.data());

    int reply = 0;
    Ref<ScheddJob> sj = Ref<ScheddJob>::adopt(daemon.store().findJob(job_id_), kFn);
    if (!sj || sj->job() == nullptr) {
        dprintfx(D_ALWAYS, "SA: %s:job %s does not exist:\n", kFn, job_id_.data());
        reply = 1;
    } else {
        // A borrowed pointer for distributeJob: sj holds the reference, so job_ is set back to
        // null before sj goes out of scope.
        job_ = sj.get();
        sj->Lock(kFn);
        ClusterInfo* info = sj->job()->clusterInfo();
        KzCluster* own = KzConfig::processCluster();
        // getMCluster hands out a reference, which the rel_ref below gives back in every branch,
        // also when the job has no cluster info.
        KzMCluster* local = own != nullptr && own->multicluster() ? own->getMCluster() : nullptr;
        if (info == nullptr) {
            dprintfx(D_ALWAYS, "SA: %s: Job %s does not have cluster info\n", kFn, job_id_.data());
            reply = 2;
        } else if (local == nullptr) {
            dprintfx(D_ALWAYS, "%s: A mult-cluster environment is not configured for this cluster.\n",
                     "DistributeJob");
            reply = 3;
        } else {
            info->name = local->name();
            reply = distributeJob(local);
        }
        if (local != nullptr) {
            local->rel_ref(kFn);
        }
        sj->UnLock(kFn);
        job_ = nullptr;
    }
    stream_->encode();
    // status tells only whether the answer was sent; a refusal such as 1 or 2 that gets through
    // still counts as a completed transaction.
    status = stream_->route(reply) && stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "SA: %s: Failed to send the answer for job %s.\n", kFn, job_id_.data());
    }
}

// Works in three passes: sort the clusters into usable and failed, record the usable ones on the
// job's steps, then queue the transfers, so the steps know their clusters before any transfer can
// run. A single failure does not change the result: given A, not configured, and B, usable, A is
// reported with flag 0, B gets a transfer and the return is 0.
int DistributeJobInboundTransaction::distributeJob(KzMCluster*) {
    KwDaemon& daemon = served<KwDaemon>(*this);
    Job* job = job_->job();
    JobStep::cursor_t c = nullptr;
    Step* first = job->getFirstStep(c);
    string targets;
    // Filled in pairs, so kept[i] is the cluster of transfers[i]. The references also keep the
    // clusters alive while plain pointers to them go to addStepClusters.
    std::vector<Ref<KzMCluster>> kept;
    std::vector<Ref<OutboundTransAction>> transfers;
    for (int i = 0; i < clusters_.size(); ++i) {
        const string& name = clusters_[i];
        Ref<KzMCluster> remote = remoteMCluster(name);
        SimpleVector<string> hosts(0, 5);
        string error;
        bool failed = false;
        if (!remote) {
            dprintfx(D_ALWAYS, "%s: The remote cluster \"%s\" is not configured.\n", "DistributeJob",
                     name.data());
            failed = true;
        } else if (getRemoteInboundScheddList(name, hosts, error) != 0 || hosts.size() == 0) {
            dprintfx(0x83, 1, 134,
                     "%1$s: 8393-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                     "DistributeJob", name.data());
            failed = true;
        }
        // The report is made under the first step's id; a job without steps has none to name, so
        // its failure stays in the log.
        if (failed) {
            if (first != nullptr) {
                DistributeFailOutboundTransaction::report(first->id(), 0, name);
            }
            continue;
        }
        targets += name;
        targets += "  ";
        auto* t = new SubmitRemoteJobOutboundTransaction(daemon.arrival().remote(), job_, hosts,
                                                         string("DistributeJob"));
        t->distribution(name);
        transfers.emplace_back(t, kDistribute);
        kept.push_back(std::move(remote));
    }
    dprintfx(D_ALWAYS, "SA: %s:sending %s to: %s\n", kDistribute, job_id_.data(), targets.data());
    if (!kept.empty()) {
        std::vector<KzMCluster*> clusters;
        for (Ref<KzMCluster>& k : kept) {
            clusters.push_back(k.get());
        }
        // The cursor was already used to fetch the first step, so it is reset before the walk over
        // all steps.
        c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            Ref<ScheddStep> ss =
                Ref<ScheddStep>::adopt(daemon.store().findStep(s->id(), kDistribute), kDistribute);
            // A step that the store does not find is passed over; the others still get the
            // clusters.
            if (!ss || ss->step() == nullptr) {
                continue;
            }
            // Taken while do_command holds the job's lock, so the order here is job first, then
            // step.
            ss->Lock(kDistribute, __LINE__);
            ss->step()->addStepClusters(clusters);
            ss->UnLock(kDistribute, __LINE__);
        }
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        // The cast holds because the loop above puts only SubmitRemoteJobOutboundTransaction
        // objects into transfers.
        auto* t = static_cast<SubmitRemoteJobOutboundTransaction*>(transfers[i].get());
        if (!t->queueOnCurrent()) {
            dprintfx(D_ALWAYS, "SA: %s: Cannot queue job %s for cluster %s.\n", kDistribute, job_id_.data(),
                     kept[i]->name().data());
        }
    }
    return 0;
}
