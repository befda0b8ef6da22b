// The connecting side of the net module's connections (README.md, "Connections and the transaction
// protocol").
//
// Stream connections (TCP to host:port, or Unix-domain to a path). Connection::openStream connects within
// the connect time-out, writes the handshake record (this process's MUNGE credential, protocol version 210,
// this process's daemon kind) and reads the answer (int 1, the peer's protocol version, the peer's daemon
// kind). On success it answers a ClientStream, encoding, positioned for the first transaction, with the
// peer's version set as the stream's peer version (and on the destination Machine when one is given) and
// the peer recorded as its sender (uid and gid -1: the answer carries no credential; the host is the name
// connected to, the kind the one the peer answered). A refusal (int 0), a closed connection or a time-out
// answers null with the reason filled in.
//
// Datagrams (UDP to host:port, or a Unix-domain datagram socket at a path). Connection::openDatagram makes
// a DatagramSendStream. One datagram carries exactly one record: beginDatagram writes its head (credential,
// version, daemon kind, route word); the transaction writes its body and ends the record, and that
// endofrecord(1) sends the whole record, record marks included (the bytes a record stream would write on
// a socket), as one datagram. A receiver reads the datagram into a buffer and decodes it with a
// MemoryStream over those bytes.
//
// Blocking calls of this file (connect, the handshake, every read and write of a ClientStream) give up the
// global control lock while they block (Thread::ControlGap).
//
// Fault injection for tests: NetFaults makes the Nth connection attempt, the Nth transaction send or the
// Nth transaction reply (counted from the moment it is set) fail as if the peer had gone.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/NetRecordStream.h"

class Machine;
class SslSecurity;

// The record stream of an outbound connection. Its reads and writes give up the control lock while they
// block, and remember the first failure, so that the queue knows when a connection can no longer be used.
class ClientStream : public NetRecordStream {
public:
    explicit ClientStream(FileDesc* fd);

    ssize_t read(void* buf, size_t len) override;
    ssize_t write(const void* buf, size_t len) override;

    // A read or write failed (or the peer closed its end): the connection is not to be used again.
    bool failed() const { return failed_; }
    // Test hooks: the next read / write fails with ECONNRESET as if the peer had gone.
    void fail_next_read() { fail_read_ = true; }
    void fail_next_write() { fail_write_ = true; }

    // What the handshake learnt: the peer's protocol version and daemon kind.
    int peerKind() const { return sender_kind(); }

private:
    bool failed_ = false;
    bool fail_read_ = false;
    bool fail_write_ = false;
};

// The stream of one outbound datagram: an XDR record collected in memory and sent as one datagram when it
// is ended with endofrecord(1). Reading from it fails at once (a datagram has no answer).
class DatagramSendStream : public NetStream {
public:
    // Sends through fd (owned) to the given address.
    DatagramSendStream(FileDesc* fd, const struct sockaddr* address, socklen_t length);
    ~DatagramSendStream() override;

    int get_fd() const override;
    // Ends the record and, with now non-zero, sends everything collected as one datagram: 1, or 0 when the
    // record could not be ended or the datagram not sent (errno set).
    int endofrecord(int now) override;

    // Starts a new datagram: drops what was collected and not sent.
    void restart();
    // Datagrams sent so far, and records ended with endofrecord(1) (sent or not).
    int sent() const { return sent_; }
    int ended() const { return ended_; }
    // Test hook: the next datagram is not sent (endofrecord answers 0 with ECONNRESET).
    void fail_next_send() { fail_send_ = true; }

private:
    static int read_bytes(void* handle, void* buf, int len);
    static int write_bytes(void* handle, void* buf, int len);

    FileDesc* fd_;
    struct sockaddr_storage address_ {};
    socklen_t length_ = 0;
    std::vector<unsigned char> bytes_;
    int sent_ = 0;
    int ended_ = 0;
    bool fail_send_ = false;
};

