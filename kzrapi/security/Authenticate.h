// The authentication of connections and datagrams: the two halves that the net module calls when a
// connection starts (or a datagram is made and read).
//
// The sender's half routes a MUNGE credential (MungeCredential::encode) as an XDR string, the first item of
// the first record; the receiver's half reads that string (at most MungeCredential::kMaxLength bytes, so an
// unauthenticated peer cannot make it allocate more), has it checked (MungeCredential::decode) and, on a
// NetRecordStream, records the sender's identity on the stream (set_sender). A refusal is logged with what
// was refused, the peer's address and the reason:
//     "Kelda_schedd: Refused the connection from local socket (pid 4711, uid 1000): Replayed credential.\n"
// and the caller closes the connection before any transaction runs.
#pragma once

#include "kzrapi/base/kzstring.h"

class NetStream;
class PeerIdentity;

// Writes the credential of this process (its host, daemon_kind) on an encoding stream and, when end_record
// is true, ends and sends the record (endofrecord(1)); with end_record false the caller goes on writing the
// same record. destination, when given, names the peer of a stream connection ("host:port", a socket path):
// the credential kept for it is sent (MungeCredential::ownCredential), else a new one. 1, or 0 (logged) when
// no credential could be made or sent.
int authenticate_outgoing(NetStream& stream, int daemon_kind, bool end_record = true,
                          const string* destination = nullptr);

// The kernel's word in place of a MUNGE credential, for a root daemon's connection to a Unix-domain stream
// socket whose receiver accepts it (accept_unix_peer_proof): the XDR string "KZUNIX1 <daemon kind>" as the
// first item of the first record, without munged. The receiver takes the peer's uid and gid from the socket
// (SO_PEERCRED) and the host as its own; it accepts it only from uid 0. The caller goes on writing the
// record. 1, or 0 when it could not be written.
int authenticate_outgoing_unix_peer(NetStream& stream, int daemon_kind);

// Whether this process's receiving half takes that kernel proof (from a root peer of a Unix stream socket)
// as it takes a credential: off unless the process turns it on, for a socket only root can reach.
void accept_unix_peer_proof(bool accept);
bool accepts_unix_peer_proof();

// Reads the credential from a decoding stream positioned at the start of the peer's first record (a fresh
// decoding stream after its skiprecord()), and checks it. 1 when it is valid: the identity is recorded on
// the stream when it is a NetRecordStream, and copied to *identity when identity is not null. 0 when it is
// missing, malformed, too long, sealed with another key, expired or replayed: the refusal is logged
// A daemon's credential on a stream socket is decoded once and accepted again from the same peer only
// (MungeCredential::decodeBound); a datagram's is decoded every time.
// ("what": "connection", "datagram" ...), and *reason, when given, says why.
int authenticate_incoming(NetStream& stream, PeerIdentity* identity = nullptr,
                          const char* what = "connection", string* reason = nullptr);

// The peer of a stream for log lines: "127.0.0.1:4242", "[::1]:4242", "/path/of/socket", "local socket (pid
// 4711, uid 1000)", or "fd 7" when the descriptor is not a socket.
string describe_peer(NetStream& stream);
