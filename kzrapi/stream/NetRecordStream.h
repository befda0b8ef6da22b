// The record stream of a connection: a NetStream over a descriptor (socket, pipe or file).
//
// Its xdrrec stream has send and receive buffers of 4096 bytes and the callbacks FileRead and FileWrite,
// whose handle is the NetRecordStream itself; every read and write is bounded by the stream's time-out,
// timeout_interval seconds unless set otherwise, so a peer that has gone makes decoding fail instead of
// hanging. A peer that closes its end (end of file) fails the record stream as well.
//
// The stream also keeps the identity of the sender that the connection's authentication established (uid,
// gid, host, daemon kind, user name); until then the uid and gid are -1 and the names empty.
#pragma once

#include <sys/socket.h>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/NetStream.h"

class FileDesc;

// The security context of a connection, as its authentication established it: the proved uid and gid,
// the user's name on this host and the sender's host.
struct SecContextToken {
    int uid = -1;
    int gid = -1;
    string user;
    string host;
};

class NetRecordStream : public NetStream {
public:
    // The I/O time-out of new record streams, in seconds (negative: none).
    static int timeout_interval;

    // A record stream over fd, encoding. When owns_fd is true the stream deletes fd with itself.
    explicit NetRecordStream(FileDesc* fd, bool owns_fd = true, unsigned int send_size = kBufferSize,
                             unsigned int receive_size = kBufferSize);
    ~NetRecordStream() override;

    // The callbacks of the record stream; handle is the NetRecordStream. FileRead returns the bytes read
    // (at least 1) or -1 (error, time-out or end of file); FileWrite returns len or -1.
    static int FileRead(void* handle, void* buf, int len);
    static int FileWrite(void* handle, void* buf, int len);

    // The descriptor's file number, -1 without a descriptor.
    int get_fd() const override;
    FileDesc* file() const { return fd_; }
    // Closes (and, when owned, deletes) the descriptor; the stream fails from then on.
    void close();

    // The descriptor's operations under the stream's time-out; -1 without a descriptor.
    virtual ssize_t read(void* buf, size_t len);
    virtual ssize_t write(const void* buf, size_t len);
    virtual ssize_t send(const void* buf, size_t len);
    // Datagrams from and to the stream's peer address.
    virtual ssize_t recvfrom(void* buf, size_t len);
    virtual ssize_t sendto(const void* buf, size_t len);

    int timeout() const { return timeout_; }
    void set_timeout(int seconds) { timeout_ = seconds; }

    // The peer address used by recvfrom (filled) and sendto.
    struct sockaddr* peer_address() {
        return reinterpret_cast<struct sockaddr*>(&peer_);
    }
    socklen_t peer_address_length() const { return peer_len_; }
    void set_peer_address(const struct sockaddr* address, socklen_t length);

    // The authenticated sender.
    void set_sender(int uid, int gid, const string& host, int daemon_kind, const string& user_name);
    int sender_uid() const { return sender_uid_; }
    int sender_gid() const { return sender_gid_; }
    const string& sender_host() const { return sender_host_; }
    int sender_kind() const { return sender_kind_; }
    const string& userName() const { return user_name_; }
    // The other cluster whose certificate the connection's TLS proved (a link between clusters); empty
    // for a connection of this cluster. Its sender has no uid here: sender_uid() stays -1.
    void set_sender_cluster(const string& cluster) { sender_cluster_ = cluster; }
    const string& sender_cluster() const { return sender_cluster_; }
    // The connection's security context token; null before the connection was authenticated.
    const SecContextToken* get_sec_context_token() const { return token_.uid >= 0 ? &token_ : nullptr; }

private:
    FileDesc* fd_;
    bool owns_fd_;
    int timeout_;
    struct sockaddr_storage peer_ {};
    socklen_t peer_len_ = 0;
    int sender_uid_ = -1;
    int sender_gid_ = -1;
    string sender_host_;
    int sender_kind_ = 0;
    string user_name_;
    string sender_cluster_;
    SecContextToken token_;
};
