/*
 * Puts proof of the sender's identity on a stream and, at the reading end, checks it and turns it
 * into a PeerIdentity. The sender writes one string, either a credential from MungeCredential or a
 * short proof naming its daemon kind, and the reader tells them apart by the first word. The short
 * proof counts only for what the kernel says of the socket, and only once accept_unix_peer_proof()
 * has switched it on; that atomic flag is the one state shared between calls. The authenticate
 * functions return 1 or 0 and log each failure with a description of the peer. A reader's results
 * are stored only after the checks have passed.
 */
#include "kzrapi/security/Authenticate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/process/LookupCache.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/stream/XdrOpaque.h"

namespace {

// The length is checked along with the family before each cast, so a short address is not read
// past its end but falls through to the plain family number. IPv6 text goes in brackets to keep
// its colons apart from the port's.
string address_text(const struct sockaddr* address, socklen_t length) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return string(text) + ":" + to_string(ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return string("[") + text + "]:" + to_string(ntohs(in6->sin6_port));
    }
    if (address->sa_family == AF_UNIX) {
        auto* un = reinterpret_cast<const sockaddr_un*>(address);
        // An unnamed socket's address can be no longer than the family field, and a plain
        // subtraction could wrap below zero. With the path at offset 2, a length of 2 gives 0 and
        // a length of 12 gives 10.
        size_t path_length =
            length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        if (path_length > 0 && un->sun_path[0] != '\0') {
            // The path need not end in a NUL when it fills its field, so the search stops at the
            // length the kernel gave. Unnamed and abstract sockets give an empty string, and the
            // caller picks the wording.
            return string(un->sun_path, static_cast<int>(strnlen(un->sun_path, path_length)));
        }
        return string();
    }
    return "address family " + to_string(address->sa_family);
}

// The local peer of a Unix socket: its path when it has one, and the process the kernel names.
string unix_peer(int fd, const string& path) {
    string text = path.empty() ? string("local socket") : path;
    struct ucred cred {};
    socklen_t length = sizeof cred;
    // Without kernel credentials the text is just the path or "local socket"; this only describes
    // the peer and refuses nothing.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.pid > 0) {
        text += " (pid " + to_string(cred.pid) + ", uid " + to_string(cred.uid) + ")";
    }
    return text;
}

// The log line names the peer, while reason gets the bare cause; reason may be null.
void refuse(NetStream& stream, const char* what, const string& why, string* reason) {
    string peer = describe_peer(stream);
    dprintfx(D_ALWAYS, "%s: Refused the %s from %s: %s.\n", dprintf_command(), what, peer.data(), why.data());
    if (reason != nullptr) {
        *reason = why;
    }
}

// Empty for 0, so a failure that set no errno does not end in a misleading "Success".
string errno_text(int error) {
    return error != 0 ? string(" (") + std::strerror(error) + ")" : string();
}

// Who is at the other end of a stream socket, for accepting a kept credential again: the process (pid and
// uid, which the kernel vouches for) of a Unix socket, the address (without the port, which every connection
// has anew) over TCP. Empty for anything else (a datagram, a buffer, a pipe).
string bound_peer(NetStream& stream) {
    int fd = stream.get_fd();
    if (fd < 0) {
        return string();
    }
    int type = 0;
    socklen_t type_length = sizeof type;
    // SO_TYPE fails on a descriptor that is no socket, which is how pipes and files come out empty
    // here.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM) {
        return string();
    }
    struct sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return string();
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_UNIX) {
        struct ucred cred {};
        socklen_t cred_length = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_length) != 0 || cred.pid <= 0) {
            return string();
        }
        // Each form starts with its own family word, so a process can never compare equal to an
        // address.
        return "unix pid " + to_string(cred.pid) + " uid " + to_string(static_cast<int>(cred.uid));
    }
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
        return string("inet ") + text;
    }
    if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
        return string("inet6 ") + text;
    }
    return string();
}

// The closing space is part of the match and parts the word from the number: kind 3 is sent as
// "KZUNIX1 3".
constexpr const char* kUnixPeerWord = "KZUNIX1 ";

