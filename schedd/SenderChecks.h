// The sender rules of the job manager's transactions, on the identity the connection's credential proved
// (never a name the request carries).
#pragma once

class NetRecordStream;

// An authenticated daemon (uid 0 and a daemon kind).
bool sender_is_daemon(const NetRecordStream* stream);
// Root on this host (the local master, this job manager itself).
bool sender_is_local_root(const NetRecordStream* stream);
// Root, or a user of the configuration's administrator list (KELDA_ADMIN).
bool sender_is_administrator(const NetRecordStream* stream);
// A person allowed to control the daemons: a command (not a daemon of another host) of root or of a user
// of KELDA_ADMIN.
bool sender_is_administrator_command(const NetRecordStream* stream);
