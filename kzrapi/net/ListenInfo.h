// ListenInfo and InetListenInfo: one listening socket of a daemon and the thread that serves it.
//
// The state word: 1 when the record is made (not listening), 0 while its thread listens, 2 once it has
// been stopped. stop() moves it from 0 to 2 with one atomic compare-and-swap and wakes the thread, so a
// listener is stopped at most once; the thread leaves its loop when it sees a state other than 0 (it
// never blocks without also watching the record's wake-up descriptor). close() stops the thread when it
// still runs, waits for it, and then deallocates the socket object (and removes the socket file of a
// Unix-domain listener that this record created).
//
// identity() is the listener's text for log lines: the record's identity text, to which an Internet
// listener (one without a path) appends "port " and its port number the first time it is asked. A Unix
// listener's identity text is "path " and its path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kzrapi/base/kzstring.h"

class FileDesc;
class NetProcess;

class ListenInfo {
public:
    // What the record listens on.
    enum Mode { STREAM = 1, DATAGRAM = 2, UNIX_STREAM = 3, UNIX_DATAGRAM = 4 };
    // The listener kinds: a plain one, and the SSL listener of the links between clusters.
    static constexpr int kPlain = 0;
    static constexpr int kSsl = 4;

    ListenInfo();
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;

    // Stops the thread when it runs (and waits for it), then deallocates the socket object.
    virtual void close();
    virtual const string& identity();

    // Moves the state from 0 to 2 and wakes the thread; true when this call did it.
    bool stop();
    // Waits until the thread has left its loop, at most timeout_ms milliseconds; true when it has.
    bool waitStopped(int timeout_ms);
    bool threadRunning() const;

    // The listening socket (owned), null when none is open.
    FileDesc* socket() const { return socket_; }
    int socketFd() const;
    // The descriptor the thread watches beside the socket; readable once stop() ran.
    int wakeFd() const { return wake_fd_; }

    // Opening: takes the socket (owned) and makes the wake-up descriptor. 0, or -errno.
    int adopt(FileDesc* socket, Mode mode);
    Mode mode() const { return mode_; }

    // The listener thread's part: marks it running (state 0) / ended.
    void threadStarted(int number);
    void threadEnded();

    std::atomic<int> state{1};
    // The thread's number, -1 before it started.
    int thread = -1;
    // The listener's name in log lines and thread names ("stream", "status", ...).
    string name;
    // The service name the listener serves (may be empty).
    string service;
    // kPlain or kSsl.
    int kind = kPlain;

protected:
    string identity_;
    FileDesc* socket_ = nullptr;
    int wake_fd_ = -1;
    Mode mode_ = STREAM;
    // The socket file to remove at close (Unix-domain listeners this record bound).
    string created_path_;

private:
    friend class NetProcess;
    // The process that started the record's thread; the record leaves its list when destroyed.
    NetProcess* owner_ = nullptr;
    mutable std::mutex run_lock_;
    std::condition_variable run_changed_;
    bool running_ = false;
};

class InetListenInfo : public ListenInfo {
public:
    InetListenInfo() = default;
    InetListenInfo(int port, const char* service_name);

    const string& identity() override;

    // The TCP or UDP port (0 before it is set; after an open on kAnyPort, the port the system chose).
    int port = 0;
    // The socket path of a Unix-domain listener; empty for an Internet one.
    string path;
    // The IPv4 address an Internet listener binds (empty: the process's listen_address setting, else every
    // address of the host).
    string address;
    // The mode of a Unix-domain listener's socket file (connecting needs write permission on it).
    int socket_mode = 0666;

private:
    bool port_added_ = false;
};
