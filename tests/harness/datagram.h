// send_datagram: one UDP datagram from a local IPv4 address (bound first, so that the receiver sees it as
// the source) to an address and port. Header-only and without GoogleTest, so that the stand-in programs
// use it as well as the tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace harness {

// True when the whole text went out; otherwise false with errno telling why.
inline bool send_datagram(const std::string& from, const std::string& to, int port, const std::string& text) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    struct sockaddr_in b {};
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1 ||
        ::inet_pton(AF_INET, to.c_str(), &b.sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&b), sizeof b) ==
                  static_cast<ssize_t>(text.size());
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

// A UDP socket bound to 127.0.0.1 at a free port (port 0 when it could not be made), for the datagrams a
// program under test sends.
class DatagramReceiver {
public:
    DatagramReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
            port_ = ntohs(a.sin_port);
        }
        struct timeval wait {
            0, 100000
        };
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~DatagramReceiver() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;

    int port() const { return port_; }
    // The datagrams that arrive within ms milliseconds.
    std::vector<std::string> receive(int ms) {
        std::vector<std::string> got;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
             std::chrono::steady_clock::now() < end;) {
            char buffer[512];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                got.emplace_back(buffer, static_cast<size_t>(n));
            }
        }
        return got;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace harness
