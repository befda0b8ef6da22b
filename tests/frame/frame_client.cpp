/*
 * Speaks the daemon frame's connection protocol from the client's side, over loopback TCP or a
 * Unix-domain socket. A connect call opens a socket, wraps it in a fresh record stream and sends a
 * handshake record; after that the caller alternates begin(), the body, send() and reply() on that
 * one stream. The stream pointer is the shared state: it is null until a socket connects and again
 * after close(), and apart from close() and endTransmission() the methods use it without a test,
 * so a connection must come first. Two free functions read a query's answer and a daemon's log.
 */
#include "tests/frame/frame_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "kzrapi/model/Job.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/stream/KzStream.h"

namespace frame_test {

namespace {

void say(std::string* why, const std::string& text) {
    if (why != nullptr) {
        *why = text;
    }
}

// A stream socket connected to the Unix-domain socket at path, or -1.
int unix_socket(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short, so the path always ends in a
    // null byte; a longer path is cut.
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

int tcp_socket(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Sends small records at once instead of holding them back to be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

Client::~Client() {
    close();
}

void Client::close() {
    delete stream_;
    stream_ = nullptr;
}

bool Client::connectFd(int fd) {
    // The old stream goes before fd is checked, so a failed connect leaves no stream at all rather
    // than the previous one.
    close();
    if (fd < 0) {
        return false;
    }
    stream_ = new NetRecordStream(new FileDesc(fd));
    stream_->set_timeout(20);
    return true;
}

bool Client::handshake(int kind, std::string* why) {
    stream_->encode();
    int version = KZ_PROTOCOL_VERSION;
    if (!authenticate_outgoing(*stream_, kind, false) || !stream_->route(version) || !stream_->route(kind) ||
        !stream_->endofrecord(1)) {
        say(why, "cannot send the handshake");
        return false;
    }
    int accepted = -1;
    if (!reply() || !stream_->route(accepted)) {
        say(why, "no answer");
        return false;
    }
    if (accepted != 1) {
        say(why, "refused");
        return false;
    }
    // Read only after a 1, as a refusal carries nothing more; until then peerVersion() and
    // peerKind() keep their earlier values.
    if (!stream_->route(peer_version_) || !stream_->route(peer_kind_)) {
        say(why, "incomplete answer");
        return false;
    }
    return true;
}

bool Client::connectTcp(int port, int kind, std::string* why) {
    if (!connectFd(tcp_socket(port))) {
        say(why, std::string("cannot connect: ") + std::strerror(errno));
        return false;
    }
    return handshake(kind, why);
}

bool Client::connectUnix(const char* path, int kind, std::string* why) {
    if (!connectFd(unix_socket(path))) {
        say(why, std::string("cannot connect: ") + std::strerror(errno));
        return false;
    }
    return handshake(kind, why);
}

int Client::handshakeWith(int port, const std::string& credential, int version, int kind) {
    if (!connectFd(tcp_socket(port))) {
        return -1;
    }
    return sendHandshake(credential, version, kind);
}

int Client::handshakeWithUnix(const char* path, const std::string& credential, int version, int kind) {
    if (!connectFd(unix_socket(path))) {
        return -1;
    }
    return sendHandshake(credential, version, kind);
}

// Unlike handshake(), sends the given text as the credential and stops after the first int,
// leaving the peer's version and kind unread.
int Client::sendHandshake(const std::string& credential, int version, int kind) {
    stream_->encode();
    string text(credential.c_str());
    if (!stream_->route(text) || !stream_->route(version) || !stream_->route(kind) ||
        !stream_->endofrecord(1)) {
        return -1;
    }
    int accepted = -1;
    if (!reply() || !stream_->route(accepted)) {
        return -1;
    }
    return accepted;
}

bool Client::begin(int code, int source_kind, int destination_kind) {
    // Four bits of source kind, four of destination kind, 24 of code: begin(301) with the default
    // kinds 1 and 0 gives 0x1000012D.
    unsigned int word = (static_cast<unsigned int>(source_kind & 0xf) << 28) |
                        (static_cast<unsigned int>(destination_kind & 0xf) << 24) |
                        (static_cast<unsigned int>(code) & 0xffffffu);
    stream_->encode();
    stream_->set_command(word);
    return stream_->route(word);
}

bool Client::send() {
    return stream_->endofrecord(1);
}

bool Client::reply() {
    // The stream stays in decoding mode until begin() or a handshake turns it back.
    stream_->decode();
    return stream_->skiprecord();
}

int answer_jobs(Client& c) {
    int jobs = 0;
    for (;;) {
        Element* got = nullptr;
        if (!Element::route_decode(c.stream(), got) || got == nullptr) {
            return -1;
        }
        // The type is taken before the element is discarded below. Elements that are neither jobs
        // nor the integer are dropped uncounted.
        const bool end = got->type() == KZ_INTEGER;
        jobs += dynamic_cast<Job*>(got) != nullptr ? 1 : 0;
        kz_discard_received(got);
        if (end) {
            return jobs;
        }
    }
}

// All three arguments are zero because the default source kind 1 would make the word nonzero.
bool Client::endTransmission() {
    // Nothing to end on a connection that was never made.
    return stream_ != nullptr && begin(0, 0, 0) && send();
}

// If a record does arrive, the probe consumes its first int.
bool Client::closedByPeer() {
    int probe = 0;
    return !(reply() && stream_->route(probe));
}

int listening_port(const std::string& log, const char* name) {
    std::string tail = std::string(" (") + name + " listener).";
    size_t at = log.find(tail);
    while (at != std::string::npos) {
        // Searches backwards from the listener's name for the nearest port text, so "Listening on
        // port 7001 (stream listener)." gives 7001 for "stream" even when other listeners are
        // logged earlier.
        size_t start = log.rfind("Listening on port ", at);
        if (start != std::string::npos) {
            return std::atoi(log.c_str() + start + std::strlen("Listening on port "));
        }
        at = log.find(tail, at + 1);
    }
    return -1;
}

}  // namespace frame_test
