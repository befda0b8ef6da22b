/*
 * Ties the record stream to a descriptor. When xdrrec needs input or flushes output it calls
 * FileRead or FileWrite, which go through the virtual read and write to the descriptor, bounded by
 * the stream's time-out. Datagram calls bypass the record stream and share one stored peer
 * address. After close the object remains usable, but its I/O calls fail with EBADF.
 */
#include "kzrapi/stream/NetRecordStream.h"

#include <cerrno>
#include <cstring>

#include "kzrapi/stream/FileDesc.h"

// Copied into each stream by the constructor, so a change affects streams created later, not
// existing ones.
int NetRecordStream::timeout_interval = 300;

NetRecordStream::NetRecordStream(FileDesc* fd, bool owns_fd, unsigned int send_size,
                                 unsigned int receive_size)
    : fd_(fd), owns_fd_(owns_fd), timeout_(timeout_interval) {
    // The direction is set first because create_record_stream reads it and puts it back after
    // xdrrec_create.
    encode();
    create_record_stream(send_size, receive_size, this, FileRead, FileWrite);
}

NetRecordStream::~NetRecordStream() {
    // The record stream goes first: nothing may call back into a descriptor that is gone.
    destroy_record_stream();
    close();
}

// Clearing fd_ makes a repeated call harmless, as when the destructor follows an explicit close.
void NetRecordStream::close() {
    if (owns_fd_) {
        delete fd_;
    }
    fd_ = nullptr;
}

int NetRecordStream::FileRead(void* handle, void* buf, int len) {
    auto* self = static_cast<NetRecordStream*>(handle);
    if (len <= 0) {
        return -1;
    }
    ssize_t n = self->read(buf, static_cast<size_t>(len));
    // xdrrec takes -1 as the failure value, so a 0 passed through would count as a successful read
    // of nothing.
    if (n == 0) {
        // The peer closed its end in the middle of what the record stream still expects.
        errno = ECONNRESET;
        return -1;
    }
    return n < 0 ? -1 : static_cast<int>(n);
}

int NetRecordStream::FileWrite(void* handle, void* buf, int len) {
    auto* self = static_cast<NetRecordStream*>(handle);
    if (len < 0) {
        return -1;
    }
    ssize_t n = self->write(buf, static_cast<size_t>(len));
    // A short write counts as failure, since xdrrec does not send the remainder again.
    return n == len ? len : -1;
}

int NetRecordStream::get_fd() const {
    return fd_ != nullptr ? fd_->fd() : -1;
}

ssize_t NetRecordStream::read(void* buf, size_t len) {
    if (fd_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    return fd_->read(buf, len, timeout_);
}

ssize_t NetRecordStream::write(const void* buf, size_t len) {
    if (fd_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    return fd_->write(buf, len, timeout_);
}

ssize_t NetRecordStream::send(const void* buf, size_t len) {
    return write(buf, len);
}

ssize_t NetRecordStream::recvfrom(void* buf, size_t len) {
    if (fd_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Reset to the full capacity before each call, because a shorter address stored earlier would
    // otherwise limit the room for this one.
    peer_len_ = sizeof peer_;
    return fd_->recvfrom(buf, len, peer_address(), &peer_len_, timeout_);
}

ssize_t NetRecordStream::sendto(const void* buf, size_t len) {
    if (fd_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    return fd_->sendto(buf, len, peer_address(), peer_len_, timeout_);
}

void NetRecordStream::set_peer_address(const struct sockaddr* address, socklen_t length) {
    // The cut keeps memcpy within peer_; address must have at least the resulting length of
    // readable bytes.
    if (length > sizeof peer_) {
        length = sizeof peer_;
    }
    std::memcpy(&peer_, address, length);
    peer_len_ = length;
}

void NetRecordStream::set_sender(int uid, int gid, const string& host, int daemon_kind,
                                 const string& user_name) {
    sender_uid_ = uid;
    sender_gid_ = gid;
    sender_host_ = host;
    sender_kind_ = daemon_kind;
    user_name_ = user_name;
    // The token repeats the identity without the daemon kind. With a negative uid,
    // get_sec_context_token still answers null even though the names are set.
    token_.uid = uid;
    token_.gid = gid;
    token_.user = user_name;
    token_.host = host;
}
