// The guard of a test process: a process of its own, started before the test's main, that waits for the
// test process to end, however it ends (its own exit, a crash, a SIGKILL from ctest's time-out), and then
// ends every process the test left behind.
//
// The test process puts an entry naming itself (pid and start time) into its environment before anything
// else runs, so every program it starts, and every program those start, carries it. A daemon that
// detaches (a master started in the background), or whose parent was killed, is no child of the test any
// more and is out of reach of a kill of the test's process tree; the guard finds it by that entry.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/guard.h"

#include "tests/harness/harness.h"

namespace harness {

namespace {

constexpr const char* kOwnerVariable = "KELDA_TEST_PROCESS";

// The start time of pid in clock ticks after boot (field 22 of its stat line); 0 when it has none. Reads
// with system calls only: it runs before main, when the streams of the C++ library may not be ready.
unsigned long long started_at(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[1024];
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) {
        return 0;
    }
    text[got] = '\0';
    const char* at = std::strrchr(text, ')');
    if (at == nullptr) {
        return 0;
    }
    // The fields after the name: state is the first, the start time the 20th.
    for (int field = 0; field < 20 && at != nullptr; ++field) {
        at = std::strchr(at + 1, ' ');
    }
    return at == nullptr ? 0 : std::strtoull(at + 1, nullptr, 10);
}

std::string& owner_entry() {
    static std::string entry;
    return entry;
}

// What a process is, for the report: its pid and command line.
std::string described(pid_t pid) {
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : cmdline) {
        if (c == '\0') {
            c = ' ';
        }
    }
    return std::to_string(pid) + " (" + cmdline.substr(0, 200) + ")";
}

// The guard's life: wait for the owner's end, give what it started a few seconds to end by itself (a
// daemon told by its parent-death signal runs its own shutdown; KELDA_TEST_GUARD_GRACE_MS sets another
// time), then name and kill what is left.
[[noreturn]] void guard(pid_t owner, unsigned long long owner_start, int pidfd) {
    if (pidfd >= 0) {
        struct pollfd p {};
        p.fd = pidfd;
        p.events = POLLIN;
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    } else {
        while (started_at(owner) == owner_start) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const std::string entry = owner_entry();
    const char* grace = std::getenv("KELDA_TEST_GUARD_GRACE_MS");
    eventually([&] { return processes_with(entry).empty(); }, grace != nullptr ? std::atoi(grace) : 10000,
               20);
    std::vector<pid_t> left = processes_with(entry);
    if (!left.empty()) {
        std::string report = "kelda test harness: " + std::to_string(left.size()) +
                             " processes outlived the test process " + std::to_string(owner) +
                             " and are killed now:";
        for (pid_t pid : left) {
            report += " " + described(pid);
        }
        report += "\n";
        (void)!::write(2, report.data(), report.size());
        // A whole run (scripts/test) names a file where every guard's report goes, and fails when it is
        // not empty at the end.
        if (const char* file = std::getenv("KELDA_TEST_LEFTOVERS")) {
            int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)!::write(fd, report.data(), report.size());
                ::close(fd);
            }
        }
        kill_processes_with(entry);
    }
    ::_exit(0);
}

}  // namespace

void start_guard() {
    if (std::getenv(kOwnerVariable) != nullptr) {
        return;
    }
    const pid_t self = ::getpid();
    const unsigned long long start = started_at(self);
    owner_entry() = std::string(kOwnerVariable) + "=" + std::to_string(self) + ":" + std::to_string(start);
    ::setenv(kOwnerVariable, owner_entry().c_str() + std::strlen(kOwnerVariable) + 1, 1);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, self, 0));
    const pid_t first = ::fork();
    if (first == 0) {
        // Out of the test's session, so that a signal to the test's process group (an interrupt at the
        // terminal) leaves the guard to do its work; and the child of nobody in the test's tree (its parent
        // ends at once), so that a kill of that tree passes it by.
        ::setsid();
        if (::fork() != 0) {
            ::_exit(0);
        }
        // Told apart from its test process in a process list (it runs the test's program).
        ::prctl(PR_SET_NAME, "kelda-guard");
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != pidfd) {
                ::close(fd);
            }
        }
        guard(self, start, pidfd);
    }
    if (first > 0) {
        ::waitpid(first, nullptr, 0);
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
}

const std::string& test_process_entry() {
    return owner_entry();
}

}  // namespace harness
