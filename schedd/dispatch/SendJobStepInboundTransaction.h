// SendJobStepInboundTransaction (88 "SendJobStep"): the starter of a step asks for the step's data. Wire:
// the step id; the job manager answers int 1 (found) or 0, and when found a second record with the step's
// job holding that step alone (source kind job manager, destination kind starter, code 88); then it reads
// one int from the starter.
#pragma once

#include "schedd/dispatch/StarterRequest.h"

class SendJobStepInboundTransaction : public StarterRequest {
public:
    SendJobStepInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};
