#include "tests/harness/harness.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/security/MungeCredential.h"
#include "tests/harness/guard.h"

namespace harness {

namespace {

// Every test process that uses the harness has a guard from its start, before any fixture or test can
// start a program.
const struct GuardAtStart {
    GuardAtStart() { start_guard(); }
} guard_at_start;

}  // namespace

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

namespace {

// Whether a socket of that type can be bound to port on every address now.
bool can_bind(int type, int port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The system's choice of a free port (in its range for outgoing connections); -1 when there is none.
int system_port(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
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

}  // namespace

int free_port(int type) {
    // A port from the system's range for outgoing connections may be taken by any connection of the
    // machine between this answer and the daemon's bind; and two tests side by side may be answered the
    // same port. So the port comes from below that range, and is reserved for this process's lifetime by
    // a lock on a file named after it, which every test process takes before it uses a port.
    static std::mutex m;
    static unsigned next = 0;
    std::lock_guard<std::mutex> lock(m);
    int first = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> first;
    const int low = 10000;
    const int high = first - 1;
    if (high - low < 1000) {
        return system_port(type);
    }
    const std::string dir = "/tmp/kelda-test-ports";
    if (::mkdir(dir.c_str(), 01777) == 0) {
        ::chmod(dir.c_str(), 01777);
    }
    const unsigned span = static_cast<unsigned>(high - low + 1);
    if (next == 0) {
        next = static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(::time(nullptr));
    }
    for (unsigned tried = 0; tried < span; ++tried) {
        const int port = low + static_cast<int>(next++ % span);
        const std::string file = dir + "/" + std::to_string(port);
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        if (!can_bind(type, port)) {
            ::close(fd);
            continue;
        }
        // The descriptor stays open, and the lock held, until the process ends.
        return port;
    }
    return system_port(type);
}

namespace {

// The children that spawn started, for the end of the test process: a fixed table that a signal handler
// may read. A slot holds a pid or 0.
constexpr int kSpawnSlots = 512;
std::atomic<pid_t> spawned[kSpawnSlots];

// The parent's pid from /proc/<pid>/stat; -1 when it cannot be read. Only system calls: safe in a signal
// handler.
pid_t parent_of(pid_t pid) {
    char path[40] = "/proc/";
    char digits[16];
    int n = 0;
    for (pid_t p = pid; p > 0 && n < 15; p /= 10) {
        digits[n++] = static_cast<char>('0' + p % 10);
    }
    int at = 6;
    while (n > 0) {
        path[at++] = digits[--n];
    }
    for (const char* tail = "/stat"; *tail != '\0'; ++tail) {
        path[at++] = *tail;
    }
    path[at] = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[512];
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) {
        return -1;
    }
    // "pid (name) state ppid ...": the name may hold anything, so the last ')' ends it.
    ssize_t close_at = got - 1;
    while (close_at >= 0 && text[close_at] != ')') {
        --close_at;
    }
    if (close_at < 0 || close_at + 4 >= got) {
        return -1;
    }
    pid_t ppid = 0;
    for (ssize_t i = close_at + 4; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
        ppid = ppid * 10 + (text[i] - '0');
    }
    return ppid;
}

// SIGKILL for every remembered child that is still this process's child (a reaped child's pid may have
// gone to another process). Safe in a signal handler.
void kill_spawned() {
    const pid_t self = ::getpid();
    for (auto& slot : spawned) {
        pid_t pid = slot.load();
        if (pid > 0 && parent_of(pid) == self) {
            ::kill(pid, SIGKILL);
        }
    }
}

void at_exit() {
    kill_spawned();
    // Children that came to this process otherwise (a subreaper's orphaned grandchildren), with their own
    // children.
    for (pid_t pid : descendants(::getpid())) {
        ::kill(pid, SIGKILL);
    }
}

void on_fatal_signal(int sig) {
    kill_spawned();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void remember(pid_t pid) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        std::atexit(at_exit);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction now {};
            if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) {
                struct sigaction a {};
                a.sa_handler = on_fatal_signal;
                sigemptyset(&a.sa_mask);
                ::sigaction(sig, &a, nullptr);
            }
        }
    });
    for (auto& slot : spawned) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) {
            return;
        }
    }
}

void forget(pid_t pid) {
    for (auto& slot : spawned) {
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0)) {
            return;
        }
    }
}

// The start time (in clock ticks after boot) of pid, which tells a process from a later one with the same
// pid; 0 when it has none.
unsigned long long start_time(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Field 22 of the whole line is the 20th after the name.
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

// SIGSTOP and then SIGKILL for every process of the list that still is the one it was (same start time).
void kill_all(const std::vector<std::pair<pid_t, unsigned long long>>& processes) {
    for (const auto& [pid, started] : processes) {
        if (start_time(pid) == started) {
            ::kill(pid, SIGSTOP);
        }
    }
    for (const auto& [pid, started] : processes) {
        if (start_time(pid) == started) {
            ::kill(pid, SIGKILL);
        }
    }
}

std::vector<std::pair<pid_t, unsigned long long>> with_start_times(const std::vector<pid_t>& pids) {
    std::vector<std::pair<pid_t, unsigned long long>> out;
    for (pid_t pid : pids) {
        out.emplace_back(pid, start_time(pid));
    }
    return out;
}

}  // namespace