// Off until accept_unix_peer_proof(true) is called, so by default such a proof is refused.
std::atomic<bool> unix_peer_accepted{false};

// The identity of a root peer of a Unix stream socket that sent the kernel proof naming its kind: the
// kernel's uid and gid (SO_PEERCRED), this host. False with why when the proof does not hold.
bool unix_peer_identity(NetStream& stream, const char* proof, PeerIdentity& out, string& why) {
    if (!unix_peer_accepted.load()) {
        why = "a Unix peer proof, which this process does not take";
        return false;
    }
    // Relies on the caller having matched the word already; on a shorter text this would point
    // past its end.
    const char* digits = proof + std::strlen(kUnixPeerWord);
    char* end = nullptr;
    long kind = std::strtol(digits, &end, 10);
    // Needs at least one digit, nothing after the number and a kind from 0 to 15. "KZUNIX1 5"
    // gives 5; "KZUNIX1 5x" stops at the x and "KZUNIX1 16" is out of range. A number too big for
    // long is clamped by strtol and fails the range as well.
    if (end == digits || *end != '\0' || kind < 0 || kind > 15) {
        why = "a malformed Unix peer proof";
        return false;
    }
    int fd = stream.get_fd();
    int type = 0;
    socklen_t type_length = sizeof type;
    struct sockaddr_storage address {};
    socklen_t length = sizeof address;
    struct ucred cred {};
    socklen_t cred_length = sizeof cred;
    // The tests run left to right and stop at the first that fails, so credentials are asked for
    // only on a Unix stream socket. The family is taken from this end, since both ends of a
    // connection share it.
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_UNIX || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_length) != 0 ||
        cred.pid <= 0) {
        why = "a Unix peer proof off a Unix stream socket";
        return false;
    }
    if (cred.uid != 0) {
        why = "a Unix peer proof from uid " + to_string(static_cast<int>(cred.uid));
        return false;
    }
    lookup_cache::Account account;
    // The name is an extra: when the look-up fails the peer is still accepted, with an empty user
    // name.
    string user = lookup_cache::account(cred.uid, account) == 0 ? account.name : string();
    // Only the kind comes from the peer's own words. The uid was just checked to be 0, the gid is
    // the kernel's, and the host is this one because a Unix socket does not leave it.
    out = PeerIdentity(0, static_cast<int>(cred.gid), MungeCredential::localHost(), static_cast<int>(kind),
                       user);
    // The proof carries no time of its own, so the moment of acceptance stands in for it.
    out.setEncodeTime(kz_time());
    out.setOrigin("unix pid " + to_string(cred.pid));
    return true;
}

}  // namespace

void accept_unix_peer_proof(bool accept) {
    unix_peer_accepted.store(accept);
}

bool accepts_unix_peer_proof() {
    return unix_peer_accepted.load();
}

// Does not end the record, which is left to the caller. The kind is sent unchecked, but the reader
// takes only 0 to 15.
int authenticate_outgoing_unix_peer(NetStream& stream, int daemon_kind) {
    string proof = string(kUnixPeerWord) + to_string(daemon_kind);
    if (!stream.encoding() || !stream.route(proof)) {
        // Saved first, because describe_peer() makes system calls that can overwrite errno before
        // the message is built.
        int saved = errno;
        dprintfx(D_ALWAYS, "%s: Cannot send the Unix peer proof to %s%s.\n", dprintf_command(),
                 describe_peer(stream).data(), errno_text(saved).data());
        return 0;
    }
    return 1;
}

string describe_peer(NetStream& stream) {
    auto* record = dynamic_cast<NetRecordStream*>(&stream);
    // A record stream's own peer address comes first; the descriptor is asked only when there is
    // none or it gives no text, as with an unnamed Unix socket.
    if (record != nullptr && record->peer_address_length() > 0) {
        string text = address_text(record->peer_address(), record->peer_address_length());
        if (!text.empty()) {
            return text;
        }
    }
    int fd = stream.get_fd();
    if (fd < 0) {
        return "a stream without a descriptor";
    }
    struct sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Not being a socket is normal for a pipe or a file, so only the number is given; other
        // errors are spelled out.
        return errno == ENOTSOCK ? "fd " + to_string(fd) : "fd " + to_string(fd) + errno_text(errno);
    }
    string text = address_text(reinterpret_cast<sockaddr*>(&address), length);
    return address.ss_family == AF_UNIX ? unix_peer(fd, text) : text;
}

