/*
 * Turns step state changes into report transactions for the negotiator and, for scale-across
 * steps, for the negotiators of the step's clusters. The public tell methods test the scheduler
 * first, then build a report and pass it to doTellCM or toCluster, which drop a report with a
 * negative code and count what the queue accepts. The cluster walks call back into the same tell
 * methods with a cluster argument, and that argument ends the recursion. Holds and checkpoint
 * updates go straight to the negotiator's queue. attach must have run before verifyJobStatus can
 * send its order to the execution daemons.
 */
#include "schedd/lifecycle/StepReports.h"

#include <unistd.h>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/net/CkptTransactions.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/process/UserIdentity.h"
#include "schedd/DrainControl.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/ApiNotices.h"
#include "schedd/lifecycle/CMCompletionOutboundTransaction.h"
#include "schedd/lifecycle/CMRejectOutboundTransaction.h"
#include "schedd/lifecycle/JobStatusOutboundTransaction.h"
#include "schedd/lifecycle/ScheddHoldOutboundTransaction.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepOrderSender.h"

// The -1 is a sentinel that doTellCM tests before it queues. A resumed step can't be told from a
// started one by state alone, so 99 is chosen in tellCMRunning instead. The reject, completion and
// removal forms pass 11, 10 and 8 as literals, so a code changed here must be changed there too.
int StepReports::ownCode(int state) {
    switch (state) {
        case Step::STATE_PENDING:
            return 114;
        case Step::STATE_RUNNING:
            return 9;
        case Step::STATE_COMPLETED:
            return 10;
        case Step::STATE_REJECTED:
            return 11;
        case Step::STATE_REMOVED:
            return 8;
        case Step::STATE_VACATED:
            return 12;
        case Step::STATE_PREEMPTED:
            return 98;
        default:
            return -1;
    }
}

// Preempted has no case here although ownCode has one: tellCM for a preempted scale-across step
// queues 98 to the own negotiator, while toCluster drops the -1 report for each cluster. The
// literals 174 and 178 in the reject and completion forms must stay equal to these values.
int StepReports::clusterCode(int state) {
    switch (state) {
        case Step::STATE_PENDING:
            return 179;
        case Step::STATE_RUNNING:
            return 175;
        case Step::STATE_COMPLETED:
            return 178;
        case Step::STATE_REJECTED:
            return 174;
        case Step::STATE_REMOVED:
            return 176;
        case Step::STATE_VACATED:
            return 177;
        default:
            return -1;
    }
}

// A step without a job, or with an empty scheduler id, counts as built-in and is reported. The
// callers use step->step() right after a true result, so they need a step that has its KwStep.
bool StepReports::builtinScheduler(ScheddStep* step, const char* fn) {
    KwStep* s = step->step();
    Job* job = s != nullptr ? s->job() : nullptr;
    if (job == nullptr || job->schedulerId().empty() || job->schedulerId() == Job::BUILTIN_SCHEDULER) {
        return true;
    }
    dprintfx(D_SCHEDULER, "%s: The step %s is not from Kelda scheduler.\n", fn, step->id().data());
    return false;
}

