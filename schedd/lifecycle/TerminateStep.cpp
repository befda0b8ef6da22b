/*
 * Carries out one request to end, vacate, hold or signal a step, chosen by a numeric type. The
 * canceller's note goes into the step's message text first, then the type is forced to 0 for a
 * step of an API job, and only then is the type acted on. Removals and vacates are handed to the
 * StepLifecycle, and signals to its order sender.
 */
#include "schedd/lifecycle/TerminateStep.h"

#include <ctime>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/StepVars.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/JobControl.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepOrderSender.h"
#include "schedd/lifecycle/StepStates.h"

namespace {

// Who ended the step, in its message text: the completion mail names them.
void cancel_note(KwStep* kw, const string& user) {
    const Job* job = kw->job();
    if (job != nullptr && job->apiFlag() == 1) {
        time_t now = kz_time();
        char when[64];
        kw->messages(step_states::catalog_text(20, 47, "The job step was cancelled by %s at: %s\n",
                                               user.data(), ctime_r(&now, when) != nullptr ? when : ""));
    } else if (!user.empty()) {
        // The text names the last canceller alone (the mail reads it as a name).
        kw->clearMessages();
        kw->messages(user);
    } else {
        // Without a name, the message text the step already has is left alone.
        dprintfx(D_STEP, "TERMINATE_STEP: No user name stored for terminated step %s.\n", kw->id().data());
    }
}

// The user or system hold bit set, with its time (the user hold time, or the last system hold time).
void hold(StepLifecycle& lifecycle, ScheddStep* step, int bit) {
    KwStep* kw = step->step();
    // setFlags takes all three times together, so the current ones are read first and one is
    // replaced. For type 3 the bit is SYSTEM_HOLD: slot 2 becomes now, slots 0 and 1 keep their
    // values. The bit is ORed in, so a hold of the other kind stays set.
    long long times[3] = {kw->flagValue(0), kw->flagValue(1), kw->flagValue(2)};
    times[bit == Step::USER_HOLD ? 0 : 2] = kz_time();
    const int flags = kw->flags() | bit;
    const int kind = kw->stepVars() != nullptr ? kw->stepVars()->holdKind() : 0;
    job_control::setFlags(lifecycle.store(), step, flags, times, kind | job_control::holdKind(flags));
}

}  // namespace

const char* terminate_type_name(int type) {
    switch (type) {
        case 0:
            return "TERMINATE_REMOVE";
        case 1:
            return "TERMINATE_VACATE";
        case 2:
            return "TERMINATE_VACATE_HOLD";
        case 3:
            return "TERMINATE_SYSTEM_HOLD";
        case 4:
            return "TERMINATE_SIGNAL";
        default:
            return "TERMINATE_UNKNOWN";
    }
}

int terminate_step(StepLifecycle& lifecycle, ScheddStep* step, int type, int* signal,
                   const string& canceller) {
    KwStep* kw = step->step();
    const Job* job = kw->job();
    cancel_note(kw, canceller);
    int act = type;
    // A type 4 request for an API job becomes 0 here, so it is not refused below when its signal
    // is null.
    if (job != nullptr && job->apiFlag() == 1 && act != 0) {
        dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n",
                 kw->id().data());
        act = 0;
    }
    switch (act) {
        case 0:
            // The return value is 1 here too, although the step is still present and its removal
            // waits for terminateAfterCkpt to be acted on.
            if (job != nullptr && job->apiFlag() == 1 && kw->stepVars() != nullptr &&
                kw->stepVars()->flagIsSet(StepVars::CHECKPOINT) && kw->checkpointing() == 1) {
                send_ckpt_abort_order(lifecycle, step);
                kw->terminateAfterCkpt = true;
                return 1;
            }
            lifecycle.doJobRemoveCommand(step, signal);
            return 1;
        case 1:
            lifecycle.vacateStep(step, signal);
            return 1;
        case 2:
        case 3:
            hold(lifecycle, step, act == 2 ? Step::USER_HOLD : Step::SYSTEM_HOLD);
            // The hold is set before the vacate, so the step already carries it when vacateStep
            // runs. A signal passed with type 2 or 3 is not used.
            lifecycle.vacateStep(step, nullptr);
            return 1;
        case 4:
            if (signal == nullptr) {
                dprintfx(D_STEP, "SIGNAL_STEP: Can not get signal value for step %s.\n", kw->id().data());
                return -4;
            }
            lifecycle.orders().sendCommands(step, kw, 219, signal);
            return 1;
        default:
            // An unlisted type reports 1 as well, and the canceller's note has already been
            // written by then.
            return 1;
    }
}
