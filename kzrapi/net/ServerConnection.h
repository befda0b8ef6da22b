// The accepting side of connections and datagrams.
//
// ServerConnection serves one accepted stream connection on its own thread (README.md, "Connections and
// the transaction protocol"): the handshake (the credential is checked by one call,
// authenticate_incoming of kzrapi/security, which logs a refusal with the peer and the reason), then one
// transaction after the other: skip to the next record, read the route word, end at code 0 (end of
// transmission), else set the word as the stream's command word and run the command-table entry of the
// code with the configuration lock held shared, until a driver answers false or the stream fails.
// While it serves, Thread::current()->peer_machine() is the peer's Machine.
//
// AcceptedStream is the record stream of an accepted connection: it gives up the control lock while its
// socket blocks, and once a read or write has failed (the peer went, a time-out or deadline passed, a
// record grew beyond its bound) it has lost its connection (lost()), which a command driver reports as a
// stream without its connection. Its reads keep three limits, so that a peer can hold a connection's thread
// only as long as it makes progress:
//   - a deadline (setDeadline): every read must be done by then; the handshake has one as a whole, so a
//     peer that trickles its handshake a byte at a time is closed when it passes;
//   - a record time-out (setRecordLimits): once the first bytes of a record have arrived, the rest must
//     come within that many seconds; the wait for the first byte (a connection idle between transactions)
//     is bounded by the stream's time-out alone;
//   - a record size (setRecordLimits): a record longer than that many bytes fails its reads.
//
// DatagramStream decodes one received datagram as one record.
//
// ConnectionSlots bounds the connections served at once and keeps room for new ones: a listener takes a
// slot before it accepts (and keeps it for the connection it accepts). Each served connection is
// registered with its state: in its handshake, idle (waiting for its next transaction) or busy (running
// one; an idle one whose next request has arrived unread counts as busy). When every slot is taken and a
// connection waits to be accepted, the connection that has been in its handshake longest is closed to make
// room, else the one idle longest; only when every connection is busy does the new one wait in the kernel's
// listen queue. After the handshake a user (other than root, the daemons' user) may hold a bounded number of
// connections: a further one closes that user's own longest idle connection, or is refused when all of them
// are busy. So a flood of connections, idle or trickling, delays a user's connection by the time it takes to
// close one of them. The shutdown wakes every served connection (shutdown(2) on its socket) and waits until
// every slot is free again.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/NetRecordStream.h"

class FileDesc;
class InetListenInfo;
class ListenInfo;
class Machine;
class NetProcess;
class PeerIdentity;
class TlsFileDesc;

class AcceptedStream : public NetRecordStream {
public:
    using Clock = std::chrono::steady_clock;

    // Takes ownership of the socket.
    explicit AcceptedStream(FileDesc* socket);

    ssize_t read(void* buf, size_t len) override;
    ssize_t write(const void* buf, size_t len) override;
    // Skips to the next record, which starts its own time-out and size.
    int skiprecord() override;

    // Reads must be done within seconds from now; 0 clears the deadline.
    void setDeadline(int seconds);
    // Once a record has begun to arrive, the rest must come within seconds (0: only the stream's time-out);
    // a record may hold at most bytes (0: no bound).
    void setRecordLimits(int seconds, long long bytes);
    // Called when the first bytes of a record come off the socket (the connection is busy from then on).
    void setOnRecordBegun(std::function<void()> begun) { on_record_begun_ = std::move(begun); }

    bool lost() const { return lost_; }
    void markLost() { lost_ = true; }
    // Why the connection was lost when a limit of this stream ended it (empty otherwise).
    const char* limitPassed() const { return limit_passed_; }

private:
    // Waits until the socket is readable or the nearest of the limits passes; 1 readable, -1 (errno).
    int waitReadable();

    // The socket when it carries a TLS link (its bytes are read through the TLS layer).
    TlsFileDesc* tls_ = nullptr;
    bool lost_ = false;
    const char* limit_passed_ = "";
    Clock::time_point deadline_ = Clock::time_point::max();
    int record_seconds_ = 0;
    long long record_bytes_limit_ = 0;
    bool record_started_ = false;
    Clock::time_point record_deadline_ = Clock::time_point::max();
    long long record_bytes_ = 0;
    std::function<void()> on_record_begun_;
};

class DatagramStream : public NetRecordStream {
public:
    // Decodes a copy of the bytes (record marks included).
    DatagramStream(const unsigned char* data, size_t length);