void StepReports::doTellCM(JobStatusOutboundTransaction* report, ScheddStep* step, int state) {
    // The report is this function's until the queue takes it: the holder's reference deletes it when it is
    // not queued.
    Ref<JobStatusOutboundTransaction> held(report,
                                           "void KwDaemon::doTellCM(OutboundTransAction*, ScheddStep*, "
                                           "Step::state_code)");
    // This test comes before the API notice and the queue, so a state without a code has no effect
    // beyond the log line; the reference in held is dropped on return.
    if (report->code() < 0) {
        dprintfx(D_STEP, "doTellCM: Step %s: the state %s has no report to the central manager.\n",
                 report->stepId().data(), Step::stateName(static_cast<Step::state_code>(state)));
        return;
    }
    const char* text = Step::stateName(static_cast<Step::state_code>(state));
    // Code 99 arrives with the running state when tellCMRunning saw Resume Pending before. The API
    // process is told here, ahead of the queueing, so its notice does not depend on whether the
    // negotiator's queue takes the report.
    if (state == Step::STATE_RUNNING && report->code() == 99) {
        text = "JOB_RESUMED";
        if (api_ != nullptr && ApiNotices::apiJob(step)) {
            api_->tellAPI(step);
        }
    }
    // tellCMRemovedId passes a null step, which logs 0 machines. The id and dispatch time are read
    // from the report, not the step, for the same reason.
    int machines = step != nullptr && step->step() != nullptr ? step->step()->machineCount() : 0;
    dprintfx(D_TRANSACTION, "doTellCM: (%s)%s to CM\n", report->stepId().data(), text);
    dprintfx(D_STEP, "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
             report->stepId().data(), NLS_Time_r(report->dispatchTime()).data(), text, machines);
    if (links_.queueJobUpdateToNegotiator(report)) {
        ++queued_;
    }
}

void StepReports::toCluster(JobStatusOutboundTransaction* report, KzMCluster& cluster, bool check) {
    static const char* fn = "void KwDaemon::tellCM(ScheddStep*, Step::state_code, KzMCluster*)";
    // Takes the reference before the first test, so that both early returns release a report that
    // is not queued.
    Ref<JobStatusOutboundTransaction> held(report, fn);
    if (report->code() < 0) {
        dprintfx(D_STEP, "tellCM: Step %s: the state has no report to the central manager of cluster %s.\n",
                 report->stepId().data(), cluster.name().data());
        return;
    }
    // Both flags must be set; with either one clear the report is dropped, not kept for a later
    // try. Callers that pass check as false leave the decision to queueCM.
    if (check && (cluster.flagIsSet(KzMCluster::MC_CLUSTER_UP) == 0 ||
                  cluster.flagIsSet(KzMCluster::MC_CM_CONTACTED) == 0)) {
        dprintfx(D_STEP,
                 "tellCM: Step %s: cluster %s is down or its central manager not contacted; report %d not "
                 "sent.\n",
                 report->stepId().data(), cluster.name().data(), report->code());
        return;
    }
    dprintfx(D_STEP, "tellCM: Step %s: report %d to the central manager of cluster %s.\n",
             report->stepId().data(), report->code(), cluster.name().data());
    if (cluster.queueCM(report) != 0) {
        ++cluster_reports_;
    }
}

void StepReports::tellCM(ScheddStep* step, int state, KzMCluster* cluster) {
    static const char* fn = "void KwDaemon::tellCM(ScheddStep*, Step::state_code, KzMCluster*)";
    if (!builtinScheduler(step, fn)) {
        return;
    }
    KwStep& s = *step->step();
    // With a cluster given, this sends one report and returns. tellClusterCMs relies on that: it
    // calls back here once per cluster, and falling through would start the walk again and repeat
    // the own report.
    if (cluster != nullptr) {
        toCluster(state == Step::STATE_REJECTED ? new CMRejectOutboundTransaction(174, s, string())
                                                : new JobStatusOutboundTransaction(clusterCode(state), s),
                  *cluster, true);
        return;
    }
    // The clusters are served before the own negotiator. Each report is a separate object, because
    // doTellCM and toCluster each take over the one they are given.
    if (s.isScaleAcross()) {
        tellClusterCMs(step, state);
    }
    // A rejection through this form carries an empty machine name, and a completion goes out as a
    // plain status 10 without its completion code. Callers that have those details use
    // tellCMRejected or tellCMCompleted.
    JobStatusOutboundTransaction* report = state == Step::STATE_REJECTED
                                               ? new CMRejectOutboundTransaction(11, s, string())
                                               : new JobStatusOutboundTransaction(ownCode(state), s);
    doTellCM(report, step, state);
}

