#include "kzrapi/net/ListenInfo.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/net/NetProcess.h"

ListenInfo::ListenInfo() = default;

ListenInfo::~ListenInfo() {
    close();
    if (owner_ != nullptr) {
        owner_->forgetListener(this);
    }
}

void ListenInfo::close() {
    if (threadRunning()) {
        stop();
        waitStopped(-1);
    }
    if (socket_ != nullptr) {
        delete socket_;
        socket_ = nullptr;
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
    if (!created_path_.empty()) {
        ::unlink(created_path_.data());
        created_path_.clear();
    }
}

const string& ListenInfo::identity() {
    return identity_;
}

bool ListenInfo::stop() {
    int expected = 0;
    if (!state.compare_exchange_strong(expected, 2)) {
        return false;
    }
    if (wake_fd_ >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(wake_fd_, &one, sizeof one);
        (void)n;
    }
    return true;
}

bool ListenInfo::waitStopped(int timeout_ms) {
    std::unique_lock<std::mutex> lk(run_lock_);
    if (timeout_ms < 0) {
        run_changed_.wait(lk, [this] { return !running_; });
        return true;
    }
    return run_changed_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return !running_; });
}

bool ListenInfo::threadRunning() const {
    std::lock_guard<std::mutex> lk(run_lock_);
    return running_;
}

int ListenInfo::socketFd() const {
    return socket_ == nullptr ? -1 : socket_->fd();
}

int ListenInfo::adopt(FileDesc* socket, Mode mode) {
    if (wake_fd_ < 0) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            int err = errno;
            delete socket;
            return -err;
        }
    }
    delete socket_;
    socket_ = socket;
    mode_ = mode;
    return 0;
}

void ListenInfo::threadStarted(int number) {
    std::lock_guard<std::mutex> lk(run_lock_);
    thread = number;
    running_ = true;
}

void ListenInfo::threadEnded() {
    std::lock_guard<std::mutex> lk(run_lock_);
    running_ = false;
    run_changed_.notify_all();
}

InetListenInfo::InetListenInfo(int port_number, const char* service_name) : port(port_number) {
    if (service_name != nullptr) {
        service = service_name;
    }
}

const string& InetListenInfo::identity() {
    if (path.empty() && !port_added_) {
        identity_ += "port ";
        identity_ += to_string(port);
        port_added_ = true;
    }
    return identity_;
}
