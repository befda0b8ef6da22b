// The sender rules of the region manager's transactions, on the identity the connection's credential
// proved (never a name the request carries). Each answers as commandFilter does: 0 lets the transaction
// run, 1 refuses it.
//
// - An execution daemon's reports about its own machine (120, 191, 201): root of a daemon of the execution
//   kind. The record goes into the machine the credential names, so a node can only describe itself.
// - The master's notice of a new resource manager (193): root on this host, of the master kind.
#pragma once

class NetRecordStream;

int execution_daemon_only(const NetRecordStream* stream);
int local_master_only(const NetRecordStream* stream);
