// ApiNotices::tellCkptAPI, defined with the checkpoint orders it answers: the lifecycle calls it at a
// step's reject and vacate, and the checkpoint component, above the lifecycle, owns the order records.
#include <cstdio>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/ckpt/ScheddCkptParms.h"
#include "schedd/lifecycle/ApiNotices.h"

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
    // A command of another cluster hears of it through the job manager that handed its order on.
    parms->remote(kw->ckptRemote());
    kw->ckptRemote(nullptr);
    char text[512];
    std::snprintf(text, sizeof text, "%s: Step %s terminated before checkpoint status could be determined.\n",
                  dprintf_command(), kw->id().data());
    parms->sendStartError(string(text));
    kw->ckptApiPort(-1);
}