// Reaches the own negotiator only, even for a scale-across step. Clusters get the running state,
// as 175, through tellCM or tellClusterCMs.
void StepReports::tellCMRunning(ScheddStep* step, int previous) {
    static const char* fn = "void KwDaemon::tellCM(ScheddStep*, Step::state_code, Step::state_code)";
    if (!builtinScheduler(step, fn)) {
        return;
    }
    int code = previous == Step::STATE_RESUME_PENDING ? 99 : 9;
    doTellCM(new JobStatusOutboundTransaction(code, *step->step()), step, Step::STATE_RUNNING);
}

void StepReports::tellCMRejected(ScheddStep* step, const string& reject_machine, KzMCluster* cluster) {
    static const char* fn = "void KwDaemon::tellCM(ScheddStep*, Step::state_code, string&, KzMCluster*)";
    if (!builtinScheduler(step, fn)) {
        return;
    }
    KwStep& s = *step->step();
    if (cluster != nullptr) {
        // The false skips the up and contacted test, so a rejection is handed to the cluster's
        // queue whatever its flags say. The completion form does the same.
        toCluster(new CMRejectOutboundTransaction(174, s, reject_machine), *cluster, false);
        return;
    }
    if (s.isScaleAcross()) {
        tellClusterCMs(step, Step::STATE_REJECTED, reject_machine);
    }
    doTellCM(new CMRejectOutboundTransaction(11, s, reject_machine), step, Step::STATE_REJECTED);
}

void StepReports::tellCMCompleted(ScheddStep* step, int completion, KzMCluster* cluster) {
    static const char* fn = "void KwDaemon::tellCM(ScheddStep*, Step::state_code, int, KzMCluster*)";
    if (!builtinScheduler(step, fn)) {
        return;
    }
    KwStep& s = *step->step();
    if (cluster != nullptr) {
        toCluster(new CMCompletionOutboundTransaction(178, s, completion), *cluster, false);
        return;
    }
    if (s.isScaleAcross()) {
        tellClusterCMs(step, Step::STATE_COMPLETED, completion);
    }
    doTellCM(new CMCompletionOutboundTransaction(10, s, completion), step, Step::STATE_COMPLETED);
}

void StepReports::tellClusterCMs(ScheddStep* step, int state) {
    if (!builtinScheduler(step, "void KwDaemon::tellClusterCMs(ScheddStep*, Step::state_code)")) {
        return;
    }
    // The cursor holds the position of the walk between the first and next calls, so it must be
    // the same variable in both. A step without clusters yields null at once and sends nothing.
    KwStep::cluster_cursor_t c = nullptr;
    for (KzMCluster* m = step->step()->firstStepCluster(c); m != nullptr;
         m = step->step()->nextStepCluster(c)) {
        tellCM(step, state, m);
    }
}

void StepReports::tellClusterCMs(ScheddStep* step, int state, const string& reject_machine) {
    if (!builtinScheduler(step, "void KwDaemon::tellClusterCMs(ScheddStep*, Step::state_code, string&)")) {
        return;
    }
    // tellCMRejected always sends a reject report and takes no state, so without this test a call
    // with another state would reach the clusters as a rejection.
    if (state != Step::STATE_REJECTED) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not "
                 "STATE_REJECTED.\n",
                 step->id().data());
        return;
    }
    KwStep::cluster_cursor_t c = nullptr;
    for (KzMCluster* m = step->step()->firstStepCluster(c); m != nullptr;
         m = step->step()->nextStepCluster(c)) {
        tellCMRejected(step, reject_machine, m);
    }
}

