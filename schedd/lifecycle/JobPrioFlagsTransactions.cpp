/*
 * Changes the priority or the flags of a queued step on the negotiator's order and stores the
 * change in the job queue. Both handlers read their fields, find and lock the step, change it in
 * memory, write it, and put the old values back if the write fails. The write takes the step
 * object itself, so the change has to be made before it. The step is unlocked and its reference
 * dropped before the answer is sent. A flags change may also have to be told to the clusters and
 * the registered schedulers.
 */
#include "schedd/lifecycle/JobPrioFlagsTransactions.h"

#include <cerrno>
#include <cstring>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/StepVars.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddRegistrations.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/lifecycle/JobControl.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

namespace {

// Both handlers refuse to change a step in one of these states. They report it to the negotiator
// as removed, even when it is completed or its removal is still pending, and answer 1.
bool finished(int state) {
    return state == Step::STATE_REMOVE_PENDING || state == Step::STATE_COMPLETED ||
           state == Step::STATE_REMOVED;
}

bool reply(NetRecordStream* stream, int value) {
    stream->encode();
    return stream->route(value) && stream->endofrecord(1);
}

}  // namespace

void JobPrioInboundTransaction::do_command() {
    static const char* fn = "void KwDaemon::jobPrioCommand(KzStream&)";
    static const char* label = "jobPrioCommand->findStep";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    string id;
    int priority = 0;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "PRIO: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ JobPrio %s\n", id.data());
    if (!stream_->route(priority)) {
        dprintfx(D_ALWAYS, "PRIO: Step %s cannot receive priority from CM.\n", id.data());
        return;
    }
    dprintfx(D_STEP, "PRIO: Step %s new priority %d.\n", id.data(), priority);
    int result = 1;
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(id, label), label);
    if (!step || step->step() == nullptr) {
        dprintfx(D_ALWAYS, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.data());
        lifecycle.reports().tellCMRemovedId(id);
    } else {
        step->Lock(fn, __LINE__);
        KwStep* kw = step->step();
        if (finished(kw->state())) {
            dprintfx(D_ALWAYS, "PRIO: Step %s is REMOVED or COMPLETED.\n", id.data());
            lifecycle.reports().tellCM(step.get(), Step::STATE_REMOVED);
        } else {
            // Kept for the rollback. If the priority goes from 50 to 80 and the write fails, the
            // step returns to 50 and the answer is -1.
            const int old = kw->priority();
            kw->priority(priority);
            if (lifecycle.store().writeStepToJobQueue(kw, fn) < 0) {
                // errno is copied at once because later calls, the logging included, may overwrite
                // it.
                int e = errno;
                dprintfx(D_ALWAYS, "PRIO: %s can not store new priority of %d. errno = %d (%s)\n", id.data(),
                         priority, e, std::strerror(e));
                kw->priority(old);
                result = -1;
            }
        }
        step->UnLock(fn, __LINE__);
    }
    // Drops this handler's hold on the step before the network write, which may take a while.
    step.reset();
    status = reply(stream_, result);
    if (!status) {
        dprintfx(D_ALWAYS, "PRIO: Error sending ack to CM for step %s.\n", id.data());
    }
}

