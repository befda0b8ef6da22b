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
// socket blocks, and once a read or write has failed (the peer went, the time-out passed) it has lost its
// connection (lost()), which a command driver reports as a stream without its connection.
//
// DatagramStream decodes one received datagram as one record.
//
// ConnectionSlots bounds the connections served at once: a listener takes a slot before it accepts (and
// keeps it for the connection it accepts), so beyond the maximum new connections wait in the kernel's
// listen queue; the shutdown wakes every served connection (shutdown(2) on its socket) and waits until
// every slot is free again.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/NetRecordStream.h"

class FileDesc;
class InetListenInfo;
class ListenInfo;
class Machine;
class NetProcess;
class PeerIdentity;

class AcceptedStream : public NetRecordStream {
public:
    // Takes ownership of the socket.
    explicit AcceptedStream(FileDesc* socket);

    ssize_t read(void* buf, size_t len) override;
    ssize_t write(const void* buf, size_t len) override;

    bool lost() const { return lost_; }
    void markLost() { lost_ = true; }

private:
    bool lost_ = false;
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
    explicit ConnectionSlots(int maximum);

    // Takes a slot, waiting while all are taken; false (nothing taken) once the listener's state is no
    // longer 0 or the slots are closed.
    bool acquire(const ListenInfo& listener);
    void release();
    // The served connection's socket, so that close() can wake it.
    void add(int fd);
    void remove(int fd);
    // Refuses slots from now on and shuts down every registered socket (their threads then end).
    void close();
    // Waits until no slot is taken but the caller's own (own: 1 on a connection's thread), at most
    // timeout_ms; true when none is.
    bool waitIdle(int timeout_ms, int own = 0);
    // The connections being served (registered sockets).
    int active() const;
    void setMaximum(int maximum);

private:
    mutable std::mutex m_;
    std::condition_variable changed_;
    int maximum_;
    int active_ = 0;
    bool closed_ = false;
    std::set<int> fds_;
};

class ServerConnection {
public:
    // Takes ownership of the socket; peer is the accept(2) address.
    ServerConnection(NetProcess* process, FileDesc* socket, const struct sockaddr* peer,
                     socklen_t peer_length);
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

    NetProcess* process_;
    AcceptedStream stream_;
    Machine* machine_ = nullptr;
    string peer_;
};

// Reads the handshake items after the credential (int version, int daemon kind) and checks them against
// the identity the credential proved; on success finds or makes the sender's Machine (the caller releases
// the reference) and records the version on the stream, and on the Machine when the sender is root (the
// host name and version in a user's credential are that user's claim). Null with why filled on refusal.
Machine* accept_sender(NetRecordStream& stream, const PeerIdentity& identity, string& why);
