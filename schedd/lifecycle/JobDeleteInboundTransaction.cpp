/*
 * Removes a whole job at a client's request and sends one integer back. A local answer steers the
 * work: each later check or removal runs only while it is still 0, so the first refusal is what
 * the client receives and the job stays untouched. The steps are looked over before the spool
 * directory is cleared and the store terminates the job, because nothing here could bring either
 * back. Ids of waiting steps gathered in that scan are reported after the removal.
 */
#include "schedd/lifecycle/JobDeleteInboundTransaction.h"

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/SenderChecks.h"
#include "schedd/ServedComponent.h"
#include "schedd/Spool.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

void JobDeleteInboundTransaction::do_command() {
    static const char* fn = "void KwDaemon::jobDeleteCommand(KzStream&)";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    JobStore& store = lifecycle.store();
    dprintfx(D_STEP, "DELETE command received.\n");
    string id;
    string user;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "DELETE: Cannot receive job id from RM API.\n");
        status = 0;
        return;
    }
    if (!stream_->route(user)) {
        dprintfx(D_ALWAYS, "DELETE: Cannot receive user name from API.\n");
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ JobDelete jobid %s\n", id.data());
    int answer = 0;
    Ref<ScheddJob> sj = Ref<ScheddJob>::adopt(store.findJob(id), fn);
    KwJob* job = sj ? sj->job() : nullptr;
    auto* net = dynamic_cast<NetRecordStream*>(stream_);
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "%s: Job %s not found\n", fn, id.data());
        answer = 1;
    } else {
        Credential* owner = job->credential();
        PeerIdentity sender = net != nullptr ? PeerIdentity::of(*net) : PeerIdentity();
        // The uid is compared only once the connection has authenticated the sender. A job without
        // a credential has no owner to match, so only the administrator or registered scheduler
        // check can then let the request through.
        bool owns = owner != nullptr && sender.authenticated() && sender.uid() == owner->uid();
        if (!owns && !sender_is_administrator(net) &&
            !sender_is_registered_scheduler(net, *job, lifecycle.registrations())) {
            dprintfx(D_ALWAYS, "DELETE: User %s can not delete job %s\n",
                     sender.userName().empty() ? user.data() : sender.userName().data(), id.data());
            answer = 2;
        }
    }
    // Kept as strings rather than step pointers, because they are read after terminateJob has
    // taken the job away.
    std::vector<string> idle_steps;
    if (answer == 0) {
        Ref<Job> held(job, fn);
        JobStep::cursor_t c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr && answer == 0; s = job->getNextStep(c)) {
            Ref<ScheddStep> ss = Ref<ScheddStep>::adopt(store.findStep(s->id(), fn), fn);
            // A step the store does not know neither blocks the deletion nor is reported later.
            if (!ss || ss->step() == nullptr) {
                continue;
            }
            int state = ss->step()->state();
            // One such step ends the scan through the loop condition. Ids already collected from
            // earlier steps then go unused, since the removal needs answer to be 0.
            if (ss->step()->isRunningLike()) {
                dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n'", fn, id.data(),
                         s->id().data(), ss->step()->stateName());
                answer = 3;
            } else if (state == Step::STATE_IDLE || state == Step::STATE_HOLD ||
                       state == Step::STATE_DEFERRED) {
                idle_steps.push_back(s->id());
            }
        }
        if (answer == 0) {
            lifecycle.spool().clearSpoolDirectory(job, 1);
            // Asked while the job is still in place; after terminateJob only this result is
            // needed.
            bool builtin = JobStore::builtinScheduler(job);
            // The job queue record, then the trees (the registered schedulers hear of the deletion).
            store.terminateJob(job, 0, 0);
            if (builtin) {
                for (const string& step_id : idle_steps) {
                    lifecycle.reports().tellCMRemovedId(step_id);
                }
            }
            dprintfx(D_STEP, "%s: Job %s removed\n", fn, id.data());
        }
    }
    stream_->encode();
    if (!stream_->route(answer) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "DELETE: Error sending ack to RM API for step %s.\n", id.data());
        status = 0;
    }
}
