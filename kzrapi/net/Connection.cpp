/*
 * Opens a process's outgoing connections. Stream connections over TCP, TLS or a Unix socket all
 * end in one handshake, which proves the sender and exchanges version and kind before the caller
 * gets a ClientStream. Datagram streams have no handshake: beginDatagram puts the same facts at
 * the head of the datagram, and endofrecord sends it. Failures come back as null, -1 or 0, the
 * openers adding a text in reason. The local kind and the time limits are process-wide atomics
 * read when used, and the NetFaults countdowns can make chosen operations fail.
 */
#include "kzrapi/net/Connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/process/LookupCache.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/security/SslSecurity.h"
#include "kzrapi/thread/Thread.h"

namespace {

// Sent in every handshake and datagram head, and keeps_credential depends on it, so setLocalKind
// belongs before the first connection.
std::atomic<int> local_kind{KIND_NONE};

// An error of 0 reads as EIO, so that a failure is never reported as "Success". connectTcp gets
// there when the look-up yields no address and nothing was tried.
string errno_text(int error) {
    return string(std::strerror(error != 0 ? error : EIO));
}

void set_reason(string* reason, const string& text) {
    if (reason != nullptr) {
        *reason = text;
    }
}

// Connects fd to the address within timeout_ms (fd is non-blocking); 0, or an errno value.
int connect_within(int fd, const struct sockaddr* address, socklen_t length, int timeout_ms) {
    // Transactions are small records answered by the peer: they go out at once rather than wait for the
    // acknowledgement of the previous segment (which the peer may delay).
    if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (::connect(fd, address, length) == 0) {
        return 0;
    }
    // EINPROGRESS is the usual answer of a non-blocking connect: the attempt goes on, and poll
    // below reports its end.
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
        return errno;
    }
    struct pollfd p {
        fd, POLLOUT, 0
    };
    for (;;) {
        // Any negative limit becomes -1, which waits without end.
        int n = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return ETIMEDOUT;
        }
        break;
    }
    // A socket turns writable when the attempt ends, well or badly. SO_ERROR tells which: a
    // refused port, for example, wakes poll and gives ECONNREFUSED here.
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) {
        return errno;
    }
    return error;
}

// A connected socket of the given type and family, blocking again once connected; -1 with *error set.
int open_connected(int family, int type, const struct sockaddr* address, socklen_t length, int* error) {
    // Non-blocking so that poll can bound the connect; close-on-exec so that programs started by
    // this process do not inherit the connection.
    int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    int rc;
    {
        // The block ends the gap right after the connect, so that it spans the blocking call and
        // nothing else.
        Thread::ControlGap gap;
        rc = connect_within(fd, address, length, Connection::connect_timeout_ms.load());
    }
    if (rc != 0) {
        ::close(fd);
        *error = rc;
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

bool unix_address(const char* path, struct sockaddr_un* address, string* reason) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path == nullptr || path[0] == '\0') {
        set_reason(reason, "no socket path");
        return false;
    }
    // The terminating zero must fit too. With the 108 bytes of sun_path on Linux, 107 characters
    // pass and 108 are refused, which is what makes the strcpy below fit.
    if (std::strlen(path) >= sizeof address->sun_path) {
        set_reason(reason, string("socket path too long: ") + path);
        return false;
    }
    std::strcpy(address->sun_path, path);
    return true;
}

