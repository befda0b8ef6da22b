/*
 * Looks up the step a starter names and checks that the sender runs it. Both methods use step_id_,
 * so the derived request must read it from the stream first.
 */
#include "schedd/dispatch/StarterRequest.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/KwDaemon.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"

Ref<ScheddStep> StarterRequest::findStep(const char* label) {
    return Ref<ScheddStep>::adopt(dispatch().store().findStep(step_id_, label), label);
}

bool StarterRequest::senderAllowed(ScheddStep* step, const char* prefix) {
    if (Dispatch::senderRunsStep(*stream_, step)) {
        return true;
    }
    dprintfx(D_ALWAYS, "%s: Step %s requested by %s, which does not run the step; the request is refused.\n",
             prefix, step_id_.data(), PeerIdentity::of(*stream_).describe().data());
    return false;
}
