#include "schedd/dispatch/ScheddJobStartOrder.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/dispatch/TreeFailures.h"

ScheddJobStartOrder::ScheddJobStartOrder(int flag, Dispatch& dispatch)
    : JobStartOrder(flag), dispatch_(dispatch) {}

ScheddJobStartOrder::~ScheddJobStartOrder() = default;

void ScheddJobStartOrder::setStep(KwStep* step) {
    static const char* label = "void ScheddJobStartOrder::setStep(KwStep*)";
    step_.reset(step, label);
    setJob(step->job());
    stepId(step->id());
}

int ScheddJobStartOrder::encode(KzStream& stream) {
    // Orders for one cluster of a scale-across step would carry that cluster's two dispatch buffers after
    // the base order; the job manager sends no such orders (scale-across dispatch is not part of it).
    return JobStartOrder::encode(stream);
}

void ScheddJobStartOrder::reportFailure() {
    static const char* label = "HierarchicalJobStartFailed";
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(dispatch_.store().findStep(stepId(), label), label);
    if (!step) {
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", stepId().data());
        return;
    }
    KwStep* kw = step->step();
    if (kw == nullptr) {
        dprintfx(D_ALWAYS, "The Step object is not found for the step (%s).\n", stepId().data());
        return;
    }
    // A machine that was written the order but never acknowledged it may hold the step or not: it counts as
    // idle for the step, so that the rejection below does not wait for it.
    step->Lock(label, __LINE__);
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
            if (Status* st = kw->machineStatus(*km)) {
                st->state(Status::STATE_IDLE);
            }
        }
    }
    step->UnLock(label, __LINE__);
    // At most one rejection per report: on the first machine that surely did not get the order.
    reject_on_first_failed_machine(dispatch_.lifecycle(), *this, stepId(), step.get(), label,
                                   [this](const string& error, const string& name) {
                                       return string("Hierarchical Job Start error (") + error +
                                              ") for Job (" + stepId() + ") on (" + name + ").\n";
                                   });
}
