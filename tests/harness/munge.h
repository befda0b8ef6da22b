// A private munged for one test: its own key, socket, pid, log and seed files in a temporary directory, so
// that several tests run at once and none touches /etc/munge or /run/munge.
//
//     harness::PrivateMunged munged;
//     ASSERT_TRUE(munged.start()) << munged.error();
//     MungeCredential::setSocketPath(munged.socket().c_str());   // or KELDA_MUNGE_SOCKET for a child
//
// start() returns once the socket answers (a credential is encoded on it), never after a fixed sleep. The
// daemon runs in the foreground as a child of the test; it is stopped and its directory removed by stop()
// or the destructor, so also when a test fails, and it is sent SIGTERM by the kernel should the test
// process die first. Start it from the thread that lives as long as the test (the main thread).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

class PrivateMunged {
public:
    PrivateMunged() = default;
    ~PrivateMunged();
    PrivateMunged(const PrivateMunged&) = delete;
    PrivateMunged& operator=(const PrivateMunged&) = delete;

    // Before start(): munged is started through prefix (the words of a program that runs it elsewhere, on
    // one host of a cluster test, say), and with a copy of the key in key_file instead of a new one, so
    // that several munged share one key.
    void launchThrough(const std::vector<std::string>& prefix) { prefix_ = prefix; }
    void shareKey(const std::string& key_file) { shared_key_ = key_file; }

    // Generates a key (or copies the shared one) and starts munged; true when its socket answers within
    // timeout_seconds. On false, error() says why (with munged's log) and nothing is left running.
    bool start(int timeout_seconds = 10);
    // Stops munged (SIGTERM, then SIGKILL when it lingers) and removes the directory. Safe to call twice.
    void stop();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& directory() const { return directory_; }
    const std::string& socket() const { return socket_; }
    const std::string& key_file() const { return key_; }
    const std::string& error() const { return error_; }
    // What munged has logged so far.
    std::string log() const;

private:
    bool fail(const std::string& why);
    bool answers() const;

    pid_t pid_ = -1;
    std::vector<std::string> prefix_;
    std::string shared_key_;
    std::string directory_;
    std::string socket_;
    std::string key_;
    std::string log_;
    std::string error_;
};

}  // namespace harness
