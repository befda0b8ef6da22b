// An open descriptor (file, pipe or socket) owned by one object.
//
// Reads and writes wait for the descriptor with poll, so every one of them can be bounded by a time-out: a
// time-out counts the time without progress, in seconds, and a negative one waits without limit. EINTR is
// retried and short writes are continued. A write never raises SIGPIPE: a socket is written with
// MSG_NOSIGNAL, a pipe with SIGPIPE blocked in the writing thread; a reader that has gone is the error EPIPE.
// Opening, reading, writing and syncing give up the global control lock while they run (they may wait).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

class FileDesc {
public:
    // Takes ownership of fd (closed by the destructor).
    explicit FileDesc(int fd);
    virtual ~FileDesc();
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    // open(2) with close-on-exec; null on failure, errno set.
    static FileDesc* open(const char* path, int flags, mode_t mode = 0);
    // A pipe: ends[0] reads, ends[1] writes. 0, or -1 with errno set.
    static int pipe(FileDesc* ends[2]);
    // A connected pair of Unix stream sockets. 0, or -1 with errno set.
    static int socketpair(FileDesc* ends[2]);

    int fd() const { return fd_; }
    bool is_socket() const { return socket_; }

    // One read of up to len bytes: the bytes read, 0 at end of file, -1 on error (errno; ETIMEDOUT when no
    // byte came within the time-out).
    virtual ssize_t read(void* buf, size_t len, int timeout = -1);
    // Writes all len bytes: len, or -1 on error (errno; ETIMEDOUT when the descriptor took no byte within
    // the time-out; bytes written before an error are not reported).
    virtual ssize_t write(const void* buf, size_t len, int timeout = -1);
    // Datagram forms on a socket; -1 with EBADF or ENOTSOCK otherwise.
    ssize_t recvfrom(void* buf, size_t len, struct sockaddr* from, socklen_t* from_len, int timeout = -1);
    ssize_t sendto(const void* buf, size_t len, const struct sockaddr* to, socklen_t to_len,
                   int timeout = -1);

    // fsync(2), without the global control lock while it waits for the disk; 0 or -1.
    int sync();
    // fsync(2) of fd, named name for the trace; 0 or -1 with errno. Every sync of the file module goes
    // through it (sync and syncDirectory too).
    static int sync(int fd, const char* name);
    // fdatasync(2) of fd (its data and what reading it needs, such as its size), traced as "fdatasync".
    static int syncData(int fd, const char* name);
    // The syncs (fsync and fdatasync) made through this class since the process began, for the figures a
    // daemon logs at its exit.
    static long long syncCount();
    // A test's view of the syncs: when set, called with the name of each file or directory before it is
    // synced, and with the key of each record that JobQueue writes ("write J:7"); see README.md.
    using SyncTrace = void (*)(const char* what, const char* name);
    static void setSyncTrace(SyncTrace trace);
    static void trace(const char* what, const char* name);
    // fsync(2) of a directory, or of the directory that holds path, so that the names made in it (a new or
    // renamed file) are on the disk; 0 or -1 with errno.
    static int syncDirectory(const char* directory);
    static int syncDirectoryOf(const char* path);
    // Closes the descriptor (once); 0 or -1 with errno set.
    int close();
    // Gives up ownership: returns the descriptor, which this object no longer closes.
    int release();

protected:
    // Waits until the descriptor is ready for events; 1 ready, -1 error or time-out (errno set).
    int wait_for(short events, int timeout) const;

private:
    int fd_;
    bool socket_ = false;
};
