#include "kzrapi/net/ServerConnection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/ListenInfo.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/security/SslSecurity.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/thread/Thread.h"

// AcceptedStream

AcceptedStream::AcceptedStream(FileDesc* socket)
    : NetRecordStream(socket, true, TlsFileDesc::bufferFor(socket, kBufferSize),
                      TlsFileDesc::bufferFor(socket, kBufferSize)),
      tls_(dynamic_cast<TlsFileDesc*>(socket)) {}

int AcceptedStream::waitReadable() {
    FileDesc* f = file();
    const Clock::time_point now = Clock::now();
    // The nearest of the stream's time-out (counted from now: time without progress), the deadline and,
    // once a record has begun, the record's own.
    Clock::time_point until =
        timeout() >= 0 ? now + std::chrono::seconds(timeout()) : Clock::time_point::max();
    const char* which = "the I/O time-out";
    if (deadline_ < until) {
        until = deadline_;
        which = "the deadline of the handshake";
    }
    if (record_started_ && record_deadline_ < until) {
        until = record_deadline_;
        which = "the time-out of a record";
    }
    for (;;) {
        int wait_ms = -1;
        if (until != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            wait_ms = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        }
        struct pollfd p = {f->fd(), POLLIN, 0};
        int n = ::poll(&p, 1, wait_ms);
        if (n > 0) {
            return 1;
        }
        if (n == 0) {
            limit_passed_ = which;
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

ssize_t AcceptedStream::read(void* buf, size_t len) {
    Thread::ControlGap gap;
    FileDesc* f = file();
    if (f == nullptr) {
        errno = EBADF;
        lost_ = true;
        return -1;
    }
    auto begin_record = [this] {
        record_started_ = true;
        if (record_seconds_ > 0) {
            record_deadline_ = Clock::now() + std::chrono::seconds(record_seconds_);
        }
        if (on_record_begun_) {
            on_record_begun_();
        }
    };
    if (!record_started_ && tls_ == nullptr && on_record_begun_) {
        // The connection counts busy before the record's first bytes leave the socket: until then a
        // connection made idle can be chosen to make room only while they still wait in its socket, where
        // the choice sees them (taken off first, they would be in neither place for a moment).
        if (waitReadable() < 0) {
            lost_ = true;
            return -1;
        }
        begin_record();
    }
    for (;;) {
        ssize_t n = tls_ != nullptr ? tls_->readNow(buf, len) : ::recv(f->fd(), buf, len, MSG_DONTWAIT);
        if (n > 0) {
            if (!record_started_) {
                begin_record();
            }
            record_bytes_ += n;
            if (record_bytes_limit_ > 0 && record_bytes_ > record_bytes_limit_) {
                limit_passed_ = "the size limit of a record";
                errno = EMSGSIZE;
                lost_ = true;
                return -1;
            }
            return n;
        }
        if (n == 0) {
            lost_ = true;
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || waitReadable() < 0) {
            lost_ = true;
            return -1;
        }
    }
}

ssize_t AcceptedStream::write(const void* buf, size_t len) {
    Thread::ControlGap gap;
    ssize_t n = NetRecordStream::write(buf, len);
    if (n < 0) {
        lost_ = true;
    }
    return n;
}

int AcceptedStream::skiprecord() {
    int rc = NetRecordStream::skiprecord();
    // What the record stream has buffered of the next record is not counted: at most one buffer's worth.
    record_started_ = false;
    record_deadline_ = Clock::time_point::max();
    record_bytes_ = 0;
    return rc;
}

void AcceptedStream::setDeadline(int seconds) {
    deadline_ = seconds > 0 ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max();
}

void AcceptedStream::setRecordLimits(int seconds, long long bytes) {
    record_seconds_ = seconds > 0 ? seconds : 0;
    record_bytes_limit_ = bytes > 0 ? bytes : 0;
}

// DatagramStream

DatagramStream::DatagramStream(const unsigned char* data, size_t length)
    : NetRecordStream(nullptr, false), bytes_(data, data + length) {
    decode();
}

ssize_t DatagramStream::read(void* buf, size_t len) {
    size_t n = std::min(len, bytes_.size() - pos_);
    if (n > 0) {
        std::memcpy(buf, bytes_.data() + pos_, n);
        pos_ += n;
    }
    return static_cast<ssize_t>(n);
}

ssize_t DatagramStream::write(const void*, size_t) {
    errno = EBADF;
    return -1;
}

// ConnectionSlots

namespace {

// An idle connection whose next transaction has already arrived (its bytes wait unread in the socket) is
// about to become busy: closing it would drop a request the peer has sent.
bool requestWaiting(int fd) {
    int pending = 0;
    return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

}  // namespace

ConnectionSlots::ConnectionSlots(int maximum) : maximum_(maximum < 1 ? 1 : maximum) {}

void ConnectionSlots::evict(int fd, Served& served, const char* why) {
    served.closing = true;
    ++closing_;
    ++evicted_;
    ::shutdown(fd, SHUT_RDWR);
    // A flood closes many connections: the first and then one line in ten seconds say so.
    const Clock::time_point now = Clock::now();
    if (now - last_logged_ >= std::chrono::seconds(10)) {
        long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now - served.since).count();
        dprintfx(D_ALWAYS, "%s: Closed the connection from %s (%s for %lld s) %s%s.\n", dprintf_command(),
                 served.peer.empty() ? "an unknown peer" : served.peer.data(),
                 served.state == HANDSHAKE ? "in its handshake" : "idle", seconds, why,
                 unlogged_ > 0 ? (", and " + to_string(unlogged_) + " others since the last such line").data()
                               : "");
        last_logged_ = now;
        unlogged_ = 0;
    } else {
        ++unlogged_;
    }
}

bool ConnectionSlots::acquire(const ListenInfo& listener) {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        if (closed_ || listener.state.load() != 0) {
            return false;
        }
        if (active_ < maximum_) {
            ++active_;
            return true;
        }
        if (closing_ == 0) {
            // Make room: the connection in its handshake longest, else the one idle longest.
            auto victim = fds_.end();
            for (auto it = fds_.begin(); it != fds_.end(); ++it) {
                const Served& c = it->second;
                if (c.closing || c.state == BUSY || (c.state == IDLE && requestWaiting(it->first))) {
                    continue;
                }
                if (victim == fds_.end()) {
                    victim = it;
                    continue;
                }
                const Served& v = victim->second;
                bool better = c.state != v.state ? c.state == HANDSHAKE : c.since < v.since;
                if (better) {
                    victim = it;
                }
            }
            if (victim != fds_.end()) {
                evict(victim->first, victim->second, "to make room for a new connection");
            }
        }
        // A stopped listener does not notify the slots: look at its state again now and then.
        changed_.wait_for(lk, std::chrono::milliseconds(200));
    }
}

void ConnectionSlots::release() {
    std::lock_guard<std::mutex> lk(m_);
    --active_;
    if (closed_unreleased_ > 0) {
        --closed_unreleased_;
        --closing_;
    }
    changed_.notify_all();
}

void ConnectionSlots::add(int fd, const string& peer) {
    std::lock_guard<std::mutex> lk(m_);
    Served& s = fds_[fd];
    s = Served{};
    s.since = Clock::now();
    s.peer = peer;
    if (closed_) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void ConnectionSlots::remove(int fd) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = fds_.find(fd);
    if (it != fds_.end()) {
        if (it->second.closing) {
            // Its slot is freed by the release that follows: no second connection is closed meanwhile.
            ++closed_unreleased_;
        }
        fds_.erase(it);
    }
    changed_.notify_all();
}

void ConnectionSlots::setState(int fd, State state) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = fds_.find(fd);
    if (it != fds_.end() && it->second.state != state) {
        it->second.state = state;
        it->second.since = Clock::now();
    }
}

bool ConnectionSlots::authenticated(int fd, int uid) {
    std::lock_guard<std::mutex> lk(m_);
    auto self = fds_.find(fd);
    if (self == fds_.end()) {
        return true;
    }
    self->second.uid = uid;
    if (uid == 0 || per_user_ <= 0) {
        return true;
    }
    int held = 0;
    auto oldest = fds_.end();
    for (auto it = fds_.begin(); it != fds_.end(); ++it) {
        const Served& c = it->second;
        if (c.uid != uid || c.closing) {
            continue;
        }
        ++held;
        if (it != self && c.state == IDLE && !requestWaiting(it->first) &&
            (oldest == fds_.end() || c.since < oldest->second.since)) {
            oldest = it;
        }
    }
    if (held <= per_user_) {
        return true;
    }
    if (oldest == fds_.end()) {
        return false;
    }
    evict(oldest->first, oldest->second, "for a new connection of the same user");
    return true;
}

void ConnectionSlots::close() {
    std::lock_guard<std::mutex> lk(m_);
    closed_ = true;
    // The sockets stay open (their threads close them); shutting them down makes every blocked read fail.
    for (const auto& [fd, served] : fds_) {
        ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
}

bool ConnectionSlots::waitIdle(int timeout_ms, int own) {
    std::unique_lock<std::mutex> lk(m_);
    return changed_.wait_for(lk, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                             [this, own] { return active_ <= own; });
}

int ConnectionSlots::active() const {
    std::lock_guard<std::mutex> lk(m_);
    return static_cast<int>(fds_.size());
}

int ConnectionSlots::idle() const {
    std::lock_guard<std::mutex> lk(m_);
    int n = 0;
    for (const auto& [fd, served] : fds_) {
        n += served.state == IDLE && !served.closing ? 1 : 0;
    }
    return n;
}

long long ConnectionSlots::evicted() const {
    std::lock_guard<std::mutex> lk(m_);
    return evicted_;
}

void ConnectionSlots::setMaximum(int maximum) {
    std::lock_guard<std::mutex> lk(m_);
    maximum_ = maximum < 1 ? 1 : maximum;
    changed_.notify_all();
}

void ConnectionSlots::setMaximumPerUser(int maximum) {
    std::lock_guard<std::mutex> lk(m_);
    per_user_ = maximum < 0 ? 0 : maximum;
}

// The handshake

Machine* accept_sender(NetRecordStream& stream, const PeerIdentity& identity, string& why) {
    int version = 0;
    int kind = 0;
    if (!stream.route(version) || !stream.route(kind)) {
        why = "the handshake record ends after the credential";
        return nullptr;
    }
    if (version <= 0) {
        why = "protocol version " + to_string(version);
        return nullptr;
    }
    if (kind != identity.kind()) {
        why =
            "daemon kind " + to_string(kind) + " sent, " + to_string(identity.kind()) + " in the credential";
        return nullptr;
    }
    Machine* machine = Machine::find_machine(identity.host().data(), 1);
    if (machine == nullptr) {
        why = "no machine for host name '" + identity.host() + "'";
        return nullptr;
    }
    // The host and the version are the sender's own words; only root's are trusted enough to set the
    // version by which this process encodes for every peer on that machine.
    if (identity.uid() == 0) {
        machine->setVersion(version);
    }
    stream.set_peer_version(version);
    return machine;
}

namespace {

int answer(NetRecordStream& stream, int accepted, int version, int kind) {
    stream.encode();
    return stream.route(accepted) && stream.route(version) && stream.route(kind) && stream.endofrecord(1);
}

}  // namespace

ServerConnection::ServerConnection(NetProcess* process, FileDesc* socket, const struct sockaddr* peer,
                                   socklen_t peer_length, ConnectionSlots* slots)
    : process_(process),
      slots_(slots),
      fd_(socket != nullptr ? socket->fd() : -1),
      tls_(dynamic_cast<TlsFileDesc*>(socket)),
      stream_(socket) {
    if (peer != nullptr && peer_length > 0) {
        stream_.set_peer_address(peer, peer_length);
    }
    peer_ = describe_peer(stream_);
}

ServerConnection::~ServerConnection() {
    if (machine_ != nullptr) {
        machine_->rel_ref("ServerConnection");
    }
}

void ServerConnection::refuse(const char* why) {
    dprintfx(D_ALWAYS, "%s: Refused the connection from %s: %s.\n", dprintf_command(), peer_.data(), why);
    int zero = 0;
    stream_.encode();
    if (stream_.route(zero)) {
        stream_.endofrecord(1);
    }
}

void ServerConnection::setState(ConnectionSlots::State state) {
    if (slots_ != nullptr) {
        slots_->setState(fd_, state);
    }
}

// The accepting side of a TLS link from another cluster: the certificate (verified by the TLS handshake)
// names a configured remote cluster, and the host the record names is one of that cluster's job managers.
// Nothing of a refused peer reaches a transaction; the refusal is logged and, once the TLS handshake has
// succeeded, answered with int 0.
int ServerConnection::linkHandshake(PeerIdentity& identity, string& why) {
    const NetProcessSettings& settings = process_->settings();
    if (!tls_->handshake(settings.handshake_timeout)) {
        why = tls_->why();
        return -1;
    }
    const string cluster = tls_->peerCluster();
    Ref<KzMCluster> remote = remoteMCluster(cluster);
    if (!remote) {
        why = "cluster " + cluster + " of its certificate is not a configured remote cluster";
        return 0;
    }
    stream_.decode();
    stream_.skiprecord();
    string host;
    if (!stream_.route(host) || host.empty() || host.length() > 255) {
        why = "no handshake record naming a host came from cluster " + cluster;
        return 0;
    }
    if (!remote->isScheddHost(host.data())) {
        why = "host " + host + " is not a configured job manager of cluster " + cluster;
        return 0;
    }
    identity = PeerIdentity(-1, -1, host, KIND_SCHEDD, string());
    identity.setCluster(cluster);
    return 1;
}

int ServerConnection::handshake() {
    const NetProcessSettings& settings = process_->settings();
    // The whole handshake, however its bytes trickle in, within the handshake time-out.
    stream_.set_timeout(settings.handshake_timeout);
    stream_.setDeadline(settings.handshake_timeout);
    stream_.setRecordLimits(0, kMaxRecordBytes);
    PeerIdentity identity;
    string reason;
    if (tls_ != nullptr) {
        int linked = linkHandshake(identity, reason);
        if (linked <= 0) {
            // Before the TLS handshake succeeded nothing can be answered.
            if (linked < 0) {
                dprintfx(D_ALWAYS, "%s: Refused the connection from %s: %s.\n", dprintf_command(),
                         peer_.data(), reason.data());
            } else {
                refuse(reason.data());
            }
            return 0;
        }
        stream_.set_sender(-1, -1, identity.host(), identity.kind(), string());
        stream_.set_sender_cluster(identity.cluster());
        dprintfx(D_ALWAYS, "%s: Link from %s accepted by its certificate.\n", dprintf_command(),
                 identity.describe().data());
    }
    if (tls_ == nullptr) {
        stream_.decode();
        stream_.skiprecord();
    }
    if (tls_ == nullptr && !authenticate_incoming(stream_, &identity, "connection", &reason)) {
        // Logged with the peer and the reason; the refusal is answered so that the client can say why.
        int zero = 0;
        stream_.encode();
        if (stream_.route(zero)) {
            stream_.endofrecord(1);
        }
        return 0;
    }
    string why;
    machine_ = accept_sender(stream_, identity, why);
    if (machine_ == nullptr) {
        refuse(why.data());
        return 0;
    }
    // A link's job manager counts as the daemons do (uid 0): its connections are not bound per user.
    if (slots_ != nullptr && !slots_->authenticated(fd_, tls_ != nullptr ? 0 : identity.uid())) {
        why = "user " + identity.describe() + " holds " + to_string(settings.max_connections_per_user) +
              " connections already, all of them busy";
        refuse(why.data());
        return 0;
    }
    // Idle from the moment it is answered: the peer may send its first request at once, before this
    // thread goes on, and a connection still counted in its handshake would be closed to make room with
    // that request in its socket (an idle one with a request waiting is kept).
    setState(ConnectionSlots::IDLE);
    if (!answer(stream_, 1, KZ_PROTOCOL_VERSION, process_->transactionOrigin())) {
        dprintfx(D_ALWAYS, "%s: Cannot answer the handshake of %s: %s.\n", dprintf_command(), peer_.data(),
                 std::strerror(errno));
        return 0;
    }
    stream_.setDeadline(0);
    stream_.setRecordLimits(settings.record_timeout, kMaxRecordBytes);
    stream_.set_timeout(settings.io_timeout);
    dprintfx(D_TRANSACTION, "@@@ Connection from %s accepted: %s, protocol version %d.\n", peer_.data(),
             identity.describe().data(), stream_.peer_version());
    return 1;
}

void ServerConnection::serve() {
    Thread* self = Thread::current();
    if (self != nullptr) {
        self->set_peer_machine(machine_);
    }
    // A request's bytes read off the socket make the connection busy at once, before its transaction is
    // known: closed to make room in between, its request would be lost.
    stream_.setOnRecordBegun([this] { setState(ConnectionSlots::BUSY); });
    for (;;) {
        setState(ConnectionSlots::IDLE);
        stream_.decode();
        if (!stream_.skiprecord()) {
            break;
        }
        unsigned int word = 0;
        if (!stream_.route(word)) {
            // The peer closed the connection, or it stayed silent beyond the time-out.
            break;
        }
        setState(ConnectionSlots::BUSY);
        const int code = static_cast<int>(word & 0xffffffu);
        if (code == 0) {
            dprintfx(D_TRANSACTION, "@@@ End of transmission from %s.\n", peer_.data());
            break;
        }
        if (tls_ != nullptr && !process_->commandTable().servesLink(code)) {
            // A link's sender has no identity of this cluster that the filters of other transactions know.
            dprintfx(D_ALWAYS, "%s: Transaction %s (%d) is not served over the link from %s; closing it.\n",
                     dprintf_command(), transaction_name(code), code, peer_.data());
            break;
        }
        stream_.set_command(word);
        dprintfx(D_TRANSACTION, "@@@ Transaction %s (%d) from %s, route word 0x%08x.\n",
                 transaction_name(code), code, peer_.data(), word);
        process_->configLock().pr();
        int more = process_->commandTable().dispatch(code, stream_, machine_, peer_.data());
        process_->configLock().v();
        if (!more || stream_.lost()) {
            break;
        }
    }
    if (self != nullptr) {
        self->set_peer_machine(nullptr);
    }
}

void ServerConnection::run() {
    if (handshake()) {
        serve();
    }
    if (*stream_.limitPassed() != '\0') {
        dprintfx(D_ALWAYS, "%s: Closed the connection from %s: %s passed.\n", dprintf_command(), peer_.data(),
                 stream_.limitPassed());
    }
}

// The frame's serving entry points

void NetProcess::serveConnection(FileDesc* socket, const struct sockaddr* peer, socklen_t peer_length,
                                 InetListenInfo* listener) {
    const int fd = socket->fd();
    if (listener != nullptr && listener->kind == ListenInfo::kSsl) {
        // The SSL listener's connections speak TLS from their first byte.
        SslSecurity* ssl = SslSecurity::process();
        int raw = socket->release();
        delete socket;
        socket = ssl != nullptr ? ssl->wrap(raw, TlsFileDesc::SERVER) : nullptr;
        if (socket == nullptr) {
            if (ssl == nullptr) {
                ::close(raw);
            }
            dprintfx(D_ALWAYS, "%s: Refused a connection on the SSL listener: no TLS security is set up.\n",
                     dprintf_command());
            slots_->remove(fd);
            return;
        }
    }
    ServerConnection connection(this, socket, peer, peer_length, slots_.get());
    connection.run();
    // Forgotten before the socket closes with the connection, so that the shutdown never touches a reused fd.
    slots_->remove(fd);
}

void NetProcess::serveDatagram(const unsigned char* data, size_t length, const struct sockaddr* peer,
                               socklen_t peer_length, InetListenInfo*) {
    DatagramStream stream(data, length);
    if (peer != nullptr && peer_length > 0) {
        stream.set_peer_address(peer, peer_length);
    }
    stream.skiprecord();
    PeerIdentity identity;
    if (!authenticate_incoming(stream, &identity, "datagram")) {
        return;
    }
    string why;
    Machine* machine = accept_sender(stream, identity, why);
    if (machine == nullptr) {
        dprintfx(D_ALWAYS, "%s: Refused the datagram from %s: %s.\n", dprintf_command(),
                 describe_peer(stream).data(), why.data());
        return;
    }
    unsigned int word = 0;
    if (!stream.route(word)) {
        dprintfx(D_ALWAYS, "%s: Refused the datagram from %s (%s): it ends before its route word.\n",
                 dprintf_command(), describe_peer(stream).data(), machine->name().data());
        machine->rel_ref("NetProcess::serveDatagram");
        return;
    }
    const int code = static_cast<int>(word & 0xffffffu);
    if (code != 0) {
        stream.set_command(word);
        dprintfx(D_TRANSACTION, "@@@ Datagram %s (%d) from %s.\n", transaction_name(code), code,
                 machine->name().data());
        Thread* self = Thread::current();
        if (self != nullptr) {
            self->set_peer_machine(machine);
        }
        configLock().pr();
        commandTable().dispatch(code, stream, machine, machine->name().data());
        configLock().v();
        if (self != nullptr) {
            self->set_peer_machine(nullptr);
        }
    }
    machine->rel_ref("NetProcess::serveDatagram");
}
