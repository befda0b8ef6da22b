/*
 * Turns the id in a job control request into step ids, and carries out the hold, resume and
 * preempt changes on one step. A caller resolves the id first, then finds and locks each step and
 * runs the change on it. Resume and preempt move the step to its new state through the JobStore,
 * write it to the job queue and only then send orders to its machines, so a failed write is undone
 * with nothing sent. No state is kept between calls; everything is reached through the step, the
 * store and the step lifecycle passed in.
 */
#include "schedd/lifecycle/JobControl.h"

#include <cstdlib>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/ProcId.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepOrderSender.h"

namespace {

// The step variables' data-staging bits (inbound and outbound staging steps).
constexpr int kDataStaging = 0x800 | 0x1000;

// Without a cluster stanza the switch reads as off, so what depends on it is refused.
bool cluster_switch(KzKw keyword) {
    const KzStanza* c = KzConfig::this_cluster;
    return c != nullptr && c->get_bool(keyword);
}

// The states a step is preempted or resumed in: all but Idle, Complete Pending, Remove Pending, Vacate
// Pending, Completed and Removed.
bool preemptedOrRunning(int state) {
    // A state not listed counts as preempted or running, so one newly added to Step is accepted
    // for preempt and resume unless it is named here.
    switch (state) {
        case Step::STATE_IDLE:
        case Step::STATE_COMPLETE_PENDING:
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_COMPLETED:
        case Step::STATE_REMOVED:
            return false;
        default:
            return true;
    }
}

}  // namespace

