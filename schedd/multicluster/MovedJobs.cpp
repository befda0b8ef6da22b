/*
 * Holds, cancels and sends mail about jobs that leave this cluster, in three functions that keep
 * no state between calls. The hold goes out as a command naming the job, while the cancellation
 * works here, step by step, through the daemon's lifecycle. Mail and cancellation need the loaded
 * job behind sj; the hold needs only an id.
 */
#include "schedd/multicluster/MovedJobs.h"

#include <ctime>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/StepVars.h"
#include "schedd/JobStore.h"
#include "schedd/KwDaemon.h"
#include "schedd/lifecycle/StepReports.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/StepStates.h"

namespace {
const char* kLabel = "MovedJobs";
}  // namespace

void hold_job(JobStore& store, StepReports& reports, const string& job_id, int kind) {
    static const char* fn = "void KwDaemon::holdJob(const string&, KzHoldType)";
    Ref<ScheddJob> sj = Ref<ScheddJob>::adopt(store.findJob(job_id), fn);
    // Only a job that is found and is not the builtin scheduler's stops here; when the lookup or
    // its job is null, the hold still goes out by id.
    if (sj && sj->job() != nullptr && !JobStore::builtinScheduler(sj->job())) {
        return;
    }
    Ref<KzHoldParms> parms(new KzHoldParms(), fn);
    parms->list(KzHoldParms::L_JOBS).insert(job_id);
    dprintfx(D_STEP, "%s: Hold kind %d for job %s to the central manager.\n", fn, kind, job_id.data());
    reports.sendHoldCmd(parms.get(), kind);
}

void mail_moved_job_owner(KwDaemon& daemon, ScheddJob* sj, const string& body) {
    Job* job = sj->job();
    ClusterInfo* info = job->clusterInfo();
    JobStep::cursor_t c = nullptr;
    Step* first = job->getFirstStep(c);
    const StepVars* vars = first != nullptr ? first->stepVars() : nullptr;
    string user;
    string host;
    // A notification address goes out with an empty host; only the fallback user is paired with
    // the submitting host.
    if (vars != nullptr && !vars->notifyUser().empty()) {
        user = vars->notifyUser();
    } else {
        user = info != nullptr && !info->submittingUser.empty() ? info->submittingUser : job->owner();
        host = job->submitHost();
    }
    string subject = job->name();
    string message = body;
    string cluster = info != nullptr ? info->submittingCluster : string();
    // The pointer refers to the local string, so it is good only for the length of this call; null
    // says that no submitting cluster is known.
    daemon.sendRemoteMail(user, host, subject, message, cluster.empty() ? nullptr : &cluster);
}

void cancel_job_steps(KwDaemon& daemon, ScheddJob* sj, bool quiet) {
    static const char* fn = "cancel_job_steps";
    Job* job = sj->job();
    // Read before the loop, because job may be gone once its last step has ended.
    const bool api = job->apiFlag() == 1;
    // The ids first: the end of the last step ends the job and its step list.
    std::vector<string> ids;
    JobStep::cursor_t c = nullptr;
    for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
        ids.push_back(s->id());
    }
    for (const string& id : ids) {
        Ref<ScheddStep> step = Ref<ScheddStep>::adopt(daemon.store().findStep(id, kLabel), kLabel);
        // Each id is looked up afresh, and a step that is gone by now is passed over.
        if (!step || step->step() == nullptr) {
            continue;
        }
        step->Lock(fn, __LINE__);
        KwStep* kw = step->step();
        if (api) {
            time_t now = kz_time();
            char when[64];
            kw->messages(step_states::catalog_text(20, 47, "The job step was cancelled by %s at: %s\n",
                                                   "kelda", ctime_r(&now, when) != nullptr ? when : ""));
        } else {
            kw->messages(string("kelda"));
        }
        // Set before the remove command, so that the mark is already there when the step ends.
        if (quiet) {
            step->flags |= ScheddStep::NOT_RUNNABLE;
        }
        daemon.lifecycle().doJobRemoveCommand(step.get(), nullptr);
        step->UnLock(fn, __LINE__);
    }
}
