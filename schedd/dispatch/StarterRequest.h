// StarterRequest: the base of the requests a step's starter makes of the job manager at start time (the
// step's data 88, its executable 59, the MPICH master port 164). Each names a step by its id, and each is
// served only for the step's own starter: an authenticated root daemon (the starter runs as root until it
// becomes the step's owner) on a machine of the step's machine table. The sender is checked once the step
// is known, and a refused request is answered as for a step the job manager does not hold, so that the
// sender learns nothing of the step and does not wait for an answer.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/net/TransAction.h"

class Dispatch;
class ScheddStep;

class StarterRequest : public InboundTransAction {
public:
    // Dispatch answers the starter.
    using Component = Dispatch;
    StarterRequest(int code, NetRecordStream* stream, Machine* peer)
        : InboundTransAction(code, stream, peer) {}

    const string& stepId() const { return step_id_; }

protected:
    Dispatch& dispatch() const { return *static_cast<Dispatch*>(data()); }
    // The step of the request with a reference (empty when it is unknown), found with label.
    Ref<ScheddStep> findStep(const char* label);
    // True when the sender runs the step; otherwise logs the refusal with the request's prefix.
    bool senderAllowed(ScheddStep* step, const char* prefix);

    string step_id_;
};