namespace job_control {

Resolved stepIds(JobStore& store, const string& id, const char* label, Vector<string>& ids) {
    // ConvertToProcId takes a writable buffer, so it gets a copy of the id; the + 1 brings the
    // terminating null along.
    std::vector<char> word(id.data(), id.data() + id.length() + 1);
    PROC_ID* proc = ConvertToProcId(word.data());
    if (proc == nullptr) {
        return NOT_AN_ID;
    }
    // The host is copied into job_id before both allocations are freed. A full id such as
    // node1.12.3 gives job id node1.12 and step number 3; a negative step number means a whole job
    // and leads to the lookup below.
    string job_id = string(proc->host) + "." + to_string(proc->job_number);
    int step_number = proc->step_number;
    std::free(proc->host);
    std::free(proc);
    if (step_number >= 0) {
        ids.insert(job_id + "." + to_string(step_number));
        return STEPS;
    }
    Ref<ScheddJob> job = Ref<ScheddJob>::adopt(store.findJob(job_id), label);
    if (!job || job->job() == nullptr) {
        return NO_JOB;
    }
    // The shared lock keeps the step list steady during the walk. Only ids are taken out, so a
    // step can be gone by the time the caller looks for it.
    job->ShareLock(label);
    JobStep::cursor_t c = nullptr;
    for (Step* s = job->job()->getFirstStep(c); s != nullptr; s = job->job()->getNextStep(c)) {
        ids.insert(s->id());
    }
    job->UnLock(label);
    return STEPS;
}

// Reads in wire order and stops at the first field that fails, so the outputs after it keep the
// caller's values.
bool readPreempt(NetRecordStream& stream, string& id, string& preempting, int& adapter, const char* from) {
    if (!stream.route(id)) {
        dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from %s.\n", from);
        return false;
    }
    if (!stream.route(preempting)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from %s.\n", id.data(), from);
        return false;
    }
    if (!stream.route(adapter)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from %s.\n", id.data(), from);
        return false;
    }
    dprintfx(D_TRANSACTION, "@@@ JobPreempt stepid %s", id.data());
    return true;
}

// Each bit gives its own value and the two are or-ed: both holds give 1 | 2 = 3, neither gives 0,
// which setFlags takes as no hold left.
int holdKind(int flags) {
    return ((flags & Step::USER_HOLD) != 0 ? 1 : 0) | ((flags & Step::SYSTEM_HOLD) != 0 ? 2 : 0);
}

void setFlags(JobStore& store, ScheddStep* step, int flags, const long long times[3], int kind) {
    KwStep* kw = step->step();
    // The step is taken out under its old flags and put back under the new ones, so the store's
    // bookkeeping never sees them change while the step is queued.
    store.dequeueStep(step);
    kw->setFlags(flags, times[0], times[1], times[2]);
    if (StepVars* vars = kw->stepVars()) {
        // The hold time is when the step went on hold: stamped as a first hold comes, kept while a hold
        // remains, cleared once none is left.
        if (kind == 0) {
            kw->holdTime(0);
        } else if (vars->holdKind() == 0 || kw->holdTime() == 0) {
            kw->holdTime(static_cast<long long>(kz_time()));
        }
        // Set last, because the test above needs the kind the step had before. Going from 0 to 1
        // stamps the time, 1 to 3 keeps a time already set, and 3 to 0 clears it.
        vars->holdKind(kind);
    }
    store.enqueueStep(step);
}

Outcome resumeStep(StepLifecycle& lifecycle, ScheddStep* step) {
    static const char* fn = "void KwDaemon::resumeCommand(ScheddStep*)";
    KwStep* kw = step->step();
    const int before = kw->state();
    if (!preemptedOrRunning(before)) {
        dprintfx(D_STEP, "RESUME: Step %s not running or preempted.  Unable to resume.\n", kw->id().data());
        return REFUSED_STATE;
    }
    const string preempting = kw->preemptingStepId();
    JobStore& store = lifecycle.store();
    store.requeueStep(step, Step::STATE_RESUME_PENDING);
    kw->preemptingStepId(string());
    // Stored before any order goes out: a step the job queue does not know as resuming is not resumed.
    if (store.writeStepToJobQueue(kw, fn) < 0) {
        dprintfx(D_ALWAYS, "RESUME: Cannot store step %s in the job queue; it is not resumed.\n",
                 kw->id().data());
        // Puts back the state and the preempting step id saved above, so the step in memory is as
        // it was before the request.
        store.requeueStep(step, before);
        kw->preemptingStepId(preempting);
        return NOT_STORED;
    }
    lifecycle.orders().sendPreemptOrResume(step, 96, 0);
    return DONE;
}

Outcome preemptStep(StepLifecycle& lifecycle, ScheddStep* step, const string& preempting, int adapter,
                    bool by_user) {
    static const char* fn = "void KwDaemon::preemptCommand(ScheddStep*)";
    KwStep* kw = step->step();
    const char* id = kw->id().data();
    kw->adapterPreemptable(adapter != 0 ? 1 : 0);
    const int before = kw->state();
    if (!preemptedOrRunning(before)) {
        dprintfx(D_STEP, "PREEMPT: Step %s not running.  Unable to preempt.\n", id);
        return REFUSED_STATE;
    }
    const Job* job = kw->job();
    // A request that is not a user's skips these checks and has only the state test above to pass.
    // They all come before the requeue, so a refusal here has no state to undo.
    if (by_user) {
        const StepVars* vars = kw->stepVars();
        if (kw->isScaleAcross()) {
            dprintfx(D_ALWAYS, "Preemption is not supported for scale-across step %s. \n", id);
            return REFUSED_STEP;
        }
        if (vars != nullptr && (vars->flags() & kDataStaging) != 0) {
            dprintfx(D_ALWAYS, "Preemption is not supported for data stage step %s. \n", id);
            return REFUSED_STEP;
        }
        if (kw->preemptable() == 0) {
            dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n",
                     id);
            return REFUSED_STEP;
        }
        if (JobStore::builtinScheduler(job)) {
            if (!cluster_switch(KW_PREEMPTION_SUPPORT)) {
                dprintfx(D_ALWAYS, "Step %s: Preemption function is not available.\n", id);
                return REFUSED_STEP;
            }
            if (!cluster_switch(KW_PROCESS_TRACKING)) {
                dprintfx(D_ALWAYS,
                         "Step %s: Process tracking must be enabled in order to use the suspend method for "
                         "preemption.\n",
                         id);
                return REFUSED_STEP;
            }
        }
    }
    JobStore& store = lifecycle.store();
    const string old_preempting = kw->preemptingStepId();
    const long long old_stamp = kw->preemptTimeStamp();
    store.requeueStep(step, Step::STATE_PREEMPT_PENDING);
    // The id and the time are set before the write so that the stored step carries them along with
    // its new state.
    kw->preemptingStepId(preempting);
    // When the preemption began: the resume adds the time from here to the step's preempted time.
    kw->preemptTimeStamp(static_cast<long long>(kz_time()));
    if (store.writeStepToJobQueue(kw, fn) < 0) {
        dprintfx(D_ALWAYS, "PREEMPT: Cannot store step %s in the job queue; it is not preempted.\n", id);
        store.requeueStep(step, before);
        kw->preemptingStepId(old_preempting);
        kw->preemptTimeStamp(old_stamp);
        return NOT_STORED;
    }
    if (job != nullptr && job->apiFlag() == 1) {
        // An API job's process hears of its step's preemption.
        lifecycle.api().tellAPI(step);
    }
    lifecycle.orders().sendPreemptOrResume(step, 95, adapter);
    return DONE;
}

}  // namespace job_control
