/*
 * Starts one munged as a child process and tears it down again. start() makes a temporary
 * directory, writes the key, forks and execs the daemon, then polls answers() until a credential
 * can be encoded on the socket. From the moment the directory exists, errors go through fail(),
 * which saves the log text and calls stop(), so no half-started state remains. pid_ and directory_
 * are the shared state: a positive pid_ means a child still to be reaped, a non-empty directory_
 * means files still to be removed.
 */
#include "tests/harness/munge.h"

#include <fcntl.h>
#include <munge.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifndef KELDA_MUNGED_PROGRAM
// Passed to execv, which does not search PATH, so a replacement set by the build must be a path
// too.
#define KELDA_MUNGED_PROGRAM "/usr/sbin/munged"
#endif

namespace harness {

namespace {

constexpr int kKeyBytes = 1024;

// Fills exactly 1024 key bytes, from the shared file or from the kernel, and writes them to a new
// file. A shared file of 1000 bytes is an error; of a longer one only the first 1024 bytes are
// used. After a full copy filled equals the buffer size, so the random loop below does not run.
bool write_key(const std::string& path, const std::string& shared, std::string& error) {
    unsigned char key[kKeyBytes];
    size_t filled = 0;
    if (!shared.empty()) {
        std::ifstream in(shared, std::ios::binary);
        in.read(reinterpret_cast<char*>(key), sizeof key);
        filled = static_cast<size_t>(in.gcount());
        if (filled != sizeof key) {
            error = "cannot read the key " + shared;
            return false;
        }
    }
    while (filled < sizeof key) {
        // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the
        // loop continues from filled.
        ssize_t n = getrandom(key + filled, sizeof key - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = std::string("getrandom: ") + std::strerror(errno);
            return false;
        }
        filled += static_cast<size_t>(n);
    }
    // munged refuses a key that others may read; 0400 and owned by us, the user munged runs as.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key);
    if (!ok) {
        error = "cannot write " + path + ": " + std::strerror(errno);
    }
    ::close(fd);
    return ok;
}

}  // namespace

PrivateMunged::~PrivateMunged() {
    stop();
}

// The log is read before stop(), because stop() deletes the directory that holds it. Always false,
// so that start() can return it directly.
bool PrivateMunged::fail(const std::string& why) {
    std::string logged = log();
    stop();
    error_ = why;
    if (!logged.empty()) {
        error_ += "; munged's log:\n" + logged;
    }
    return false;
}

std::string PrivateMunged::log() const {
    if (log_.empty()) {
        return std::string();
    }
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// True only when a whole round trip through the daemon works: an empty payload is encoded over
// this socket. The socket file is checked first, so no encode is tried before munged has created
// it.
bool PrivateMunged::answers() const {
    struct stat st;
    if (::stat(socket_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return false;
    }
    munge_ctx_t ctx = munge_ctx_create();
    if (ctx == nullptr) {
        return false;
    }
    char* credential = nullptr;
    bool ok = munge_ctx_set(ctx, MUNGE_OPT_SOCKET, socket_.c_str()) == EMUNGE_SUCCESS &&
              munge_encode(&credential, ctx, nullptr, 0) == EMUNGE_SUCCESS;
    // libmunge allocates the credential and the caller frees it; after a failure the pointer may
    // still be null, which free accepts.
    std::free(credential);
    munge_ctx_destroy(ctx);
    return ok;
}

bool PrivateMunged::start(int timeout_seconds) {
    if (running()) {
        return true;
    }
    error_.clear();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kelda-munged-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer that ends in a null
    // byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        error_ = "cannot create a directory from " + pattern + ": " + std::strerror(errno);
        return false;
    }
    // From here on a failure must go through fail(), so that the directory is removed; before this
    // there was nothing to clean up.
    directory_ = name.data();
    // munged wants every client to be able to reach its socket: the directory must be searchable by all.
    ::chmod(directory_.c_str(), 0755);
    socket_ = directory_ + "/munge.socket";
    key_ = directory_ + "/munge.key";
    log_ = directory_ + "/munged.log";
    std::string key_error;
    if (!write_key(key_, shared_key_, key_error)) {
        return fail(key_error);
    }

    // Everything the child needs is made before fork: the child only calls async-signal-safe functions.
    std::vector<std::string> words = prefix_;
    std::vector<std::string> own = {KELDA_MUNGED_PROGRAM,
                                    "--foreground",
                                    "--socket=" + socket_,
                                    "--key-file=" + key_,
                                    "--pid-file=" + directory_ + "/munged.pid",
                                    "--log-file=" + log_,
                                    "--seed-file=" + directory_ + "/munged.seed",
                                    "--num-threads=2"};
    // With a prefix, its first word becomes argv[0] and munged's command line follows as that
    // program's arguments.
    words.insert(words.end(), own.begin(), own.end());
    // These pointers refer to the strings in words, which must not be changed or resized until the
    // child has called execv.
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null_fd < 0) {
        if (log_fd >= 0) {
            ::close(log_fd);
        }
        if (null_fd >= 0) {
            ::close(null_fd);
        }
        return fail(std::string("cannot open munged's log or /dev/null: ") + std::strerror(errno));
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // munged goes when the test goes, even when the test dies without stopping it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died between fork and prctl, and then the death signal would never
        // come; a changed parent pid shows this.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // exec keeps the signal mask. If the test had SIGTERM blocked, munged would inherit that
        // and stop() would have to wait for its SIGKILL.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        // No descriptor of the test (a socket pair under test, say) may stay open in the daemon.
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Saved at once, since the close calls below may change errno.
    int fork_errno = errno;
    ::close(log_fd);
    ::close(null_fd);
    if (pid < 0) {
        return fail(std::string("fork: ") + std::strerror(fork_errno));
    }
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (!answers()) {
        int status = 0;
        // An early end is noticed here instead of waiting for the whole timeout. waitpid has
        // reaped the child, so pid_ is reset before fail(), or stop() would signal a pid that is
        // no longer ours. The status is the raw wait status: exit code 1 shows as 256, and 127
        // from a failed execv as 32512.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return fail("munged ended before its socket answered (status " + std::to_string(status) + ")");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return fail("munged's socket did not answer within " + std::to_string(timeout_seconds) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void PrivateMunged::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        pid_t done = 0;
        // waitpid answers 0 only while the child still runs; its pid or an error ends the loop. So
        // done is 0 afterwards only when the five seconds ran out.
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (!directory_.empty()) {
        // The error_code overload does not throw for file system errors, which matters because the
        // destructor comes through here. The directory goes only after the daemon has ended, so
        // munged cannot write into it meanwhile.
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        directory_.clear();
    }
}

}  // namespace harness
