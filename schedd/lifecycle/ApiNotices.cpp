#include "schedd/lifecycle/ApiNotices.h"

#include <cstdio>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/MachineQueues.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/ckpt/ScheddCkptParms.h"
#include "schedd/lifecycle/APINotifyOutboundTransaction.h"
#include "schedd/lifecycle/ZolEventOutboundTransaction.h"

namespace {

// The submitting host's machine (with a reference), or null. host gets the host name.
Ref<KzMachine> submitting_machine(ScheddStep* step, string& host) {
    KwJob* job = step->job() != nullptr ? step->job()->job() : nullptr;
    host = job != nullptr ? job->submitHost() : string();
    Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(host.data()), "ApiNotices");
    return Ref<KzMachine>(dynamic_cast<KzMachine*>(m.get()), "ApiNotices");
}

// Queues t for the step's API process; true when queued.
bool queue_notice(KzMachine& machine, ScheddStep* step, ZolEventOutboundTransaction* t) {
    return machine.queueTransaction(MachineQueues::kApi, step->job()->job()->apiPort(), t, SOCKET_STREAM,
                                    0) != 0;
}

}  // namespace

bool ApiNotices::apiJob(ScheddStep* step) {
    return step != nullptr && step->job() != nullptr && step->job()->job() != nullptr &&
           step->job()->job()->apiFlag() == 1;
}

void ApiNotices::tellAPI(ScheddStep* step) {
    if (step == nullptr || step->step() == nullptr || step->job() == nullptr) {
        return;
    }
    const char* state = step->step()->stateName();
    string host;
    Ref<KzMachine> machine = submitting_machine(step, host);
    if (!machine || !queue_notice(*machine, step, new ZolEventOutboundTransaction(step))) {
        dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", state, host.data());
        return;
    }
    dprintfx(D_STEP, "tellAPI: Sent state %s to %s.\n", state, host.data());
}

void ApiNotices::tellISS(ScheddStep* step) {
    if (step == nullptr || step->step() == nullptr || step->job() == nullptr) {
        return;
    }
    string host;
    Ref<KzMachine> machine = submitting_machine(step, host);
    if (!machine || !queue_notice(*machine, step, new APINotifyOutboundTransaction(step, lifecycle_))) {
        dprintfx(D_ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", host.data());
        return;
    }
    dprintfx(D_STEP, "tellISS: Sending APINotifyOutboundTx to %s.\n", host.data());
}

void ApiNotices::tellCkptAPI(ScheddStep* step) {
    static const char* fn = "void KwDaemon::tellCkptAPI(ScheddStep*)";
    KwStep* kw = step != nullptr ? step->step() : nullptr;
    if (kw == nullptr || kw->ckptApiPort() < 0) {
        return;
    }
    Ref<ScheddCkptParms> parms(new ScheddCkptParms(lifecycle_), fn);
    parms->stepId(kw->id());
    parms->originPort(kw->ckptApiPort());
    parms->requesterHost(kw->ckptRequesterHost());
    char text[512];
    std::snprintf(text, sizeof text, "%s: Step %s terminated before checkpoint status could be determined.\n",
                  dprintf_command(), kw->id().data());
    parms->sendStartError(string(text));
    kw->ckptApiPort(-1);
}