    ssize_t read(void* buf, size_t len) override;
    ssize_t write(const void* buf, size_t len) override;

private:
    std::vector<unsigned char> bytes_;
    size_t pos_ = 0;
};

class ConnectionSlots {
public:
    enum State { HANDSHAKE, IDLE, BUSY };

    explicit ConnectionSlots(int maximum);

    // Takes a slot for a connection that waits to be accepted. When all are taken it closes the
    // connection in its handshake longest, else the one idle longest, and takes the slot that frees; while
    // every connection is busy it waits. False (nothing taken) once the listener's state is no longer 0 or
    // the slots are closed.
    bool acquire(const ListenInfo& listener);
    void release();
    // The served connection's socket (so that it can be closed to make room, or by close()), in its
    // handshake from now on; peer names it in log lines.
    void add(int fd, const string& peer = string());
    void remove(int fd);
    // The connection's state from now on.
    void setState(int fd, State state);
    // The connection's peer has authenticated as uid. Root's connections are not counted. When the user
    // holds more than the per-user maximum, the user's own longest idle connection is closed; false when
    // none of them is idle (the caller refuses the new one).
    bool authenticated(int fd, int uid);
    // Refuses slots from now on and shuts down every registered socket (their threads then end).
    void close();
    // Waits until no slot is taken but the caller's own (own: 1 on a connection's thread), at most
    // timeout_ms; true when none is.
    bool waitIdle(int timeout_ms, int own = 0);
    // The connections being served (registered sockets).
    int active() const;
    // Of those, the connections idle between transactions (none of them closing).
    int idle() const;
    // Connections closed so far to make room for others.
    long long evicted() const;
    void setMaximum(int maximum);
    void setMaximumPerUser(int maximum);

private:
    using Clock = std::chrono::steady_clock;
    struct Served {
        State state = HANDSHAKE;
        Clock::time_point since;
        int uid = -1;
        bool closing = false;
        string peer;
    };

    // Closes the served connection (caller holds m_).
    void evict(int fd, Served& s, const char* why);

    mutable std::mutex m_;
    std::condition_variable changed_;
    int maximum_;
    int per_user_ = 0;
    int active_ = 0;
    bool closed_ = false;
    std::map<int, Served> fds_;
    // Connections shut down to make room whose slots are not yet free, and those of them that have left the
    // registry already (their slots go with the next release).
    int closing_ = 0;
    int closed_unreleased_ = 0;
    long long evicted_ = 0;
    Clock::time_point last_logged_{};
    long long unlogged_ = 0;
};

class ServerConnection {
public:
    // The longest record a connection may send (a job of many thousand steps is a few MB).
    static constexpr long long kMaxRecordBytes = 64LL << 20;

    // Takes ownership of the socket; peer is the accept(2) address. slots, when given, hears of the
    // connection's states and of its authenticated user.
    ServerConnection(NetProcess* process, FileDesc* socket, const struct sockaddr* peer,
                     socklen_t peer_length, ConnectionSlots* slots = nullptr);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // The handshake, then the transactions; closes the connection at the end.
    void run();

    // The accepting side of the handshake: 1 when the peer is accepted (identity on the stream, its Machine
    // found or made, its version recorded, the answer sent), 0 when it was refused (logged, int 0 answered).
    int handshake();
    // Serves transactions until end of transmission, a false driver or a failed stream.
    void serve();

    AcceptedStream& stream() { return stream_; }
    Machine* machine() const { return machine_; }
    const string& peer() const { return peer_; }

private:
    void refuse(const char* why);
    void setState(ConnectionSlots::State state);
    // The handshake of a TLS link: 1 accepted (identity filled), 0 refused after the TLS handshake, -1 the
    // TLS handshake failed; why says why.
    int linkHandshake(PeerIdentity& identity, string& why);

    NetProcess* process_;
    ConnectionSlots* slots_;
    int fd_;
    // The socket when it is a TLS link's (a connection of the SSL listener), else null.
    TlsFileDesc* tls_;
    AcceptedStream stream_;
    Machine* machine_ = nullptr;
    string peer_;
};

// Reads the handshake items after the credential (int version, int daemon kind) and checks them against
// the identity the credential proved; on success finds or makes the sender's Machine (the caller releases
// the reference) and records the version on the stream, and on the Machine when the sender is root (the
// host name and version in a user's credential are that user's claim). Null with why filled on refusal.
Machine* accept_sender(NetRecordStream& stream, const PeerIdentity& identity, string& why);