std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat = read_file(entry.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size() || stat[close + 2] == 'Z') {
            continue;
        }
        children[std::atoi(stat.c_str() + close + 4)].push_back(std::atoi(name.c_str()));
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

std::vector<pid_t> processes_with(const std::string& entry) {
    const std::string wanted = std::string(1, '\0') + entry + std::string(1, '\0');
    const pid_t self = ::getpid();
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        pid_t pid = std::atoi(name.c_str());
        std::string env = std::string(1, '\0') + read_file(e.path().string() + "/environ");
        std::string stat = read_file(e.path().string() + "/stat");
        size_t close = stat.rfind(')');
        bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        if (pid != self && !zombie && env.find(wanted) != std::string::npos) {
            found.push_back(pid);
        }
    }
    return found;
}

int kill_processes_with(const std::string& entry) {
    int killed = 0;
    for (int round = 0; round < 50; ++round) {
        std::vector<pid_t> found = processes_with(entry);
        if (found.empty()) {
            break;
        }
        kill_all(with_start_times(found));
        killed += static_cast<int>(found.size());
        // The test's own children among them are reaped (waitpid fails at once for any other).
        for (pid_t pid : found) {
            if (::waitpid(pid, nullptr, 0) == pid) {
                forget(pid);
            }
        }
    }
    return killed;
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
    if (pid > 0) {
        remember(pid);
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

long long log_line_time_us(const std::string& line) {
    int mon = 0, day = 0, hour = 0, min = 0, sec = 0, usec = 0;
    if (std::sscanf(line.c_str(), "%d/%d %d:%d:%d.%d", &mon, &day, &hour, &min, &sec, &usec) != 6) {
        return -1;
    }
    time_t now = std::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm)) * 1000000 + usec;
}

long long now_us() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

pid_t hold_write_lock(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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
        std::vector<pid_t> tree = descendants(pid);
        tree.insert(tree.begin(), pid);
        kill_all(with_start_times(tree));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        forget(pid);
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
        // What runs below the program now: a program that ends leaves its children to others.
        auto below = with_start_times(descendants(pid));
        ::kill(pid, SIGTERM);
        bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms, 5);
        if (!ended) {
            kill_and_reap(pid);
            status = -1;
        }
        forget(pid);
        kill_all(below);
    }
    std::string report = sanitizer_report(read_file(output));
    EXPECT_EQ(report, "") << "in the output of process " << pid << " (" << output << ")";
    return status;
}

std::string sanitizer_report(const std::string& text) {
    size_t first = std::string::npos;
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             ": runtime error: ", "WARNING: ThreadSanitizer:"}) {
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
    // What a killed run left (a crashed daemon's starters) lives on beside the new run until stop().
    endProgram();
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
        forget(pid_);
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
        // The program alone, as a crash ends it: what it started (a daemon's starters and their steps) lives
        // on, as the tests of a crash expect, until the end of the test (stop). The program is stopped
        // first, so that nothing it starts between the list of its descendants and its end escapes the list.
        bool ended = false;
        if (::kill(pid_, SIGSTOP) == 0) {
            int status = 0;
            pid_t got;
            while ((got = ::waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
            }
            ended = got == pid_ && (WIFEXITED(status) || WIFSIGNALED(status));
        }
        for (const auto& process : with_start_times(descendants(pid_))) {
            left_.push_back(process);
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        forget(pid_);
        pid_ = -1;
    }
}

void Child::endProgram() {
    if (pid_ > 0 || !output_.empty()) {
        int status = stop_and_reap(pid_, output_);
        if (pid_ > 0) {
            status_ = status;
        }
    }
    pid_ = -1;
    output_.clear();
}

void Child::stop() {
    endProgram();
    kill_all(left_);
    left_.clear();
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

int as_user(int uid, const std::function<int()>& fn) {
    int out[2];
    if (::pipe(out) != 0) {
        return -1000;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        return -1000;
    }
    if (pid == 0) {
        ::close(out[0]);
        int result = -1000;
        if (::setgroups(0, nullptr) == 0 && ::setgid(static_cast<gid_t>(uid)) == 0 &&
            ::setuid(static_cast<uid_t>(uid)) == 0) {
            result = fn();
        }
        ssize_t n = ::write(out[1], &result, sizeof result);
        ::_exit(n == sizeof result ? 0 : 1);
    }
    ::close(out[1]);
    int result = -1000;
    if (::read(out[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) {
        result = -1000;
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

}  // namespace harness