void StepReports::tellClusterCMs(ScheddStep* step, int state, int completion) {
    if (!builtinScheduler(step, "void KwDaemon::tellClusterCMs(ScheddStep*, Step::state_code, int)")) {
        return;
    }
    // Same guard for completions: a call with, say, Removed and a number would otherwise go out as
    // 178.
    if (state != Step::STATE_COMPLETED) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not "
                 "STATE_COMPLETED.\n",
                 step->id().data());
        return;
    }
    KwStep::cluster_cursor_t c = nullptr;
    for (KzMCluster* m = step->step()->firstStepCluster(c); m != nullptr;
         m = step->step()->nextStepCluster(c)) {
        tellCMCompleted(step, completion, m);
    }
}

// There is no step to ask for its scheduler, so the built-in test is skipped. The null step is
// acceptable to doTellCM because it is dereferenced only after a null test or in the resumed case,
// which a removal never enters.
void StepReports::tellCMRemovedId(const string& step_id) {
    doTellCM(new JobStatusOutboundTransaction(8, step_id), nullptr, Step::STATE_REMOVED);
}

void StepReports::holdStep(ScheddStep* step, int kind) {
    static const char* fn = "void KwDaemon::holdStep(ScheddStep*, KzHoldType)";
    if (!builtinScheduler(step, fn)) {
        return;
    }
    Ref<KzHoldParms> parms(new KzHoldParms(), fn);
    parms->list(KzHoldParms::L_STEPS).insert(step->id());
    sendHoldCmd(parms.get(), kind);
}

// The parameters are completed before the transaction is built from them. The caller keeps its own
// reference to parms during the call, as holdStep does.
void StepReports::sendHoldCmd(KzHoldParms* parms, int kind) {
    static const char* fn = "void KwDaemon::sendHoldCmd(KzHoldParms*, KzHoldType)";
    parms->cmdCode(58);
    parms->holdType(kind);
    // The request is the job manager's own: its account is the requesting user.
    UserIdentity self;
    uid_t uid = ::getuid();
    parms->uid(static_cast<int>(uid));
    // lookup returns 0 on success. On failure the name becomes root, while the uid set above stays
    // the one getuid gave.
    parms->userName(self.lookup(uid) == 0 ? self.name() : string("root"));
    parms->requestTime(static_cast<long long>(kz_time()));
    Ref<ScheddHoldOutboundTransaction> t(new ScheddHoldOutboundTransaction(parms), fn);
    if (links_.queueJobUpdateToNegotiator(t.get())) {
        ++holds_;
    }
}

void StepReports::tellCMCkpt(CkptUpdateData* update) {
    static const char* fn = "void StepReports::tellCMCkpt(CkptUpdateData*)";
    Ref<CkptUpdateOutboundTransaction> t(
        new CkptUpdateOutboundTransaction(update, KIND_SCHEDD, KIND_CENTRAL_MANAGER), fn);
    dprintfx(D_STEP, "%s Checkpoint update (%s) to the negotiator.\n", update->stepId().data(),
             update->eventName());
    // The queue's answer is not used and no counter changes, so checkpoint updates don't show in
    // queued().
    links_.queueJobUpdateToNegotiator(t.get());
}

void StepReports::verifyJobStatus(ScheddStep* step) {
    KwStep* s = step->step();
    dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n", step->id().data());
    switch (s->state()) {
        case Step::STATE_IDLE:
            // Idle itself has no code in ownCode and would be dropped, so the step is reported as
            // vacated, which goes out as 12.
            tellCM(step, Step::STATE_VACATED);
            break;
        case Step::STATE_COMPLETED:
            tellCMCompleted(step, s->completionCode());
            break;
        case Step::STATE_REMOVED:
        case Step::STATE_NOT_RUN:
            // Removed goes out as 8. Not Run has no code in ownCode, so doTellCM only logs it.
            tellCM(step, s->state());
            break;
        default:
            // This order is not subject to the built-in scheduler test, so it also goes out for
            // steps of an external scheduler. orders_ is used without a null test and must have
            // been set by attach.
            orders_->sendCommands(step, s, 55, nullptr);
            break;
    }
}
