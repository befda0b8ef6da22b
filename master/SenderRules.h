// Who may send the master the orders that change its node's daemons, by the identity the connection's or
// the datagram's credential proved (never by a name the request carries):
//   - a daemon of the cluster: root, a daemon kind, on a host of the configuration's machine list, or root
//     on this host;
//   - an administrator's command: root on this host, or a command (not a daemon kind) of root or of a user
//     of KELDA_ADMIN;
//   - root of a cluster host: root on this host, or root on a host of the configuration's machine list
//     (whatever kind it names).
#pragma once

class PeerIdentity;

bool sender_is_cluster_daemon(const PeerIdentity& who);
bool sender_is_administrator_command(const PeerIdentity& who);
bool sender_is_cluster_root(const PeerIdentity& who);
