// The step side of SMT control: hardware threads switched off or on for a step through the node's PCore
// manager, the new state recorded in the daemon's machine.
#include "kzrapi/base/dprintf.h"
#include "startd/Startd.h"
#include "startd/StartdCpuTopology.h"
#include "startd/StartdStep.h"

namespace {

StartdMachine* local_machine() {
    return Startd::theStartd != nullptr ? Startd::theStartd->localMachine() : nullptr;
}

StartdLinuxPCoreManager* pcore_manager(StartdMachine* m) {
    return m != nullptr ? dynamic_cast<StartdLinuxPCoreManager*>(m->pcoreManager()) : nullptr;
}

}  // namespace

int StartdStep::disableSMT() {
    static const char* fn = "int StartdStep::disableSMT()";
    StartdMachine* machine = local_machine();
    if (pcore_manager(machine) == nullptr) {
        return -1;
    }
    if (StartdLinuxPCoreManager::disableSMT() == 1) {
        machine->recordSmtState(0);
        dprintfx(D_SCHEDULER, "%s: Disable SMT successfully.\n", fn);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Failed to disable SMT.\n", fn);
    int recorded = machine->get_smt_state();
    if (recorded == 1 || recorded == 3) {
        dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", fn,
                 enum_to_string_smt(recorded));
        StartdLinuxPCoreManager::enableSMT(recorded);
    }
    return -1;
}

int StartdStep::enableSMT(int state) {
    static const char* fn = "int StartdStep::enableSMT(SmtStateType)";
    StartdMachine* machine = local_machine();
    if (pcore_manager(machine) == nullptr) {
        return -1;
    }
    if (StartdLinuxPCoreManager::enableSMT(state) == 1) {
        machine->recordSmtState(state);
        dprintfx(D_SCHEDULER, "%s: Enable SMT successfully.\n", fn);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Failed to enable SMT.\n", fn);
    if (machine->get_smt_state() == 0) {
        dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", fn,
                 enum_to_string_smt(0));
        StartdLinuxPCoreManager::disableSMT();
    }
    return -1;
}
