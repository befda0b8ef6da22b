// The commands the master sends the daemons of its node on behalf of a control request (ControlCommand)
// or of its own watch: each is queued on the daemon's stream queue and owned by the queue from then on.
//
// Bodies: BinaryControlCommand (111, 112, 113, 145) carries the switch and reads the acknowledgement;
// DrainCommand (45), ResumeCommand (46), FlushCommand (47), SuspendCommand (48) and DumplogsCommand
// (170) end the record and nothing else; AcctEventCommand (61), DrainClassCommand (85) and ResumeClassCommand
// (86) carry the request's CtlParms (the class list or the event name), on which they hold a reference.
// None reads an answer. A failed send is tried again, except the dump of the logs.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/net/TransAction.h"

// A command without a body.
class BareControlCommand : public OutboundTransAction {
public:
    explicit BareControlCommand(int code) : OutboundTransAction(code, SOCKET_STREAM) {}
    void do_command() override;
};

class DrainCommand : public BareControlCommand {
public:
    DrainCommand() : BareControlCommand(45) {}
};

class ResumeCommand : public BareControlCommand {
public:
    ResumeCommand() : BareControlCommand(46) {}
};

class FlushCommand : public BareControlCommand {
public:
    FlushCommand() : BareControlCommand(47) {}
};

class SuspendCommand : public BareControlCommand {
public:
    SuspendCommand() : BareControlCommand(48) {}
};

class DumplogsCommand : public BareControlCommand {
public:
    DumplogsCommand() : BareControlCommand(170) {}
    int reInit(int) override { return 0; }
};

// A command that carries the request's parameters.
class ParmsControlCommand : public OutboundTransAction {
public:
    ParmsControlCommand(int code, CtlParms* parms)
        : OutboundTransAction(code, SOCKET_STREAM), parms_(parms, "ParmsControlCommand") {}
    void do_command() override;

private:
    Ref<CtlParms> parms_;
};

class AcctEventCommand : public ParmsControlCommand {
public:
    explicit AcctEventCommand(CtlParms* parms) : ParmsControlCommand(61, parms) {}
};

class DrainClassCommand : public ParmsControlCommand {
public:
    explicit DrainClassCommand(CtlParms* parms) : ParmsControlCommand(85, parms) {}
};

class ResumeClassCommand : public ParmsControlCommand {
public:
    explicit ResumeClassCommand(CtlParms* parms) : ParmsControlCommand(86, parms) {}
};

// The switches of logging (111), of saving full logs (112), of accounting (113) and of reservation
// accounting (145): one integer Element, 1 on and 0 off, then the daemon's int acknowledgement. A failed
// send is tried three times more.
class BinaryControlCommand : public OutboundTransAction {
public:
    BinaryControlCommand(int code, int value) : OutboundTransAction(code, SOCKET_STREAM), value_(value) {}
    void do_command() override;
    int reInit(int) override { return retries_-- > 0 ? 1 : 0; }

private:
    int value_;
    int retries_ = 3;
};

// Transaction 121 "DisableSavelog": a daemon could not write to the save-log directory. No body, no reply;
// the first report after a (re)configuration mails the administrators and switches the saving off. Taken
// over a connection or as a datagram (each carries the sender's credential) only from root on this host or
// an administrator's command (SenderRules.h).
class DisableSavelogCommandIn : public InboundTransAction {
public:
    DisableSavelogCommandIn(NetRecordStream* stream, Machine* peer) : InboundTransAction(121, stream, peer) {}
    int commandFilter() override;
    void do_command() override;
};