void JobFlagsInboundTransaction::do_command() {
    static const char* fn = "void KwDaemon::jobFlagsCommand(KzStream&)";
    static const char* label = "jobFlagsCommand->findStep";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    string id;
    int flags = 0;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ JobFlags stepid %s\n", id.data());
    if (!stream_->route(flags)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", id.data());
        return;
    }
    dprintfx(D_STEP, "JOB_FLAGS: Step %s new flags %d.\n", id.data(), flags);
    int result = 1;
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(id, label), label);
    if (!step || step->step() == nullptr) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n", id.data());
        lifecycle.reports().tellCMRemovedId(id);
    } else {
        step->Lock(fn, __LINE__);
        KwStep* kw = step->step();
        const int state = kw->state();
        if (finished(state)) {
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", id.data());
            lifecycle.reports().tellCM(step.get(), Step::STATE_REMOVED);
        } else {
            const int old_flags = kw->flags();
            // The times start as the step's present values, so that a time the peer does not send
            // stays unchanged when setFlags is given all three.
            long long times[3] = {kw->flagValue(0), kw->flagValue(1), kw->flagValue(2)};
            const long long old_times[3] = {times[0], times[1], times[2]};
            static const char* const missing[3] = {
                "JOB_FLAGS: Step %s cannot receive user_hold_time from CM.\n",
                "JOB_FLAGS: Step %s cannot receive last_hold_time from CM.\n",
                "JOB_FLAGS: Step %s cannot receive last_system_hold_time from CM.\n",
            };
            const int version = stream_->peer_version();
            // The count follows what the peer's version puts on the wire; reading more would ask
            // for fields that are not in the record. Version 159 gives 0, 160 gives 2 and 161
            // gives 3. With 2, times[2] keeps the step's own last system hold time.
            const int count = version >= 161 ? 3 : version >= 160 ? 2 : 0;
            for (int i = 0; i < count; ++i) {
                int t = 0;
                // These reads happen with the step locked, so the early return has to unlock it.
                // The step has not been changed yet at this point, so there is nothing to roll
                // back.
                if (!stream_->route(t)) {
                    dprintfx(D_ALWAYS, missing[i], id.data());
                    step->UnLock(fn, __LINE__);
                    return;
                }
                times[i] = t;
            }
            // Hold status and kind are sampled before setFlags replaces them. The kind is saved as
            // it stands, 0 without step variables, for the rollback call below.
            const bool held_before = kw->isHeld();
            const int old_kind = kw->stepVars() != nullptr ? kw->stepVars()->holdKind() : 0;
            job_control::setFlags(lifecycle.store(), step.get(), flags, times, job_control::holdKind(flags));
            const bool held_after = kw->isHeld();
            // state was read before setFlags, so this tests whether the step was idle when the
            // request came, whatever state setFlags leaves it in.
            if (kw->isScaleAcross() && !held_before && held_after && state == Step::STATE_IDLE) {
                // A held step is placed on no cluster until it is released (entering the held idle
                // state told the clusters and dropped the list already; whatever is left is told and
                // emptied here).
                dprintfx(D_ALWAYS, "SA: Idle step %s is going to hold, remove it from all local clusters\n",
                         id.data());
                lifecycle.reports().tellClusterCMs(step.get(), Step::STATE_REMOVED);
                kw->removeAllStepClusters();
            }
            if (lifecycle.store().writeStepToJobQueue(kw, fn) < 0) {
                int e = errno;
                dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n", id.data(),
                         e, std::strerror(e));
                job_control::setFlags(lifecycle.store(), step.get(), old_flags, old_times, old_kind);
                result = -1;
            } else if (held_before != held_after &&
                       (state == Step::STATE_IDLE || state == Step::STATE_UNEXPANDED)) {
                // Reached only after a successful write, so the schedulers hear of a hold or
                // release that is already in the job queue. A change that leaves the hold status
                // the same is stored without an event.
                dprintfx(D_SCHEDULER,
                         "JOB_FLAGS: Send KZR_JOB_STEP_STATE_CHANGE_EVENT for step %s, new state is Hold or "
                         "Idle.\n",
                         id.data());
                dprintfx(D_SCHEDULER, "JOB_FLAGS: Step %s new state %s.\n", id.data(),
                         held_after ? "HOLD" : "IDLE");
                if (ScheddRegistrations* r = lifecycle.registrations()) {
                    r->stepHoldChanged(kw, held_after);
                }
            }
        }
        step->UnLock(fn, __LINE__);
    }
    step.reset();
    status = reply(stream_, result);
    if (!status) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", id.data());
    }
}
