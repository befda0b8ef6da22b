/*
 * Handles the notice that another cluster has failed, which carries the cluster's name and a list
 * of step ids. do_command reads both, acknowledges, marks the cluster down and starts a thread
 * that vacates the listed steps, so the transaction does not wait for the vacates. The id list is
 * passed from one to the other and has one owner at a time.
 */
#include "schedd/multicluster/ClusterFailureInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/StepLifecycle.h"

namespace {

constexpr const char* kLabel = "ClusterFailureInboundTransaction";

}  // namespace

void ClusterFailureInboundTransaction::do_command() {
    static const char* fn = "virtual void ClusterFailureInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ ClusterFailure\n");
    string host = stream_->sender_host();
    string cluster;
    // On the heap because the thread may still read it after do_command returns. It is deleted
    // here if the read or the thread start fails, otherwise by the thread.
    auto* ids = new Vector<string>(0, 5);
    if (!stream_->route(cluster) || !ids->route(*stream_)) {
        dprintfx(D_ALWAYS, "%s: Error receiving transaction from Central Manager on %s.\n", fn, host.data());
        delete ids;
        status = 0;
        return;
    }
    dprintfx(D_STEP, "%s: Received cluster name %s from Central Manager on %s.\n", fn, cluster.data(),
             host.data());
    int one = 1;
    stream_->encode();
    // A failed acknowledgement is only logged: the notice has been read in full, so the cluster is
    // still marked down and the steps vacated.
    if (!stream_->route(one) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for cluster %s.\n", fn, cluster.data());
    }
    // A cluster name that is not found skips the marking, but the vacates below still go ahead.
    if (Ref<KzMCluster> remote = remoteMCluster(cluster)) {
        remote->set_cluster_up(0);
        dprintfx(D_ALWAYS, "%s: Cluster %s is marked down.\n", fn, cluster.data());
    }
    // Once the start succeeds the list belongs to the thread and must not be touched here. The
    // thread is given the lifecycle and not this transaction, which it may outlive.
    int rc = Thread::start(Thread::default_attrs, &ClusterFailureInboundTransaction::forceVacatesThread,
                           &served<StepLifecycle>(*this), ids, 1, "KwDaemon::forceVacatesThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", fn, rc);
        delete ids;
    }
}

void ClusterFailureInboundTransaction::forceVacatesThread(void* lifecycle_arg, void* ids_arg) {
    static const char* fn = "void KwDaemon::forceVacatesThread(Vector<string>*)";
    auto* lifecycle = static_cast<StepLifecycle*>(lifecycle_arg);
    auto* ids = static_cast<Vector<string>*>(ids_arg);
    for (int i = 0; i < ids->size(); ++i) {
        const string& id = (*ids)[i];
        // adopt takes over the reference that findStep returned, so neither the continue nor the
        // end of the loop needs a release. An id without a step does not stop the rest.
        Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle->store().findStep(id, kLabel), kLabel);
        if (!step) {
            dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s.\n", fn, id.data());
            continue;
        }
        dprintfx(D_STEP, "%s: Found corresponding ScheddStep for %s.\n", fn, id.data());
        // step() is tested under the lock that also covers the vacate. Steps are locked one at a
        // time, so the others stay available meanwhile.
        step->Lock(fn, __LINE__);
        if (step->step() != nullptr) {
            lifecycle->vacateStep(step.get(), nullptr);
        }
        step->UnLock(fn, __LINE__);
    }
    delete ids;
}
