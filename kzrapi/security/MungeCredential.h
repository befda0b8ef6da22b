// The MUNGE credential that opens every connection and every datagram.
//
// The sender asks its munged (libmunge's munge_encode) for a credential whose payload is the text
//     "KZC1 <daemon kind> <host> <time> <nonce>"
// (the sender's daemon kind as a decimal number, its host name, the time in seconds and 16 hexadecimal
// digits of randomness). munged adds the sender's uid and gid, the time and the address it encoded at, and
// seals everything with the cluster's key. The receiver hands the credential to its own munged
// (munge_decode), which refuses a credential that is malformed, sealed with another key, expired, dated in
// the future or decoded before (a replay), and then checks the payload.
//
// Settings, process-wide and safe to change from any thread:
// - the MUNGE socket: the path given to setSocketPath, else the environment variable KELDA_MUNGE_SOCKET,
//   else libmunge's default socket;
// - the time to live of the credentials made here (seconds; 0: munged's default);
// - this host's name, written into the payload and used by PeerIdentity::isLocalRoot (gethostname unless
//   set).
//
// A daemon's own credential is kept (ownCredential): one per destination, made once and sent on every
// stream connection to that destination until half of its time to live has passed. The receiving daemon
// decodes it once (decodeBound) and accepts it again only from the same peer (the same process at the other
// end of a Unix socket, the same address over TCP) until it expires; from any other peer it stays a replay.
#pragma once

#include <cstdint>

#include "kzrapi/base/kzstring.h"

class PeerIdentity;

class MungeCredential {
public:
    // Results of decode other than 0 (success) and the munge_err_t numbers of munged's refusals.
    static constexpr int kBadPayload = -1;
    static constexpr int kTooLong = -2;

    // Longest credential accepted from a peer, in bytes.
    static constexpr unsigned int kMaxLength = 4096;

    // The MUNGE socket: an empty or null path goes back to KELDA_MUNGE_SOCKET or libmunge's default.
    static void setSocketPath(const char* path);
    // The socket in use; empty for libmunge's default.
    static string socketPath();

    static void setTimeToLive(int seconds);
    static int timeToLive();

    // This host's name; null or empty goes back to gethostname.
    static void setLocalHost(const char* name);
    static string localHost();

    // Makes a credential naming this host and daemon_kind (0 to 15). 0, or -1 with error filled.
    static int encode(int daemon_kind, string& credential, string& error);

    // Checks a credential and fills identity with the sender's uid, gid, host, kind, user name, encoding
    // time and origin. 0 on success; otherwise a munge_err_t number (EMUNGE_CRED_REPLAYED ...), kBadPayload
    // or kTooLong, with reason filled ("Replayed credential" ...) and identity left unauthenticated.
    static int decode(const char* credential, PeerIdentity& identity, string& reason);

    // This process's credential of daemon_kind for the stream connections to destination (a host and port,
    // or a socket path): the one kept for it while less than half of its time to live (the setting, else
    // munged's default of 300 s) has passed, else a new one, kept from now. 0, or -1 with error filled.
    static int ownCredential(const string& destination, int daemon_kind, string& credential, string& error);
    // Drops the credential kept for destination (its peer refused it: a restarted peer knows it no more).
    static void forget(const string& destination);
    // Drops every kept credential and every credential accepted again (the settings changed; tests).
    static void forgetAll();

    // decode for a connection's first record. peer names the connection's other end ("unix pid 4711 uid 0",
    // "inet 10.0.0.7"); empty when it cannot be told (then this is decode). A daemon's credential (uid 0,
    // a daemon kind) decoded here is kept until it expires and accepted again without munged from the same
    // peer only; the same credential from another peer is refused as a replay ("Replayed credential").
    static int decodeBound(const char* credential, const string& peer, PeerIdentity& identity,
                           string& reason);

    // What this process has asked munged so far, and the credentials it sent or accepted again without it.
    struct Counts {
        int64_t encoded = 0;
        int64_t decoded = 0;
        int64_t sent_again = 0;
        int64_t accepted_again = 0;
    };
    static Counts counts();

private:
    // decode, with the credential's time to live in *ttl when given.
    static int decodeWithLife(const char* credential, PeerIdentity& identity, string& reason, int* ttl);
};
