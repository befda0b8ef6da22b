// RequestUpdateInboundTransaction (80, "SendContextCmd"): the central manager asks for the machine report
// at once. No body and no answer: the standard set is marked (under the machine lock) and the next poll
// sends both reports. Only a daemon on the central manager's host may ask.
#pragma once

#include "startd/InboundStartd.h"
#include "startd/machine/StartdMachine.h"

class RequestUpdateInboundTransaction : public InboundStartd {
public:
    using Component = StartdMachine::Host;
    RequestUpdateInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundStartd(80, stream, peer) {}

    void do_command() override;
};
