#include "schedd/dispatch/ScheddMasterPort.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "schedd/KwDaemon.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/StepLifecycle.h"

HierMasterPort* ScheddMasterPort::allocScheddMasterPort() {
    return new ScheddMasterPort();
}

void ScheddMasterPort::reportFailure() {
    static const char* label = "MasterPortFailed";
    KwDaemon* d = KwDaemon::theKwDaemon;
    if (d == nullptr) {
        return;
    }
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(d->findStep(stepId(), label), label);
    if (!step) {
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", stepId().data());
        return;
    }
    for (int i = 0; i < errorCount(); ++i) {
        string name;
        int code = 0;
        getErrorMachine(i, name, code);
        Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(name.data()), label);
        auto* km = dynamic_cast<KzMachine*>(m.get());
        if (km == nullptr) {
            dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.data());
            continue;
        }
        if ((code & HIC_ERR_NO_ACK) != 0) {
            continue;
        }
        string error;
        hicErrorString(code, error);
        dprintfx(D_STEP, "The Step (%s) is being rejected due to error(%s) on node (%s).\n", stepId().data(),
                 error.data(), name.data());
        string reason = string("Sending Master Port Hierarchically for Job (") + stepId() +
                        ") is failed due to error (" + error + ") on (" + name + ").\n";
        d->lifecycle().forceReject(step.get(), km, reason);
        break;
    }
}