// Resolves host:port for the socket type (through the process's look-up cache); false with *reason filled
// in on failure.
bool resolve(const char* host, int port, int type, std::vector<lookup_cache::HostAddress>& out,
             string* reason) {
    if (host == nullptr || host[0] == '\0') {
        set_reason(reason, "no destination host");
        return false;
    }
    // Checked before the narrowing to 16 bits below, which would quietly turn port 70000 into
    // 4464.
    if (port <= 0 || port > 65535) {
        set_reason(reason, string("no valid port (") + to_string(port) + ")");
        return false;
    }
    int rc;
    {
        Thread::ControlGap gap;
        rc = lookup_cache::host_addresses(host, type, out);
    }
    if (rc != 0) {
        set_reason(reason, string("cannot resolve ") + host + ": " + ::gai_strerror(rc));
        return false;
    }
    // The look-up is not told the port, so it is written into each address here, in network byte
    // order.
    for (lookup_cache::HostAddress& a : out) {
        if (a.family == AF_INET) {
            reinterpret_cast<struct sockaddr_in*>(&a.address)->sin_port = htons(static_cast<uint16_t>(port));
        } else if (a.family == AF_INET6) {
            reinterpret_cast<struct sockaddr_in6*>(&a.address)->sin6_port =
                htons(static_cast<uint16_t>(port));
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

ClientStream::ClientStream(FileDesc* fd)
    : NetRecordStream(fd, true, TlsFileDesc::bufferFor(fd, kBufferSize),
                      TlsFileDesc::bufferFor(fd, kBufferSize)) {}

// Any result of 0 or less marks the connection as failed, so the peer's orderly close counts as
// well as an error. Nothing in the read or write path clears failed_ again.
ssize_t ClientStream::read(void* buf, size_t len) {
    // An injected fault acts once: the flag is cleared and the read looks like a connection reset
    // by the peer, without touching the socket.
    if (fail_read_) {
        fail_read_ = false;
        failed_ = true;
        errno = ECONNRESET;
        return -1;
    }
    ssize_t n;
    {
        Thread::ControlGap gap;
        n = NetRecordStream::read(buf, len);
    }
    if (n <= 0) {
        failed_ = true;
    }
    return n;
}

ssize_t ClientStream::write(const void* buf, size_t len) {
    if (fail_write_) {
        fail_write_ = false;
        failed_ = true;
        errno = ECONNRESET;
        return -1;
    }
    ssize_t n;
    {
        Thread::ControlGap gap;
        n = NetRecordStream::write(buf, len);
    }
    // Unlike in read, a result of 0 is not a failure here.
    if (n < 0) {
        failed_ = true;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------------------

DatagramSendStream::DatagramSendStream(FileDesc* fd, const struct sockaddr* address, socklen_t length)
    : fd_(fd) {
    // Keeps the copy within address_ whatever length the caller gives.
    if (length > sizeof address_) {
        length = sizeof address_;
    }
    std::memcpy(&address_, address, length);
    length_ = length;
    encode();
    // The record stream writes through write_bytes into bytes_; the socket sees nothing until
    // endofrecord sends the whole buffer.
    create_record_stream(kBufferSize, kBufferSize, this, read_bytes, write_bytes);
}

DatagramSendStream::~DatagramSendStream() {
    // The record stream goes first, since its callbacks lead back into this object.
    destroy_record_stream();
    delete fd_;
}

int DatagramSendStream::get_fd() const {
    return fd_ != nullptr ? fd_->fd() : -1;
}

// Drops whatever an unfinished datagram left behind, so that the next one starts empty and in
// encode mode.
void DatagramSendStream::restart() {
    create_record_stream(kBufferSize, kBufferSize, this, read_bytes, write_bytes);
    encode();
    bytes_.clear();
}

// Closes the record into bytes_ and, when now is set, sends everything gathered as one datagram.
// Answers 1 only when the whole of it was handed to the socket, which does not mean that the
// receiver got it.
int DatagramSendStream::endofrecord(int now) {
    // Every end of record ends the datagram: the record is always flushed into the buffer.
    if (!NetStream::endofrecord(1)) {
        bytes_.clear();
        return 0;
    }
    // Without now the bytes stay, and the next record joins them in the same datagram.
    if (!now) {
        return 1;
    }
    // Counted before the send and sent_ after it, so the difference between the two is the number
    // of datagrams that failed.
    ++ended_;
    std::vector<unsigned char> datagram;
    // The swap empties bytes_ before the outcome is known, so a failed datagram cannot leak into
    // the next one.
    datagram.swap(bytes_);
    if (fail_send_) {
        fail_send_ = false;
        errno = ECONNRESET;
        return 0;
    }
    ssize_t n;
    {
        Thread::ControlGap gap;
        n = fd_->sendto(datagram.data(), datagram.size(), reinterpret_cast<struct sockaddr*>(&address_),
                        length_, Connection::io_timeout_s.load());
    }
    if (n != static_cast<ssize_t>(datagram.size())) {
        return 0;
    }
    ++sent_;
    return 1;
}

// The stream only sends; any attempt to decode from it fails with ENOTSUP.
int DatagramSendStream::read_bytes(void*, void*, int) {
    errno = ENOTSUP;
    return -1;
}

// Takes all the bytes or, for a negative length, none; the record stream never sees a partial
// write.
int DatagramSendStream::write_bytes(void* handle, void* buf, int len) {
    auto* self = static_cast<DatagramSendStream*>(handle);
    if (len < 0) {
        return -1;
    }
    auto* p = static_cast<unsigned char*>(buf);
    self->bytes_.insert(self->bytes_.end(), p, p + len);
    return len;
}

// ---------------------------------------------------------------------------------------------------------

std::atomic<int> Connection::connect_timeout_ms{10000};
// In seconds, while the connect limit is in milliseconds. A stream takes the value when it is
// opened, a datagram at each send.
std::atomic<int> Connection::io_timeout_s{NetRecordStream::timeout_interval};

int Connection::localKind() {
    return local_kind.load();
}

void Connection::setLocalKind(int kind) {
    local_kind.store(kind);
}

// Tries the addresses in the order found until one connects. The connect limit holds for each
// address: at 10000 ms, a host with two silent addresses takes 20 seconds to fail. The reason
// names the error of the last one tried.
int Connection::connectTcp(const char* host, int port, string* reason) {
    // Asked once per call, so the second attempt of openWithCredential counts as another
    // connection.
    if (NetFaults::connection_fails()) {
        set_reason(reason, "connection failed by fault injection");
        return -1;
    }
    std::vector<lookup_cache::HostAddress> found;
    if (!resolve(host, port, SOCK_STREAM, found, reason)) {
        return -1;
    }
    int error = 0;
    int fd = -1;
    for (size_t i = 0; i < found.size() && fd < 0; ++i) {
        fd = open_connected(found[i].family, SOCK_STREAM,
                            reinterpret_cast<const struct sockaddr*>(&found[i].address), found[i].length,
                            &error);
    }
    if (fd < 0) {
        set_reason(reason,
                   "cannot connect to " + string(host) + ":" + to_string(port) + ": " + errno_text(error));
    }
    return fd;
}

namespace {

// A daemon's stream connections send its kept credential (decoded once by the peer); commands, API clients
// and a process not running as root send a new one each time.
bool keeps_credential() {
    // Both conditions are needed: a daemon kind running under another user sends a new credential
    // each time, and so does a root command.
    return PeerIdentity::isDaemonKind(Connection::localKind()) && ::geteuid() == 0;
}

}  // namespace

// The kept credential is filed under host and port together, so two daemons on one host have
// separate ones. A caller can ask for a new credential with fresh_credential.
ClientStream* Connection::openStream(const char* host, int port, Machine* peer, string* reason,
                                     bool fresh_credential) {
    return openWithCredential([&] { return connectTcp(host, port, reason); }, host,
                              string(host) + ":" + to_string(port), !fresh_credential && keeps_credential(),
                              peer, reason);
}

// Connects and shakes hands, with at most one repeat. Only an explicit refusal is repeated, each
// time on a new connection; a failed connect, timeout or broken handshake ends it at once. The
// text in reason has meaning only when the result is null, because a refusal that the repeat
// overcame leaves its text there.
ClientStream* Connection::openWithCredential(const std::function<int()>& connect, const char* peer_name,
                                             const string& destination, bool keep, Machine* peer,
                                             string* reason, bool unix_peer_proof) {
    for (int attempt = 0;; ++attempt) {
        int fd = connect();
        if (fd < 0) {
            return nullptr;
        }
        bool refused = false;
        ClientStream* stream = handshake(new FileDesc(fd), peer_name, peer, reason,
                                         keep ? &destination : nullptr, &refused, unix_peer_proof);
        if (stream != nullptr || !refused || attempt > 0) {
            return stream;
        }
        if (unix_peer_proof) {
            // A receiver that does not take the kernel's word (a starter of an older release that outlived
            // its daemon) gets a credential.
            unix_peer_proof = false;
            continue;
        }
        // A peer that refuses the kept credential may have restarted and forgotten it (its munged then
        // calls it a replay): once more with a new one.
        if (!keep) {
            return stream;
        }
        // Without this the repeat would offer the same credential that was just refused.
        MungeCredential::forget(destination);
    }
}

// Two handshakes follow each other: TLS first, which is given the cluster name expected of the
// peer, then the protocol's own inside the encrypted link. There is no repeat after a refusal,
// since no kept credential is involved that could be renewed. A null security means the process's
// own.
ClientStream* Connection::openSecureStream(const char* host, int port, const string& cluster, Machine* peer,
                                           string* reason, SslSecurity* security) {
    SslSecurity* ssl = security != nullptr ? security : SslSecurity::process();
    if (ssl == nullptr) {
        set_reason(reason, "no TLS security is set up for links to other clusters");
        return nullptr;
    }
    int fd = connectTcp(host, port, reason);
    if (fd < 0) {
        return nullptr;
    }
    string name = string(host) + ":" + to_string(port);
    TlsFileDesc* tls = ssl->wrap(fd, TlsFileDesc::CLIENT, cluster);
    if (tls == nullptr) {
        set_reason(reason, "no TLS context for the connection to " + name);
        return nullptr;
    }
    // No stream holds the descriptor object yet, so it is deleted here on failure. After this step
    // it passes to handshake.
    if (!tls->handshake(io_timeout_s.load())) {
        set_reason(reason, "the TLS link to " + name + " of cluster " + cluster + " failed: " + tls->why());
        delete tls;
        return nullptr;
    }
    return handshake(tls, host, peer, reason);
}

ClientStream* Connection::openUnixStream(const char* path, Machine* peer, string* reason,
                                         bool unix_peer_proof) {
    // Asked once per call, outside the connect function, so a repeat does not count as a further
    // connection, unlike over TCP.
    if (NetFaults::connection_fails()) {
        set_reason(reason, "connection failed by fault injection");
        return nullptr;
    }
    struct sockaddr_un address;
    if (!unix_address(path, &address, reason)) {
        return nullptr;
    }
    // Captures the address by reference, which is sound because openWithCredential uses the
    // function only before it returns.
    auto connect = [&] {
        int error = 0;
        int fd = open_connected(AF_UNIX, SOCK_STREAM, reinterpret_cast<struct sockaddr*>(&address),
                                sizeof address, &error);
        if (fd < 0) {
            set_reason(reason, string("cannot connect to ") + path + ": " + errno_text(error));
        }
        return fd;
    };
    // Only a root daemon has the kernel vouch for it; the receiver takes the proof from root alone.
    const bool kernel = unix_peer_proof && keeps_credential();
    // The socket path serves both as the peer's name in messages and as the key of the kept
    // credential.
    return openWithCredential(connect, path, string(path), keeps_credential(), peer, reason, kernel);
}

// Sends one record (proof, version, kind) and reads one back (accepted, version, kind). It takes
// over fd through the stream, so callers must not touch fd afterwards. On failure the stream is
// deleted and null returned.
ClientStream* Connection::handshake(FileDesc* fd, const char* peer_name, Machine* peer, string* reason,
                                    const string* destination, bool* refused, bool unix_peer_proof) {
    auto* tls = dynamic_cast<TlsFileDesc*>(fd);
    auto* stream = new ClientStream(fd);
    stream->set_timeout(io_timeout_s.load());
    int version = KZ_PROTOCOL_VERSION;
    int kind = localKind();
    stream->encode();
    // Over a TLS link the certificate proved the cluster; the record names the sending host in place of
    // the MUNGE credential, which the other cluster's munged could not decode.
    string host = MungeCredential::localHost();
    // The receiver expects exactly one form of proof: the host name over TLS, the kernel's word on
    // a Unix socket when asked for, otherwise a credential. A null destination means that none is
    // kept.
    bool proved = tls != nullptr    ? stream->route(host) != 0
                  : unix_peer_proof ? authenticate_outgoing_unix_peer(*stream, kind) != 0
                                    : authenticate_outgoing(*stream, kind, false, destination) != 0;
    if (!proved) {
        set_reason(reason, string("no credential for the connection to ") + peer_name);
        delete stream;
        return nullptr;
    }
    // The record must be flushed here; otherwise this side would wait for an answer to a handshake
    // the peer never saw.
    if (!stream->route(version) || !stream->route(kind) || !stream->endofrecord(1)) {
        // Saved first, because building the message may change errno.
        int error = errno;
        set_reason(reason, string("cannot send the handshake to ") + peer_name + ": " + errno_text(error));
        delete stream;
        return nullptr;
    }
    int accepted = 0;
    int peer_version = 0;
    int peer_kind = KIND_NONE;
    stream->decode();
    if (!stream->skiprecord() || !stream->route(accepted)) {
        int error = errno;
        set_reason(reason, string("no answer to the handshake from ") + peer_name + ": " + errno_text(error));
        delete stream;
        return nullptr;
    }
    // Only an answer that arrived and is not 1 sets refused. Read and write errors leave it alone,
    // and so openWithCredential does not repeat them.
    if (accepted != 1) {
        if (refused != nullptr) {
            *refused = true;
        }
        set_reason(reason, string(peer_name) + " refused the connection");
        delete stream;
        return nullptr;
    }
    // The answer is read to its end; the next reader skips to its own record first (README.md).
    if (!stream->route(peer_version) || !stream->route(peer_kind)) {
        int error = errno;
        set_reason(reason,
                   string("incomplete handshake answer from ") + peer_name + ": " + errno_text(error));
        delete stream;
        return nullptr;
    }
    // The stream is handed over ready for writing, since the caller sends its first transaction
    // next.
    stream->encode();
    stream->set_peer_version(peer_version);
    stream->set_sender(-1, -1, string(peer_name), peer_kind, string());
    if (tls != nullptr) {
        stream->set_sender_cluster(tls->peerCluster());
    }
    // Remembered for the machine as well as the stream, and only after a complete answer.
    if (peer != nullptr) {
        peer->setVersion(peer_version);
    }
    return stream;
}

// Uses the first address alone and does not connect. Success means only that the name resolved and
// a socket was made; an unreachable host does not show here.
DatagramSendStream* Connection::openDatagram(const char* host, int port, string* reason) {
    if (NetFaults::connection_fails()) {
        set_reason(reason, "connection failed by fault injection");
        return nullptr;
    }
    std::vector<lookup_cache::HostAddress> found;
    if (!resolve(host, port, SOCK_DGRAM, found, reason)) {
        return nullptr;
    }
    int fd = ::socket(found[0].family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int error = errno;
        set_reason(reason, "cannot make a datagram socket: " + errno_text(error));
        return nullptr;
    }
    return new DatagramSendStream(
        new FileDesc(fd), reinterpret_cast<const struct sockaddr*>(&found[0].address), found[0].length);
}

// Nothing checks that a receiver is bound to the path; its absence shows when endofrecord sends.
DatagramSendStream* Connection::openUnixDatagram(const char* path, string* reason) {
    if (NetFaults::connection_fails()) {
        set_reason(reason, "connection failed by fault injection");
        return nullptr;
    }
    struct sockaddr_un address;
    if (!unix_address(path, &address, reason)) {
        return nullptr;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_reason(reason, "cannot make a datagram socket: " + errno_text(errno));
        return nullptr;
    }
    return new DatagramSendStream(new FileDesc(fd), reinterpret_cast<struct sockaddr*>(&address),
                                  sizeof address);
}

// Starts a datagram: credential, version, kind, then the route word. The caller adds the body and
// calls endofrecord(1) to send it. The restart comes first, so an abandoned datagram never
// precedes the new head.
int Connection::beginDatagram(DatagramSendStream& stream, unsigned int route_word) {
    stream.restart();
    int version = KZ_PROTOCOL_VERSION;
    int kind = localKind();
    if (!authenticate_outgoing(stream, kind, false)) {
        return 0;
    }
    return stream.route(version) && stream.route(kind) && stream.route(route_word) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------

namespace {

// Zero means that no fault is armed.
std::atomic<int> connection_countdown{0};
std::atomic<int> send_countdown{0};
std::atomic<int> reply_countdown{0};

// Counts one event: true when the countdown reaches 0 with it.
bool count_down(std::atomic<int>& countdown) {
    // After fail_connection(3) the calls take 3 to 2, 2 to 1 and 1 to 0, and only the third
    // answers true; later ones find 0 and pass. A failed exchange reloads left, so threads that
    // count at once each use up one step and just one of them gets the failure.
    int left = countdown.load();
    while (left > 0) {
        if (countdown.compare_exchange_weak(left, left - 1)) {
            return left == 1;
        }
    }
    return false;
}

}  // namespace

// Replaces any countdown under way: 1 fails the next connection, 0 or less disarms it.
void NetFaults::fail_connection(int nth) {
    connection_countdown.store(nth);
}

void NetFaults::fail_send(int nth) {
    send_countdown.store(nth);
}

void NetFaults::fail_reply(int nth) {
    reply_countdown.store(nth);
}

void NetFaults::clear() {
    connection_countdown.store(0);
    send_countdown.store(0);
    reply_countdown.store(0);
}

bool NetFaults::connection_fails() {
    return count_down(connection_countdown);
}

bool NetFaults::send_fails() {
    return count_down(send_countdown);
}

bool NetFaults::reply_fails() {
    return count_down(reply_countdown);
}
