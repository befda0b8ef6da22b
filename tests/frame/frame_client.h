// A small client of the daemon frame for the frame's tests and benchmark, written after the connection
// protocol of kzrapi/net/README.md: the handshake record (credential, protocol version, daemon kind), the
// answer (int 1, version, kind; or int 0), then transactions that each begin with their route word, and
// the route word 0 (end of transmission) at the end.
#pragma once

#include <string>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/NetRecordStream.h"

namespace frame_test {

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to 127.0.0.1:port (or the Unix-domain stream socket at path) and performs the handshake with
    // a credential of this process for daemon kind `kind`. True when the daemon accepted; otherwise why says
    // what happened ("refused" when it answered 0).
    bool connectTcp(int port, int kind, std::string* why = nullptr);
    bool connectUnix(const char* path, int kind, std::string* why = nullptr);

    // Connects and sends a handshake of the caller's making: the credential text as it stands (empty: an
    // empty string), then version and kind. Answers the daemon's first int (1 accepted, 0 refused), or -1
    // when no answer came (the connection closed or timed out).
    int handshakeWith(int port, const std::string& credential, int version, int kind);
    // The same over the Unix-domain stream socket at path.
    int handshakeWithUnix(const char* path, const std::string& credential, int version, int kind);

    // Starts a transaction: the route word (source kind, destination kind, code) as the first item of a new
    // record; the caller then routes the body and calls send().
    bool begin(int code, int source_kind = 1, int destination_kind = 0);
    bool send();
    // Moves to the daemon's next record for reading an answer.
    bool reply();
    // Sends the end of transmission (route word 0).
    bool endTransmission();
    // True when the daemon closed the connection: reading the next record fails.
    bool closedByPeer();

    NetRecordStream& stream() { return *stream_; }
    int peerVersion() const { return peer_version_; }
    int peerKind() const { return peer_kind_; }
    void close();

private:
    bool connectFd(int fd);
    bool handshake(int kind, std::string* why);
    int sendHandshake(const std::string& credential, int version, int kind);

    NetRecordStream* stream_ = nullptr;
    int peer_version_ = 0;
    int peer_kind_ = 0;
};

// The jobs of a query's answer (after reply()): the elements up to the integer end marker, each job
// counted; -1 when the answer breaks off first.
int answer_jobs(Client& c);

// The port a log line "Listening on port N (<name> listener)" names, -1 when the text has none.
int listening_port(const std::string& log, const char* name);

}  // namespace frame_test
