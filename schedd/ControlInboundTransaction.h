// Purge (71), from the control command: the job manager drops what it still has queued for the named
// machines and vacates every step active on them. The body is the command's CtlParms, whose words are the
// host names; the answer is the int 1, sent at once (it does not wait for the work, and a sender who may
// not purge cannot tell from it).
//
// Only root on this host or an administrator (KELDA_ADMIN) may purge, as the connection's credential proves
// it: the user id and name the parameters carry are the command's own claim and decide nothing.
#pragma once

#include "kzrapi/net/TransAction.h"

class Dispatch;

class ControlInboundTransaction : public InboundTransAction {
public:
    ControlInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(71, stream, peer) {}
    // The dispatch component whose orders to the machines' execution daemons it purges and replaces.
    using Component = Dispatch;

    void do_command() override;
};
