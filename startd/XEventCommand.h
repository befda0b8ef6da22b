// XEventCommand (28, "XEvent"): the keyboard-idle daemon saw keyboard or pointer activity on the X display.
// A datagram without a body on the Unix-domain datagram socket; nothing is answered. Only root on this
// host may send it (the keyboard-idle daemon), whichever socket it comes through.
#pragma once

#include "startd/InboundStartd.h"
#include "startd/machine/StartdMachine.h"

class XEventCommand : public InboundStartd {
public:
    using Component = StartdMachine::Host;
    XEventCommand(NetRecordStream* stream, Machine* peer) : InboundStartd(28, stream, peer) {}

    void do_command() override;
};
