// The framework's default command table (CommandTable::frameworkDefaults): the transactions every daemon on
// the frame serves without an entry of its own. The local master sends them to the daemons of its node; each
// is taken only from root on this host (the master, or an administrator's command run as root here), as the
// connection's credential proves it; any other sender is refused by the filter.
//
//   36 "ProtocolReset": int protocol version, string machine name; not answered. The protocol version this
//      process knows for that machine becomes the one given (a peer that was upgraded or went back).
//   111 "ControlLogs": one integer Element, 1 on, 0 off; answered with int 1. The process's log output is
//      switched on or off.
//   112 "ControlSavelogs": as 111. Whether a full log file is kept as its older generation ("<log>.old")
//      when a new one begins (on), or emptied (off).
//   170 "Dumplogs": empty body; not answered. The process's in-memory log buffer is written to its log.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class CommandTable;

// 36 as a daemon reads it: the version and the machine name, then the version known for that machine
// becomes the one given. A class that serves 36 itself (the master, which passes it on to its daemons)
// derives from this one and runs its do_command first.
class InProtocolResetCommand : public InboundTransAction {
public:
    InProtocolResetCommand(NetRecordStream* stream, Machine* peer) : InboundTransAction(36, stream, peer) {}
    // readReset, then apply.
    void do_command() override;
    // Reads the version and the machine name (false, logged, when the body holds neither).
    bool readReset();
    // The version known for the machine becomes the one read.
    void apply();

    int version = 0;
    string machine_name;
};

// 36 as a sender writes it, on a stream: the version and the machine name. flags and retries are the
// sender's own: flags is kept for its trace, retries is how often a failed send is tried again.
class OutProtocolResetCommand : public OutboundTransAction {
public:
    OutProtocolResetCommand(int flags, int retries, int version, const string& machine_name)
        : OutboundTransAction(36, SOCKET_STREAM),
          flags_(flags),
          retries_(retries),
          version_(version),
          machine_name_(machine_name) {}
    void do_command() override;
    int reInit(int) override { return retries_-- > 0 ? 1 : 0; }

private:
    int flags_;
    int retries_;
    int version_;
    string machine_name_;
};

// Enters the four transactions into the table (the frame fills the default table with them at start-up).
void register_framework_commands(CommandTable& table);
