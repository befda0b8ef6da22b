/*
 * Moves bytes through a descriptor in loops that end on success, error or time-out. A socket is
 * tried first with MSG_DONTWAIT and polled only if it would block, while other descriptors are
 * polled before the call, which might otherwise block without limit. Both ways wait in wait_for,
 * which turns an expired wait into ETIMEDOUT. Syncs meet in counted_sync, which uses the
 * process-wide trace hook and counter. An fd_ of -1 marks a closed or released object, whose
 * reads, writes and syncs then fail with EBADF.
 */
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/thread/Thread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <string>

FileDesc::FileDesc(int fd) : fd_(fd) {
    struct stat st;
    // The kind is settled once here and selects the path in read and write. A negative fd is
    // accepted and counts as no socket.
    socket_ = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

FileDesc::~FileDesc() {
    // The result is lost here, so a caller that must know of a failed close has to call close()
    // itself first.
    close();
}

FileDesc* FileDesc::open(const char* path, int flags, mode_t mode) {
    // Creating a file can wait for the disk (and for the file system's inode search).
    Thread::ControlGap gap;
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return nullptr;
    }
    return new FileDesc(fd);
}

int FileDesc::pipe(FileDesc* ends[2]) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    // The array is filled only after the call succeeded: on failure the caller's pointers keep
    // their old values.
    ends[0] = new FileDesc(fds[0]);
    ends[1] = new FileDesc(fds[1]);
    return 0;
}

int FileDesc::socketpair(FileDesc* ends[2]) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return -1;
    }
    ends[0] = new FileDesc(fds[0]);
    ends[1] = new FileDesc(fds[1]);
    return 0;
}

int FileDesc::wait_for(short events, int timeout) const {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    using clock = std::chrono::steady_clock;
    // The deadline is fixed before the loop, so a poll restarted after EINTR waits only for the
    // time left. For a negative timeout it is never looked at, as wait_ms stays -1.
    const auto deadline = clock::now() + std::chrono::seconds(timeout < 0 ? 0 : timeout);
    for (;;) {
        int wait_ms = -1;
        if (timeout >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            // A timeout of 0 becomes a single poll that returns at once. The upper bound keeps the
            // cast within int: 3000000 seconds would be 3000000000 ms, above INT_MAX.
            wait_ms = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        }
        struct pollfd p = {fd_, events, 0};
        int n = ::poll(&p, 1, wait_ms);
        if (n > 0) {
            // Errors and hang-ups are reported by the read or write that follows.
            return 1;
        }
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

ssize_t FileDesc::read(void* buf, size_t len, int timeout) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    Thread::ControlGap gap;
    for (;;) {
        ssize_t n;
        if (socket_) {
            // The flag makes this one call non-blocking whatever mode the descriptor is in, and
            // bytes already there cost no poll.
            n = ::recv(fd_, buf, len, MSG_DONTWAIT);
        } else {
            if (wait_for(POLLIN, timeout) < 0) {
                return -1;
            }
            n = ::read(fd_, buf, len);
        }
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        // Reached when nothing could be read after all: an empty socket, or a non-blocking
        // descriptor that lost its readiness between poll and read.
        if (wait_for(POLLIN, timeout) < 0) {
            return -1;
        }
    }
}

namespace {

// Writes to a pipe whose reader may have gone, with SIGPIPE held back in this thread: a SIGPIPE raised by
// the write is taken off the pending set again, so the process never sees it.
ssize_t write_without_sigpipe(int fd, const void* buf, size_t len) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    // A SIGPIPE that was pending before the write is not ours and must stay pending, so it is
    // noted before anything is written.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    ssize_t n = ::write(fd, buf, len);
    int saved = errno;
    // A write that the reader left part-way returns a short count and still raises SIGPIPE: look at the
    // pending set whatever the result was.
    sigset_t now;
    sigpending(&now);
    if (!was_pending && sigismember(&now, SIGPIPE) == 1) {
        // The zero time makes sigtimedwait take the signal without waiting. This has to come
        // before the old mask is restored, or the signal would be delivered at that moment.
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // The calls since the write may have changed errno, and the caller decides by it whether to
    // retry or fail.
    errno = saved;
    return n;
}

}  // namespace

ssize_t FileDesc::write(const void* buf, size_t len, int timeout) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    Thread::ControlGap gap;
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    // On a pipe, poll's "writable" promises room for PIPE_BUF bytes only: larger writes could block past
    // the timeout, so they go in pieces of that size.
    struct stat st;
    bool fifo = !socket_ && fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode);
    while (done < len) {
        ssize_t n;
        if (socket_) {
            n = ::send(fd_, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            // Each pass waits with the full timeout again, so a slow reader that keeps taking
            // bytes never causes a time-out.
            if (wait_for(POLLOUT, timeout) < 0) {
                return -1;
            }
            size_t chunk = len - done;
            if (fifo && chunk > PIPE_BUF) {
                // With a PIPE_BUF of 4096, 10000 bytes go out as 4096, 4096 and 1808, with a poll
                // before each piece.
                chunk = PIPE_BUF;
            }
            n = write_without_sigpipe(fd_, p + done, chunk);
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        // Only a socket waits here, since the other descriptors poll at the top of the next pass.
        if (socket_ && wait_for(POLLOUT, timeout) < 0) {
            return -1;
        }
    }
    return static_cast<ssize_t>(len);
}

ssize_t FileDesc::recvfrom(void* buf, size_t len, struct sockaddr* from, socklen_t* from_len, int timeout) {
    if (fd_ < 0 || !socket_) {
        // A closed descriptor is reported as EBADF even if it was a socket, because socket_ keeps
        // its value after close().
        errno = fd_ < 0 ? EBADF : ENOTSOCK;
        return -1;
    }
    for (;;) {
        ssize_t n = ::recvfrom(fd_, buf, len, MSG_DONTWAIT, from, from_len);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || wait_for(POLLIN, timeout) < 0) {
            return -1;
        }
    }
}

