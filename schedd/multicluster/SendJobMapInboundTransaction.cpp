/*
 * Stores the job map and credential map sent for one cluster in the attribute that a job's first
 * step keeps for that cluster, then answers whether they were stored. The whole request is read
 * into locals before the job is looked up, so a message that breaks off changes nothing. The job
 * is locked before its step, and the updated step is written to the job queue before the answer
 * turns to 1.
 */
#include "schedd/multicluster/SendJobMapInboundTransaction.h"

#include <optional>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/KwClusterAttribute.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"

namespace {

const char* kFn = "virtual void SendJobMapInboundTransaction::do_command()";

}  // namespace

void SendJobMapInboundTransaction::do_command() {
    KwDaemon& daemon = served<KwDaemon>(*this);
    const char* me = "SendJobMapCmd";
    const string from = peer_ != nullptr ? peer_->name() : string();
    string cluster;
    string job_id;
    // Stays 0 on every early return and becomes 1 only once the answer has gone out, whether that
    // answer was 0 or 1.
    status = 0;
    stream_->decode();
    if (!stream_->route(cluster)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cluster_name from CM on %s.\n", me, from.data());
        return;
    }
    if (!stream_->route(job_id)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job id from CM on %s for job %s.\n", me, from.data(), "");
        return;
    }
    dprintfx(D_SCALEACROSS, "@@@ SendJobMapCmd jobid %s\n", job_id.data());
    // One variable serves both flags, so each must be used before the next is read. With flags 1
    // and 0 on the wire, job_map is filled, cred_map stays empty, and only the job map reaches the
    // attribute.
    int flag = 0;
    std::optional<KwClusterAttribute::Buffer> job_map;
    std::optional<KwClusterAttribute::Buffer> cred_map;
    if (!stream_->route(flag)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job map flag from CM on %s for job %s.\n", me,
                 from.data(), job_id.data());
        return;
    }
    if (flag != 0) {
        job_map.emplace();
        if (!kz_route_buffer(*stream_, *job_map)) {
            dprintfx(D_ALWAYS, "%s: SA: Failed to route job map buffer from CM on %s for job %s.\n", me,
                     from.data(), job_id.data());
            return;
        }
    }
    if (!stream_->route(flag)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cred map flag from CM on %s for job %s.\n", me,
                 from.data(), job_id.data());
        return;
    }
    if (flag != 0) {
        cred_map.emplace();
        if (!kz_route_buffer(*stream_, *cred_map)) {
            dprintfx(D_ALWAYS, "%s: SA: Failed to send cred map buffer from CM on %s for job %s.\n", me,
                     from.data(), job_id.data());
            return;
        }
    }

    // Stays 0 through each failure below, so the sender still gets an answer when the job, step,
    // cluster entry or attribute is absent or the queue write fails.
    int reply = 0;
    Ref<ScheddJob> sj = Ref<ScheddJob>::adopt(daemon.store().findJob(job_id), kFn);
    if (!sj || sj->job() == nullptr) {
        dprintfx(D_ALWAYS, "%s: SA: Job %s not found to receive data from cluster %s.\n", me, job_id.data(),
                 cluster.data());
    } else {
        sj->Lock(kFn);
        JobStep::cursor_t c = nullptr;
        Step* first = sj->job()->getFirstStep(c);
        // The job's own step only supplies the id; the object that is locked and changed is the
        // one the store finds under it. A job without steps gives an empty Ref and the answer 0.
        Ref<ScheddStep> ss = first != nullptr
                                 ? Ref<ScheddStep>::adopt(daemon.store().findStep(first->id(), kFn), kFn)
                                 : Ref<ScheddStep>();
        if (ss && ss->step() != nullptr) {
            ss->Lock(kFn, __LINE__);
            KwStep* step = ss->step();
            KwStep::cluster_cursor_t cursor = nullptr;
            KwClusterAttribute* attribute = nullptr;
            // stepCluster has to run first: it positions the cursor that clusterAttribute then
            // reads.
            if (step->stepCluster(cluster, cursor) == nullptr) {
                dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain a cluster entry for %s.\n", me,
                         step->id().data(), cluster.data());
            } else if ((attribute = step->clusterAttribute(cursor)) == nullptr) {
                dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain an attribute object for cluster %s.\n",
                         me, step->id().data(), cluster.data());
            } else {
                // The job map is handed over even when none came, as an empty optional, whereas an
                // absent credential map leaves the attribute's present one alone.
                attribute->jobMap(std::move(job_map));
                if (cred_map) {
                    attribute->credMap(std::move(cred_map));
                }
                // A failed write answers 0, though the attribute in memory has already taken the
                // new maps.
                if (daemon.store().writeStepToJobQueue(step, kFn) < 0) {
                    dprintfx(D_ALWAYS, "%s: SA: Step %s could not be rewritten in the job queue.\n", me,
                             step->id().data());
                } else {
                    reply = 1;
                }
            }
            ss->UnLock(kFn, __LINE__);
        }
        sj->UnLock(kFn);
    }
    stream_->encode();
    if (!stream_->route(reply) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to send ack to CM on %s for job %s.\n", me, from.data(),
                 job_id.data());
        return;
    }
    status = 1;
}
