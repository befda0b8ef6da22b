#include "tests/harness/harness.h"

#include <ctime>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/security/MungeCredential.h"

namespace harness {

bool eventually(const std::function<bool()>& condition, int timeout_ms, int poll_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return true;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

int free_port(int type) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

pid_t spawn(const std::vector<std::string>& words, const std::string& output) {
    std::vector<char*> argv;
    for (const auto& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

pid_t hold_write_lock(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0 ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    bool held = pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    if (!held) {
        kill_and_reap(pid);
        return -1;
    }
    return pid;
}

void kill_and_reap(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

Outcome run(const std::vector<std::string>& words, const std::vector<std::string>& env, int uid,
            const std::string& dir, int timeout_ms) {
    Outcome r;
    if (words.empty()) {
        return r;
    }
    std::vector<std::string> program = words;
    program[0] = program_for_user(program[0], uid, dir);
    std::vector<char*> argv;
    for (const auto& w : program) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);
    char out_name[] = "/tmp/kelda-run-out.XXXXXX";
    char err_name[] = "/tmp/kelda-run-err.XXXXXX";
    int out = ::mkstemp(out_name);
    int err = ::mkstemp(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (const auto& e : env) {
            ::putenv(const_cast<char*>(e.c_str()));
        }
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid > 0 && eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms, 5)) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        kill_and_reap(pid);
    }
    ::lseek(out, 0, SEEK_SET);
    ::lseek(err, 0, SEEK_SET);
    r.out = read_all(out);
    r.err = read_all(err);
    ::close(out);
    ::close(err);
    return r;
}

int stop_and_reap(pid_t pid, const std::string& output, int timeout_ms) {
    int status = -1;
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms, 5);
        if (!ended) {
            kill_and_reap(pid);
            status = -1;
        }
    }
    std::string report = sanitizer_report(read_file(output));
    EXPECT_EQ(report, "") << "in the output of process " << pid << " (" << output << ")";
    return status;
}

std::string sanitizer_report(const std::string& text) {
    size_t first = std::string::npos;
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "}) {
        size_t at = text.find(mark);
        if (at != std::string::npos && (first == std::string::npos || at < first)) {
            first = at;
        }
    }
    if (first == std::string::npos) {
        return "";
    }
    size_t line = text.rfind('\n', first);
    return text.substr(line == std::string::npos ? 0 : line + 1);
}

TempDir::TempDir(const std::string& prefix, mode_t mode) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    std::vector<char> tmpl(name.begin(), name.end());
    tmpl.push_back('\0');
    if (::mkdtemp(tmpl.data()) != nullptr) {
        path_ = tmpl.data();
        ::chmod(path_.c_str(), mode);
    }
}

TempDir::~TempDir() {
    remove();
}

namespace {

// True when every directory above path lets others through and the file lets others run it.
bool others_can_run(const std::string& path) {
    std::filesystem::path p = std::filesystem::absolute(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
        return false;
    }
    for (p = p.parent_path(); !p.empty(); p = p.parent_path()) {
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            return false;
        }
        if (p == p.root_path()) {
            break;
        }
    }
    return true;
}

}  // namespace

std::string program_for_user(const std::string& program, int uid, const std::string& dir) {
    if (uid <= 0 || others_can_run(program)) {
        return program;
    }
    std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
    std::error_code ec;
    if (!std::filesystem::exists(copy, ec)) {
        std::filesystem::copy_file(program, copy, ec);
        ::chmod(copy.c_str(), 0755);
    }
    return copy;
}

bool TempDir::remove() {
    if (path_.empty()) {
        return true;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) {
        return false;
    }
    path_.clear();
    return true;
}

namespace {
PrivateMunged* suite_munged = nullptr;
}

void SuiteMunged::start() {
    delete suite_munged;
    suite_munged = new PrivateMunged;
    ASSERT_TRUE(suite_munged->start()) << suite_munged->error();
    MungeCredential::setSocketPath(suite_munged->socket().c_str());
    ::setenv("KELDA_MUNGE_SOCKET", suite_munged->socket().c_str(), 1);
}

void SuiteMunged::stop() {
    delete suite_munged;
    suite_munged = nullptr;
}

const std::string& SuiteMunged::socket() {
    static const std::string none;
    return suite_munged != nullptr ? suite_munged->socket() : none;
}

void Child::start(const std::vector<std::string>& words, const std::string& output) {
    stop();
    pid_ = spawn(words, output);
    status_ = -1;
    output_ = output;
}

bool Child::alive() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
        return false;
    }
    return true;
}

int Child::waitExit(int timeout_ms) {
    if (!eventually([&] { return !alive(); }, timeout_ms)) {
        return -1;
    }
    return status_;
}

void Child::signal(int sig) {
    if (pid_ > 0) {
        ::kill(pid_, sig);
    }
}

void Child::kill() {
    if (pid_ > 0) {
        kill_and_reap(pid_);
        pid_ = -1;
    }
}

void Child::stop() {
    if (pid_ > 0 || !output_.empty()) {
        int status = stop_and_reap(pid_, output_);
        if (pid_ > 0) {
            status_ = status;
        }
    }
    pid_ = -1;
    output_.clear();
}

void burn_cpu(double seconds) {
    auto used = [] {
        struct timespec ts {};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    double end = used() + seconds;
    volatile unsigned long x = 0;
    while (used() < end) {
        x = x + 1;
    }
}

}  // namespace harness
