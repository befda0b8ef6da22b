// The commands the master sends the daemons of its node on behalf of a control request (ControlCommand)
// or of its own watch: each is queued on the daemon's stream queue and owned by the queue from then on.
//
// Bodies: BinaryControlCommand (111, 112, 113, 145) carries the switch and reads the acknowledgement;
// DrainCommand (45), ResumeCommand (46), FlushCommand (47), SuspendCommand (48) and DumplogsCommand
// (170) end the record and nothing else; AcctEventCommand (61), DrainClassCommand (85) and ResumeClassCommand
// (86) carry the request's CtlParms (the class list or the event name), on which they hold a reference.
// None reads an answer. A failed send is tried again, except the dump of the logs.
//
// ControlSenders is the component that sends them: it is handed the frame (the manager queues), the daemon
// table (which daemons run here) and the daemon host (the -n option, this host's name), and holds the two
// save-log flags. Its state is two atomics: no lock of its own.
#pragma once

#include <atomic>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/net/TransAction.h"

class DaemonHost;
class DaemonTable;
class KzNetProcess;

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
// an administrator's command (MasterCommands.cpp).
class ControlSenders;

class DisableSavelogCommandIn : public InboundTransAction {
public:
    using Component = ControlSenders;
    DisableSavelogCommandIn(NetRecordStream* stream, Machine* peer) : InboundTransAction(121, stream, peer) {}
    void do_command() override;
};

class ControlSenders {
public:
    ControlSenders(KzNetProcess& frame, DaemonTable& daemons, DaemonHost& host)
        : frame_(frame), daemons_(daemons), host_(host) {}
    ControlSenders(const ControlSenders&) = delete;
    ControlSenders& operator=(const ControlSenders&) = delete;

    // Hands t to this host's job manager (schedd) or execution daemon queue, which owns it from then on; a
    // refusal is logged.
    void queueLocalDaemon(OutboundTransAction* t, bool schedd);
    // The daemon of that slot (DaemonProcess::Index) runs here.
    bool daemonPresent(int index);

    // A drain or resume target is 1 the job manager, 4 the execution daemon, 5 both; the class commands
    // take 4 only. A daemon that does not run here gets nothing; with -n the drains, resumes and the dump of
    // the logs send nothing at all.
    void sendDrainCommand(int target);
    void sendResumeCommand(int target);
    void sendDrainClassCommand(int target, CtlParms* parms);
    void sendResumeClassCommand(int target, CtlParms* parms);
    void sendFlushCommand();
    void sendSuspendCommand();
    void sendDumplogsCommand();
    void sendAcctEventCommand(CtlParms* parms);
    // The switches of the node's daemons (and of the master's own log): logging (111) to the execution
    // daemon, job manager, central and region managers; saving full logs (112) to the same; accounting
    // (113) and reservation accounting (145) to the job manager. enableLogs answers whether the master's
    // own log was printing before (1 also without a log); enableSavelogs sets the save-logs switch.
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    // A protocol reset passed on to every daemon of the node.
    void reset_protocol(const string& machine, int number);

    // savelogs_switch: 1 while full logs are saved into SAVELOGS (set from the configuration, changed by
    // enableSavelogs; the file-system monitor reads it at its build).
    int savelogsSwitch() const { return savelogs_switch_.load(); }
    void savelogsSwitch(int on) { savelogs_switch_.store(on != 0 ? 1 : 0); }
    // savelog_enabled: 1 from each (re)configuration until a daemon reports it cannot write to the
    // save-log directory.
    int savelogEnabled() const { return savelog_enabled_.load(); }
    void savelogReconfigured() { savelog_enabled_.store(1); }
    // The report of 121: the first after a (re)configuration mails the administrators and switches the
    // saving off; later ones do nothing.
    void disableSavelog();

private:
    // A BinaryControlCommand with code and on to the job manager and, with everyone, to the execution
    // daemon, the central manager and the region manager, each where it runs.
    void sendSwitch(int code, int on, bool everyone);

    KzNetProcess& frame_;
    DaemonTable& daemons_;
    DaemonHost& host_;
    std::atomic<int> savelogs_switch_{0};
    std::atomic<int> savelog_enabled_{1};
};
