/*
 * Turns a failed tree delivery of a job order into changes to the step, one failed machine at a
 * time. reportFailure finds the step through the dispatch component, resolves each machine by
 * name, logs the error and lets the command code choose what follows. Remove, verify, vacate and
 * complete can change the step's state; the other commands are only logged. Those changes go
 * through StepLifecycle or Dispatch while the step's lock is held, and the lock is taken afresh
 * for each machine.
 */
#include "schedd/dispatch/ScheddJobCmd.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/lifecycle/StepLifecycle.h"

void ScheddJobCmd::reportFailure() {
    static const char* label = "ScheddJobCmd::reportFailure";
    StepLifecycle& lifecycle = dispatch_.lifecycle();
    const char* id = stepId().data();
    // The adopted reference keeps the step alive through the loop and is dropped when the method
    // returns. A schedd step without its KwStep counts as not found, because the loop dereferences
    // step->step() without a further test.
    Ref<ScheddStep> step =
        Ref<ScheddStep>::adopt(dispatch_.store().findStep(stepId(), "HierarchicalJobStartFailed"), label);
    if (!step || step->step() == nullptr) {
        dprintfx(D_ALWAYS, "H_FAILURE: The schedd Step is not found for the step (%s).\n", id);
        return;
    }
    string sent_at = NLS_Time_r(dispatchTime());
    for (int i = 0; i < errorCount(); ++i) {
        string name;
        int code = 0;
        getErrorMachine(i, name, code);
        Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(name.data()), label);
        // The cast gives null both for a name that resolves to no machine and for a machine that
        // is not a KzMachine. Either way only this entry is skipped, and before the lock is taken,
        // so the continue leaves nothing locked. km borrows from m, which has to stay in scope for
        // the whole iteration.
        auto* km = dynamic_cast<KzMachine*>(m.get());
        if (km == nullptr) {
            dprintfx(D_ALWAYS, "H_FAILURE:The Machine object for machine(%s) is NOT found.\n", name.data());
            continue;
        }
        string error;
        hicErrorString(code, error);
        dprintfx(D_ALWAYS,
                 "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error %s.Error "
                 "code(%d)\n",
                 name.data(), id, error.data(), code);
        // Bits 0x4 (unreachable) and 0x8: the order did not arrive.
        bool lost = (code & (HIC_ERR_UNREACHABLE | 0x08)) != 0;
        // The cases below end in break and not in return, because the UnLock after the switch is
        // the one release of this lock. A case that left early would keep the step locked.
        step->Lock(label, __LINE__);
        KwStep* kw = step->step();
        // An order with dispatch time 0 has no time to compare and matches any dispatch. Otherwise
        // the times must be equal: an order sent at 1000 for a step since dispatched again at 1200
        // gives false, so its late failure does not touch the newer run. Only verify and vacate
        // consult this.
        bool same_dispatch = dispatchTime() == 0 || dispatchTime() == kw->dispatchTime();
        // The machine's status recorded as the execution daemon would have reported it, then applied.
        auto record = [&](int state) {
            Status* st = kw->machineStatus(*km);
            if (st == nullptr) {
                dprintfx(D_ALWAYS, "H_FAILURE: Status requested for machine %s not allocated to step %s.\n",
                         name.data(), id);
            } else if (!st->isTerminated()) {
                // A status that is already terminated is left alone, so a late failure cannot
                // overwrite a final state. The state is set before the call because
                // jobStatusCommand is not passed it as an argument.
                st->state(state);
                lifecycle.jobStatusCommand(km, step.get());
            }
        };
        switch (command()) {
            case 17:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n", id,
                         name.data());
                break;
            case 53:
                // The dispatch time is not compared for a remove. Code 0x8 or 0x4 makes lost true
                // and forces the removal; with neither bit set the failure is only logged.
                if (lost) {
                    lifecycle.forceRemoveByMachine(step.get(), km);
                }
                dprintfx(D_HIERARCHICAL, "H_FAILURE: Remove failed for step %s at machine (%s).\n", id,
                         name.data());
                break;
            case 55:
                if (!same_dispatch) {
                    dprintfx(
                        D_ALWAYS,
                        "H_FAILURE: Verify (dispatched at %s) does not match the step dispatch time(%s) for "
                        "step (%s).\n",
                        sent_at.data(), NLS_Time_r(kw->dispatchTime()).data(), id);
                } else if ((code & 0x08) != 0 && step->machineIndex(km) >= 0) {
                    // Only bit 0x8 counts for a verify: code 0x4 alone sets lost but leads to
                    // nothing more than the log line below. The index test keeps a negative index,
                    // for a machine that is not in the step, from reaching noVerification.
                    dispatch_.noVerification(step.get(), step->machineIndex(km));
                }
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: Verify (dispatched at %s) failed for step %s at machine (%s).\n",
                         sent_at.data(), id, name.data());
                break;
            case 56:
                if (!same_dispatch) {
                    dprintfx(
                        D_ALWAYS,
                        "H_FAILURE: Vacate (dispatched at %s) does not match the step dispatch time(%s) for "
                        "step (%s).\n",
                        sent_at.data(), NLS_Time_r(kw->dispatchTime()).data(), id);
                } else if (lost) {
                    record(Status::STATE_REQUEUE);
                }
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: Vacate (dispatched at %s) failed for step %s at machine (%s).\n",
                         sent_at.data(), id, name.data());
                break;
            case 89:
                if (lost) {
                    record(Status::STATE_COMPLETED);
                }
                dprintfx(D_HIERARCHICAL, "H_FAILURE: Complete failed for step %s at machine (%s).\n", id,
                         name.data());
                break;
            case 95:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: JobPreemptCmd for for step %s at machine (%s).\n", id,
                         name.data());
                break;
            case 96:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: JobResumeCmd for for step %s at machine (%s).\n", id,
                         name.data());
                break;
            case 161:
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: HierarchicalRemoveStepCmd for for step %s at machine (%s).\n", id,
                         name.data());
                break;
            case 219:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: SignalJobCmd for for step %s at machine (%s).\n", id,
                         name.data());
                break;
            default:
                dprintfx(D_ALWAYS,
                         "H_FAILURE: received unknown command code for step %s from machine (%s).\n", id,
                         name.data());
                break;
        }
        step->UnLock(label, __LINE__);
    }
}
