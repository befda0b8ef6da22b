// The identity of the program at the other end of a connection or datagram, as its MUNGE credential proved
// it: the uid and gid that munged vouched for, and the host and daemon kind that the sender wrote into the
// credential's payload (authenticated as said by that uid).
//
// Daemons run as root, so a daemon peer is a uid 0 sender that names a daemon kind; a command is its user.
// Sender filters, "central manager only" rules and administrator checks use this identity, never a user or
// host name that a request carries.
#pragma once

#include <ctime>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/SimpleVector.h"

class NetRecordStream;

class PeerIdentity {
public:
    // Not authenticated: uid and gid -1, kind 0, no names.
    PeerIdentity() = default;
    PeerIdentity(int uid, int gid, const string& host, int kind, const string& user_name);

    // The identity that authenticate_incoming recorded on a stream (not authenticated when it recorded none).
    static PeerIdentity of(const NetRecordStream& stream);

    int uid() const { return uid_; }
    int gid() const { return gid_; }
    // The sender's host name, as its credential's payload gave it.
    const string& host() const { return host_; }
    // The sender's daemon kind (DaemonKind of kzrapi/stream/RouteWord.h; 0 or 1 for a command).
    int kind() const { return kind_; }
    // The name of uid in this host's user database; empty when uid has no account here.
    const string& userName() const { return user_name_; }

    // When the credential was made (munged's time) and the address of the munged that made it; 0 and empty
    // when not known.
    time_t encodeTime() const { return encode_time_; }
    const string& origin() const { return origin_; }
    void setEncodeTime(time_t t) { encode_time_ = t; }
    void setOrigin(const string& address) { origin_ = address; }

    // The other cluster that a link's TLS proved (its certificate's common name); empty for a sender of
    // this cluster. Such a sender is one of that cluster's configured job managers (host()); it has no uid
    // here, and is never a daemon, root or an administrator of this cluster.
    const string& cluster() const { return cluster_; }
    void setCluster(const string& cluster) { cluster_ = cluster; }
    bool fromOtherCluster() const { return !cluster_.empty(); }

    bool authenticated() const { return uid_ >= 0 || !cluster_.empty(); }

    // A daemon: uid 0 and a daemon kind (not a command, an API client or no kind).
    bool isDaemon() const;
    // Root on this host: uid 0 and the credential's host is this host (MungeCredential::localHost(), compared
    // as Machine::nameCompare does).
    bool isLocalRoot() const;
    // An administrator: uid 0, or the authenticated user name is one of the names (exact comparison; empty
    // names never match).
    bool isAdministrator(const SimpleVector<string>& administrators) const;
    // The same with the administrators of the configuration in force (KELDA_ADMIN).
    bool isConfiguredAdministrator() const;

    // True for the kinds of the daemons: every kind but none (0), command (1) and API client (7).
    static bool isDaemonKind(int kind);

    // "uid 0 (root) kind 2 on node1", for log lines.
    string describe() const;

private:
    int uid_ = -1;
    int gid_ = -1;
    string host_;
    int kind_ = 0;
    string user_name_;
    time_t encode_time_ = 0;
    string origin_;
    string cluster_;
};
