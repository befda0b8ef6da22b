#include "schedd/dispatch/ScheddJobCmd.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "schedd/KwDaemon.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/lifecycle/StepLifecycle.h"

HierJobCmd* ScheddJobCmd::allocScheddJobCmd() {
    return new ScheddJobCmd();
}

void ScheddJobCmd::reportFailure() {
    static const char* label = "HierarchicalJobCmdFailed";
    KwDaemon* d = KwDaemon::theKwDaemon;
    if (d == nullptr) {
        return;
    }
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(d->findStep(stepId(), label), label);
    KwStep* kw = step ? step->step() : nullptr;
    for (int i = 0; i < errorCount(); ++i) {
        string name;
        int code = 0;
        getErrorMachine(i, name, code);
        string error;
        hicErrorString(code, error);
        dprintfx(D_ALWAYS,
                 "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error %s.Error "
                 "code(%d)\n",
                 name.data(), stepId().data(), error.data(), code);
        if (kw == nullptr) {
            continue;
        }
        Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(name.data()), label);
        auto* km = dynamic_cast<KzMachine*>(m.get());
        if (km == nullptr) {
            continue;
        }
        // Unreachable or not acknowledged: the order may not have arrived.
        bool lost = (code & (HIC_ERR_UNREACHABLE | 0x08)) != 0;
        switch (command()) {
            case 53:
                if (lost) {
                    d->lifecycle().forceRemoveByMachine(step.get(), km);
                }
                break;
            case 55:
                if ((dispatchTime() == 0 || dispatchTime() == kw->dispatchTime()) && (code & 0x08) != 0) {
                    step->Lock(label, __LINE__);
                    d->dispatch().noVerification(step.get(), step->machineIndex(km));
                    step->UnLock(label, __LINE__);
                }
                break;
            case 56:
            case 89:
                if (lost) {
                    step->Lock(label, __LINE__);
                    Status* st = kw->machineStatus(*km);
                    int index = step->machineIndex(km);
                    if (st != nullptr && !st->isTerminated() && index >= 0) {
                        d->lifecycle().updateJobStatus(step.get(), command() == 56 ? 15 : 11, index);
                    }
                    step->UnLock(label, __LINE__);
                }
                break;
            default:
                break;
        }
    }
}