ssize_t FileDesc::sendto(const void* buf, size_t len, const struct sockaddr* to, socklen_t to_len,
                         int timeout) {
    if (fd_ < 0 || !socket_) {
        errno = fd_ < 0 ? EBADF : ENOTSOCK;
        return -1;
    }
    for (;;) {
        // One successful call ends the loop, unlike write, which goes on until all bytes are
        // taken.
        ssize_t n = ::sendto(fd_, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT, to, to_len);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || wait_for(POLLOUT, timeout) < 0) {
            return -1;
        }
    }
}

namespace {

std::atomic<FileDesc::SyncTrace> sync_trace{nullptr};
std::atomic<long long> sync_count{0};

}  // namespace

void FileDesc::setSyncTrace(SyncTrace trace) {
    sync_trace.store(trace);
}

void FileDesc::trace(const char* what, const char* name) {
    // Loaded once, so the pointer tested is the pointer called even if another thread changes the
    // hook in between.
    SyncTrace t = sync_trace.load();
    if (t != nullptr) {
        t(what, name != nullptr ? name : "");
    }
}

namespace {

// One sync of fd (fsync or fdatasync, what names it for the trace), counted, without the control lock.
int counted_sync(int fd, const char* name, const char* what, int (*call)(int)) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // The hook runs before the sync and before the control lock is given up. A negative fd has
    // already returned, so it is neither traced nor counted.
    FileDesc::trace(what, name);
    // Counted before the call, so a sync that fails counts too. Relaxed order is enough because no
    // other data depends on the number.
    sync_count.fetch_add(1, std::memory_order_relaxed);
    Thread::ControlGap gap;
    return call(fd);
}

}  // namespace

int FileDesc::sync(int fd, const char* name) {
    return counted_sync(fd, name, "fsync", ::fsync);
}

int FileDesc::syncData(int fd, const char* name) {
    return counted_sync(fd, name, "fdatasync", ::fdatasync);
}

long long FileDesc::syncCount() {
    return sync_count.load(std::memory_order_relaxed);
}

int FileDesc::sync() {
    // The object keeps no path, so the trace gets this fixed name.
    return sync(fd_, "a file");
}

int FileDesc::syncDirectory(const char* directory) {
    FileDesc* dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir == nullptr) {
        return -1;
    }
    int rc = sync(dir->fd(), directory);
    // Deleting dir closes its descriptor, which could overwrite the errno of a failed sync.
    int saved = errno;
    delete dir;
    errno = saved;
    return rc;
}

int FileDesc::syncDirectoryOf(const char* path) {
    std::string file(path);
    std::string::size_type slash = file.rfind('/');
    // "a/b/c" gives "a/b", "/c" gives "/" and a bare "c" gives the current directory.
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    return syncDirectory(dir.c_str());
}

int FileDesc::close() {
    if (fd_ < 0) {
        return 0;
    }
    int fd = fd_;
    // Cleared before the close, so a second close() or the destructor returns 0 and cannot close a
    // number that has since been reused.
    fd_ = -1;
    // close(2) is not retried on EINTR: the descriptor is released either way on Linux.
    return ::close(fd);
}

int FileDesc::release() {
    // Returns -1 if the descriptor was already closed or released.
    int fd = fd_;
    fd_ = -1;
    return fd;
}