class Connection {
public:
    // The daemon kind of this process, written in every handshake and datagram and used as the source kind
    // of route words (KIND_NONE until the frame sets it).
    static int localKind();
    static void setLocalKind(int kind);

    // Time-outs of new connections: connecting, in milliseconds (default 10000), and every read and write
    // of the handshake and the transactions, in seconds (default NetRecordStream::timeout_interval).
    static std::atomic<int> connect_timeout_ms;
    static std::atomic<int> io_timeout_s;

    // A stream connection to host:port (TCP) with the handshake done. peer, when given, gets the peer's
    // protocol version (setVersion). Null on failure, with *reason (when given) filled in. A daemon sends
    // the credential it keeps for the destination (MungeCredential::ownCredential) and, when the peer
    // refuses it, tries once more with a new one; fresh_credential sends a new one at once (for a listener
    // that any user may have bound, which must not get a credential that a daemon sends again).
    static ClientStream* openStream(const char* host, int port, Machine* peer, string* reason,
                                    bool fresh_credential = false);
    // A TLS link to the job manager at host:port of another cluster (SslSecurity::process()): the server's
    // certificate must name cluster; the handshake record names this host (MungeCredential::localHost())
    // in place of the credential. The stream's sender_cluster() is the proved cluster. security: the TLS
    // set-up to use, null for the process's.
    static ClientStream* openSecureStream(const char* host, int port, const string& cluster, Machine* peer,
                                          string* reason, SslSecurity* security = nullptr);
    // The same to the Unix-domain stream socket at path. With unix_peer_proof a root daemon sends the
    // kernel's proof in place of a credential (authenticate_outgoing_unix_peer), for a receiver that takes
    // it, and connects once more with its credential when the receiver refuses the proof; anyone else sends
    // a credential as always.
    static ClientStream* openUnixStream(const char* path, Machine* peer, string* reason,
                                        bool unix_peer_proof = false);

    // A datagram stream to host:port (UDP) or to the Unix-domain datagram socket at path.
    static DatagramSendStream* openDatagram(const char* host, int port, string* reason);
    static DatagramSendStream* openUnixDatagram(const char* path, string* reason);
    // Writes the head of a datagram: credential, protocol version, this process's kind, route word. 1 or 0.
    static int beginDatagram(DatagramSendStream& stream, unsigned int route_word);

private:
    // A connected TCP socket to host:port (its first address that answers), or -1 with *reason filled.
    static int connectTcp(const char* host, int port, string* reason);
    // Connects (connect answers a descriptor, or -1 with *reason filled) and makes the handshake; keep sends
    // the credential kept for destination and, when the peer refuses it, connects once more with a new one.
    static ClientStream* openWithCredential(const std::function<int()>& connect, const char* peer_name,
                                            const string& destination, bool keep, Machine* peer,
                                            string* reason, bool unix_peer_proof = false);
    // The handshake on a connected descriptor; destination, when given, sends the credential kept for it;
    // unix_peer_proof sends the kernel's proof instead. *refused (when given) is set when the peer answered
    // with a refusal.
    static ClientStream* handshake(FileDesc* fd, const char* peer_name, Machine* peer, string* reason,
                                   const string* destination = nullptr, bool* refused = nullptr,
                                   bool unix_peer_proof = false);
};

// Fault injection of the transaction layer, for tests. Each setting counts from the moment it is made:
// fail_connection(n) makes the nth connection attempt from now fail, fail_send(n) the send of the nth
// transaction run by a queue from now (its body never reaches the peer), fail_reply(n) the reply of the
// nth transaction (its body reaches the peer, which acts on it, but the answer is lost). 0 turns a setting
// off; clear() turns all off.
class NetFaults {
public:
    static void fail_connection(int nth);
    static void fail_send(int nth);
    static void fail_reply(int nth);
    static void clear();

    // Used by the net module: each call counts one connection attempt / one transaction and answers true
    // when that one is to fail.
    static bool connection_fails();
    static bool send_fails();
    static bool reply_fails();
};
