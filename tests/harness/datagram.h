// send_datagram: one UDP datagram from a local IPv4 address (bound first, so that the receiver sees it as
// the source) to an address and port. Header-only and without GoogleTest, so that the stand-in programs
// use it as well as the tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace harness
