#include "schedd/lifecycle/ApiNotices.h"

#include <cstdio>
#include <functional>
#include <string>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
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

// The lanes of an API port: each one a connection and a thread of its own, so that an API process takes the
// notices of several jobs side by side (each notice is three exchanges and a credential: one lane alone
// falls behind the state changes of many jobs). All the notices of one job take the same lane and keep
// their order.
constexpr size_t kApiLanes = 4;

// Queues t for the step's API process; true when queued.
bool queue_notice(KzMachine& machine, ScheddStep* step, ZolEventOutboundTransaction* t) {
    KwJob* job = step->job()->job();
    int lane = static_cast<int>(std::hash<std::string>()(std::string(job->id().data())) % kApiLanes);
    MachineQueue* q = machine.queues().queue(MachineQueues::kApi, job->apiPort(), SOCKET_STREAM, lane);
    if (q == nullptr) {
        // Refused after shutdown: the hand-over is taken and the notice released.
        Ref<OutboundTransAction> refused(t, "ApiNotices");
        return false;
    }
    return q->enQueue(t, &machine) != 0;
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
