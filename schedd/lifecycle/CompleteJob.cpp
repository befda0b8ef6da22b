// The completion of an API job (StepLifecycle::completeJobCommand): the job is marked completing, so that its
// steps count toward its end, and every step is driven to an end state.
#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Step.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/StepFinish.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepOrderSender.h"

// Works in two parts: the checks up to the completing mark change nothing and return -1 on
// failure; after it the steps are walked one by one. A result of 0 means that the walk met no
// missing step, not that the steps have ended, since those with machines still wait for their
// machines.
int StepLifecycle::completeJobCommand(const string& id, long long submitted, bool check_time) {
    static const char* fn = "int KwDaemon::completeJobCommand(string&, time_t)";
    Ref<ScheddJob> sj = Ref<ScheddJob>::adopt(store_.findJob(id), fn);
    if (!sj) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", id.data());
        return -1;
    }
    if (sj->completing) {
        dprintfx(D_STEP, "CompleteJobCmd: Job %s is in the process of being completed.\n", id.data());
        return -1;
    }
    KwJob* job = sj->job();
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", id.data());
        return -1;
    }
    // The submission time tells apart two jobs that carry the same id; without check_time the id
    // alone decides.
    if (check_time) {
        if (submitted != job->submitTime()) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n", id.data(),
                     NLS_Time_r(job->submitTime()).data());
            return -1;
        }
        dprintfx(D_STEP, "CompleteJobCmd: found job with id=%s submission time %s.\n", id.data(),
                 NLS_Time_r(job->submitTime()).data());
    }
    // Set before the walk because the steps handled below count toward the job's end only in a
    // completing job. It is not taken back when the walk stops early, so a further call returns -1
    // above.
    sj->completing = 1;
    sj->stopHeartbeat();
    bool api = job->apiFlag() == 1;
    int result = 0;
    int walked = 0;
    JobStep::cursor_t c = nullptr;
    // The walk is bounded twice, by the end of the job's step list and by the step count: with a
    // count of 3 it stops after three steps even if the cursor would give a fourth.
    for (Step* s = job->getFirstStep(c); s != nullptr && walked < sj->stepCount();
         s = job->getNextStep(c), ++walked) {
        Ref<ScheddStep> step = Ref<ScheddStep>::adopt(store_.findStep(s->id(), fn), fn);
        if (!step || step->step() == nullptr) {
            // A missing step ends the walk: steps before it have been handled, steps after it are
            // left as they are.
            dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", s->id().data());
            result = -1;
            break;
        }
        // The lock covers one step at a time and is released before the next step is looked up.
        step->Lock(fn, __LINE__);
        KwStep* kw = step->step();
        switch (kw->state()) {
            case Step::STATE_REMOVED:
                if (api) {
                    api_.tellAPI(step.get());
                }
                // Ended before the job was completing, so not counted yet: it counts now.
                finish_.countInJob(step.get());
                break;
            // The API process is told before removeStep, while the step still has the state that
            // the notice is about.
            case Step::STATE_NOT_RUN:
                if (api) {
                    api_.tellAPI(step.get());
                }
                removeStep(step.get(), nullptr);
                break;
            // These steps are past running, so they need no order to their machines and go
            // straight to removal; no notice is queued here.
            case Step::STATE_REMOVE_PENDING:
            case Step::STATE_COMPLETED:
                removeStep(step.get(), nullptr);
                break;
            default: {
                // The new state is set before the orders go out, so an answer from a machine finds
                // the step already in STATE_COMPLETE_PENDING.
                store_.requeueStep(step.get(), Step::STATE_COMPLETE_PENDING);
                int machines = kw->machineCount();
                dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", kw->id().data(),
                         machines);
                // Without machines no report would come to end the step, so it is completed here;
                // the loop below then does nothing.
                if (machines == 0) {
                    completeStep(step.get(), Step::STATE_REMOVED);
                }
                // Both bounds matter because the count and the table are separate: with a count of
                // 4 and a table of 3, orders go to indexes 0 to 2. An empty slot is logged and
                // passed over without changing the result.
                for (int i = 0; i < machines && i < step->machineTableSize(); ++i) {
                    ScheddMachine* m = step->machine(i);
                    if (m == nullptr) {
                        dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n",
                                 "unknown");
                        continue;
                    }
                    orders_->sendCompleteJob(m, step.get(), i);
                    dprintfx(D_STEP, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", m->name().data());
                }
                break;
            }
        }
        step->UnLock(fn, __LINE__);
    }
    return result;
}
