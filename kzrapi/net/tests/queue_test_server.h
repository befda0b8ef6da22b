// A small accepting side for the queue and connection tests, following README.md: it checks the
// handshake's credential with the security module, answers int 1, its version and its kind (or int 0 when
// told to refuse), then reads transactions: the route word, one int of body, and answers value + 1 in a
// record of its own (unless the code is 0, the end of transmission, which ends the connection). Datagrams:
// credential, version, kind, route word, one int.
//
// A TCP listener can start closed (bound but not listening: connections are refused) and open later, so a
// test can bring a destination up late without racing for a port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/stream/NetRecordStream.h"

namespace queue_test {

struct Received {
    unsigned int word;
    int value;
    int sender_kind;
    bool datagram;
};

class TestServer {
public:
    enum Mode { NORMAL, REFUSE, SILENT };

    ~TestServer() { stop(); }

    // A TCP listener on address:port (port 0: any free one); with open false it is bound but refuses
    // connections until open().
    bool startTcp(bool open = true, const char* address = "127.0.0.1", int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            return false;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        return open ? this->open() : true;
    }
    // A Unix-domain stream listener at path.
    bool startUnix(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || !bindUnix(path)) {
            return false;
        }
        return open();
    }
    // A UDP socket on 127.0.0.1, or a Unix-domain datagram socket at path.
    bool startUdp() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            return false;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        threads_.emplace_back([this] { datagrams(); });
        return true;
    }
    bool startUnixDgram(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || !bindUnix(path)) {
            return false;
        }
        threads_.emplace_back([this] { datagrams(); });
        return true;
    }

    bool open() {
        if (::listen(fd_, 16) != 0) {
            return false;
        }
        threads_.emplace_back([this] { acceptLoop(); });
        return true;
    }

    void stop() {
        if (stopping_.exchange(true)) {
            return;
        }
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            for (int fd : open_fds_) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        for (auto& t : threads_) {
            t.join();
        }
        std::vector<std::thread> more;
        {
            std::lock_guard<std::mutex> lock(m_);
            more.swap(connection_threads_);
        }
        for (auto& t : more) {
            t.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    int port() const { return port_; }
    void setMode(Mode mode) { mode_ = mode; }
    void setKind(int kind) { kind_ = kind; }

    std::vector<Received> received() const {
        std::lock_guard<std::mutex> lock(m_);
        return received_;
    }
    int count() const {
        std::lock_guard<std::mutex> lock(m_);
        return static_cast<int>(received_.size());
    }
    int eots() const {
        std::lock_guard<std::mutex> lock(m_);
        return eots_;
    }
    int connections() const {
        std::lock_guard<std::mutex> lock(m_);
        return connections_;
    }
    int refused() const {
        std::lock_guard<std::mutex> lock(m_);
        return refused_;
    }
    // Waits until pred() holds, at most ms milliseconds.
    bool waitFor(const std::function<bool()>& pred, int ms = 5000) {
        std::unique_lock<std::mutex> lock(m_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            lock.unlock();
            bool ok = pred();
            lock.lock();
            return ok;
        });
    }

private:
    bool bindUnix(const std::string& path) {
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            return false;
        }
        path_ = path;
        return true;
    }

    void note(const std::function<void()>& change) {
        {
            std::lock_guard<std::mutex> lock(m_);
            change();
        }
        changed_.notify_all();
    }

    // Waits until fd_ is readable or the server stops; true when readable.
    bool readable() {
        while (!stopping_) {
            struct pollfd p {
                fd_, POLLIN, 0
            };
            int n = ::poll(&p, 1, 20);
            if (n > 0) {
                return true;
            }
            if (n < 0 && errno != EINTR) {
                return false;
            }
        }
        return false;
    }

    void acceptLoop() {
        while (readable()) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            std::lock_guard<std::mutex> lock(m_);
            if (stopping_) {
                ::close(c);
                return;
            }
            open_fds_.push_back(c);
            connection_threads_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int fd) {
        NetRecordStream s(new FileDesc(fd));
        // Forgets the descriptor before the stream closes it.
        struct Forget {
            TestServer* server;
            int fd;
            ~Forget() {
                std::lock_guard<std::mutex> lock(server->m_);
                std::erase(server->open_fds_, fd);
            }
        } forget{this, fd};
        s.set_timeout(10);
        note([&] { ++connections_; });
        s.decode();
        s.skiprecord();
        PeerIdentity id;
        if (mode_ == SILENT) {
            // Reads the handshake but never answers: the client's time-out must end the wait.
            while (!stopping_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return;
        }
        bool ok = authenticate_incoming(s, &id, "connection") == 1;
        int version = 0;
        int kind = 0;
        ok = ok && s.route(version) && s.route(kind);
        s.encode();
        if (!ok || mode_ == REFUSE) {
            int zero = 0;
            s.route(zero);
            s.endofrecord(1);
            note([&] { ++refused_; });
            return;
        }
        int one = 1;
        int my_version = KZ_PROTOCOL_VERSION;
        int my_kind = kind_;
        s.route(one);
        s.route(my_version);
        s.route(my_kind);
        s.endofrecord(1);
        for (;;) {
            s.decode();
            unsigned int word = 0;
            if (!s.skiprecord() || !s.route(word)) {
                return;
            }
            if ((word & 0xffffff) == 0) {
                note([&] { ++eots_; });
                return;
            }
            int value = 0;
            if (!s.route(value)) {
                return;
            }
            note([&] { received_.push_back({word, value, id.kind(), false}); });
            s.encode();
            int answer = value + 1;
            if (!s.route(answer) || !s.endofrecord(1)) {
                return;
            }
        }
    }

    void datagrams() {
        std::vector<unsigned char> buf(65536);
        while (readable()) {
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
            MemoryStream s(std::vector<unsigned char>(buf.begin(), buf.begin() + n));
            PeerIdentity id;
            int version = 0;
            int kind = 0;
            unsigned int word = 0;
            int value = 0;
            if (authenticate_incoming(s, &id, "datagram") == 1 && s.route(version) && s.route(kind) &&
                s.route(word) && s.route(value)) {
                note([&] { received_.push_back({word, value, id.kind(), true}); });
            } else {
                note([&] { ++refused_; });
            }
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::string path_;
    std::atomic<Mode> mode_{NORMAL};
    std::atomic<int> kind_{KIND_STARTD};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;

    mutable std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::thread> connection_threads_;
    std::vector<int> open_fds_;
    std::vector<Received> received_;
    int eots_ = 0;
    int connections_ = 0;
    int refused_ = 0;
};

}  // namespace queue_test
