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

class CommandTable;

// Enters the four transactions into the table (the frame fills the default table with them at start-up).
void register_framework_commands(CommandTable& table);
