/*
 * Walks the failure entries of a tree order's report in their order and turns the first one that
 * shows a machine did not get the order into one forced rejection of the step.
 */
#include "schedd/dispatch/TreeFailures.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/HierarchicalData.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/StepLifecycle.h"

void reject_on_first_failed_machine(
    StepLifecycle& lifecycle, const HierarchicalData& report, const string& step_id, ScheddStep* step,
    const char* label, const std::function<string(const string& error, const string& machine)>& reason) {
    for (int i = 0; i < report.errorCount(); ++i) {
        string name;
        int code = 0;
        report.getErrorMachine(i, name, code);
        Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(name.data()), label);
        auto* km = dynamic_cast<KzMachine*>(m.get());
        if (km == nullptr) {
            dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.data());
            continue;
        }
        // The test is on a single bit, so a code that carries HIC_ERR_NO_ACK together with other
        // bits is skipped as well: without an acknowledgement it stays open whether the machine
        // got the order.
        if ((code & HierarchicalData::HIC_ERR_NO_ACK) != 0) {
            continue;
        }
        string error;
        HierarchicalData::hicErrorString(code, error);
        dprintfx(D_STEP, "The Step (%s) is being rejected due to error(%s) on node (%s).\n", step_id.data(),
                 error.data(), name.data());
        lifecycle.forceReject(step, km, reason(error, name));
        return;
    }
}