int authenticate_outgoing(NetStream& stream, int daemon_kind, bool end_record, const string* destination) {
    string credential;
    string error;
    // With a destination the credential comes from ownCredential() for that name, otherwise from
    // encode(). If neither can be made, nothing has been written to the stream yet.
    int made = destination != nullptr
                   ? MungeCredential::ownCredential(*destination, daemon_kind, credential, error)
                   : MungeCredential::encode(daemon_kind, credential, error);
    if (made != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot authenticate to %s: %s.\n", dprintf_command(),
                 describe_peer(stream).data(), error.data());
        return 0;
    }
    // The order matters: direction first, then the string, then the end of the record. With
    // end_record false the record stays open, so the caller can put more data behind the
    // credential.
    if (!stream.encoding() || !stream.route(credential) || (end_record && !stream.endofrecord(1))) {
        int saved = errno;
        dprintfx(D_ALWAYS, "%s: Cannot send the credential to %s%s.\n", dprintf_command(),
                 describe_peer(stream).data(), errno_text(saved).data());
        return 0;
    }
    return 1;
}

int authenticate_incoming(NetStream& stream, PeerIdentity* identity, const char* what, string* reason) {
    if (what == nullptr) {
        what = "connection";
    }
    if (!stream.decoding()) {
        refuse(stream, what, "the stream is not reading", reason);
        return 0;
    }
    // The credential is an XDR string, read here with a bound of its own before anything is allocated.
    XDR* xdrs = stream.xdrs();
    // Cleared so that a read failing without setting errno does not report an older error.
    errno = 0;
    u_int length = 0;
    if (!xdr_u_int(xdrs, &length)) {
        refuse(stream, what, "no credential" + errno_text(errno), reason);
        return 0;
    }
    if (length == 0) {
        refuse(stream, what, "an empty credential", reason);
        return 0;
    }
    // The length is the peer's claim and could be close to 4 GB, so it is held to the limit before
    // the buffer is made.
    if (length > MungeCredential::kMaxLength) {
        refuse(stream, what,
               "a credential of " + to_string(length) + " bytes, longer than " +
                   to_string(MungeCredential::kMaxLength),
               reason);
        return 0;
    }
    // One byte more than the text, left at zero, so the string functions below find an end.
    std::vector<char> text(length + 1, '\0');
    if (!kz_xdr_opaque(xdrs, text.data(), length)) {
        refuse(stream, what, "a credential cut short" + errno_text(errno), reason);
        return 0;
    }
    // With a NUL inside, those functions would see a shorter text than the one that was sent.
    if (std::memchr(text.data(), '\0', length) != nullptr) {
        refuse(stream, what, "a credential holding a NUL byte", reason);
        return 0;
    }

    PeerIdentity peer;
    string why;
    // Text that starts with the word is judged as a Unix peer proof and nothing else: if that
    // fails it is refused, not tried as a credential.
    if (std::strncmp(text.data(), kUnixPeerWord, std::strlen(kUnixPeerWord)) == 0) {
        if (!unix_peer_identity(stream, text.data(), peer, why)) {
            refuse(stream, what, why, reason);
            return 0;
        }
    } else if (MungeCredential::decodeBound(text.data(), bound_peer(stream), peer, why) != 0) {
        refuse(stream, what, why, reason);
        return 0;
    }
    // Reached only with an accepted peer. A record stream keeps the sender itself, so a caller
    // that passes no identity can still rely on it being recorded there.
    if (auto* record = dynamic_cast<NetRecordStream*>(&stream)) {
        record->set_sender(peer.uid(), peer.gid(), peer.host(), peer.kind(), peer.userName());
    }
    if (identity != nullptr) {
        *identity = peer;
    }
    return 1;
}
