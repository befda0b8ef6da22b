#include "kzrapi/net/ServerConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/FileDesc.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/ListenInfo.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Thread.h"

// AcceptedStream

AcceptedStream::AcceptedStream(FileDesc* socket) : NetRecordStream(socket, true) {}

ssize_t AcceptedStream::read(void* buf, size_t len) {
    Thread::ControlGap gap;
    ssize_t n = NetRecordStream::read(buf, len);
    if (n <= 0) {
        lost_ = true;
    }
    return n;
}

ssize_t AcceptedStream::write(const void* buf, size_t len) {
    Thread::ControlGap gap;
    ssize_t n = NetRecordStream::write(buf, len);
    if (n < 0) {
        lost_ = true;
    }
    return n;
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

ConnectionSlots::ConnectionSlots(int maximum) : maximum_(maximum < 1 ? 1 : maximum) {}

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
        // A stopped listener does not notify the slots: look at its state again now and then.
        changed_.wait_for(lk, std::chrono::milliseconds(200));
    }
}

void ConnectionSlots::release() {
    std::lock_guard<std::mutex> lk(m_);
    --active_;
    changed_.notify_all();
}

void ConnectionSlots::add(int fd) {
    std::lock_guard<std::mutex> lk(m_);
    fds_.insert(fd);
    if (closed_) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void ConnectionSlots::remove(int fd) {
    std::lock_guard<std::mutex> lk(m_);
    fds_.erase(fd);
    changed_.notify_all();
}

void ConnectionSlots::close() {
    std::lock_guard<std::mutex> lk(m_);
    closed_ = true;
    // The sockets stay open (their threads close them); shutting them down makes every blocked read fail.
    for (int fd : fds_) {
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

void ConnectionSlots::setMaximum(int maximum) {
    std::lock_guard<std::mutex> lk(m_);
    maximum_ = maximum < 1 ? 1 : maximum;
    changed_.notify_all();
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
                                   socklen_t peer_length)
    : process_(process), stream_(socket) {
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

int ServerConnection::handshake() {
    stream_.set_timeout(process_->settings().handshake_timeout);
    stream_.decode();
    stream_.skiprecord();
    PeerIdentity identity;
    string reason;
    if (!authenticate_incoming(stream_, &identity, "connection", &reason)) {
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
    if (!answer(stream_, 1, KZ_PROTOCOL_VERSION, process_->transactionOrigin())) {
        dprintfx(D_ALWAYS, "%s: Cannot answer the handshake of %s: %s.\n", dprintf_command(), peer_.data(),
                 std::strerror(errno));
        return 0;
    }
    stream_.set_timeout(process_->settings().io_timeout);
    dprintfx(D_TRANSACTION, "@@@ Connection from %s accepted: %s, protocol version %d.\n", peer_.data(),
             identity.describe().data(), stream_.peer_version());
    return 1;
}

void ServerConnection::serve() {
    Thread* self = Thread::current();
    if (self != nullptr) {
        self->set_peer_machine(machine_);
    }
    for (;;) {
        stream_.decode();
        if (!stream_.skiprecord()) {
            break;
        }
        unsigned int word = 0;
        if (!stream_.route(word)) {
            // The peer closed the connection, or it stayed silent beyond the time-out.
            break;
        }
        const int code = static_cast<int>(word & 0xffffffu);
        if (code == 0) {
            dprintfx(D_TRANSACTION, "@@@ End of transmission from %s.\n", peer_.data());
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
}

// The frame's serving entry points

void NetProcess::serveConnection(FileDesc* socket, const struct sockaddr* peer, socklen_t peer_length,
                                 InetListenInfo*) {
    const int fd = socket->fd();
    ServerConnection connection(this, socket, peer, peer_length);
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
