// Test support shared by the multi-process tests: waiting for a condition, reading files and pipes, free
// ports, children that die with the test, temporary directories, and one private munged for a whole gtest
// suite.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/harness/munge.h"

// Skips the current test unless it runs as root, saying why it needs root (in a test body or a fixture's
// SetUp; gtest must be included):
//     KELDA_REQUIRE_ROOT("the job manager runs as root");
// The suite runs as root (README.md); as another user such a test would fail or wait for a daemon that
// cannot start.
#define KELDA_REQUIRE_ROOT(why)                                                                      \
    do {                                                                                             \
        if (::geteuid() != 0) {                                                                      \
            GTEST_SKIP() << "This test runs as root only: " << (why) << ". The suite runs as root."; \
        }                                                                                            \
    } while (0)

namespace harness {

// Shares the indexes 0 .. count - 1 out over `threads` threads: each makes its own connection (open(),
// false when it cannot), then calls work(connection, i) for the next index not yet taken until none is
// left, then close(connection). Returns when every thread has ended.
template <class Connection, class Open, class Work, class Close>
void share_out(int threads, int count, Open open, Work work, Close close) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            Connection c;
            if (!open(c)) {
                return;
            }
            for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                work(c, i);
            }
            close(c);
        });
    }
    for (auto& t : pool) {
        t.join();
    }
}

// Polls condition every poll_ms until it holds; false when it still does not after timeout_ms.
bool eventually(const std::function<bool()>& condition, int timeout_ms = 10000, int poll_ms = 10);

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// Everything that can be read from fd up to its end.
std::string read_all(int fd);
// How often what occurs in text (a log's lines, say), overlaps counted.
int count_of(const std::string& text, const std::string& what);
// The time stamp of a daemon's log line ("MM/DD HH:MM:SS.uuuuuu ...", local time of this year) in
// microseconds since the epoch; -1 when the line starts with none.
long long log_line_time_us(const std::string& line);
// The wall clock now, in microseconds since the epoch (the clock the log lines are stamped with).
long long now_us();
// A child process that holds an advisory write lock (fcntl) on the whole of the existing file path until it
// is killed (kill_and_reap); -1 when the lock could not be had.
pid_t hold_write_lock(const std::string& path);

// A port that is free now for an IPv4 socket of that type (SOCK_STREAM, SOCK_DGRAM) and reserved for
// this test process: taken below the system's range for outgoing connections (which any connection may
// take before a daemon binds it), and held by a lock on a file under /tmp/kelda-test-ports until the
// process ends, so that no other test process that asks here is answered the same port. -1 when there is
// none.
int free_port(int type);

// Starts the program words[0] with the arguments words[1...] in a child process that the kernel kills
// should the test process die first; its standard output and error go to the file output (created or
// truncated). The child's pid, or -1 when fork fails. The child is remembered until it is reaped here:
// when the test process ends (exit, or SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGABRT, SIGSEGV) every
// remembered child that still runs is killed.
pid_t spawn(const std::vector<std::string>& words, const std::string& output);
// SIGKILL for pid and every process below it (stopped first, so that none can start another), and waits
// for pid, so that no child or grandchild outlives a test.
void kill_and_reap(pid_t pid);
// The processes below pid (children, their children ...), found through /proc; zombies left out.
std::vector<pid_t> descendants(pid_t pid);
// Kills (SIGKILL) every process of this machine whose environment holds the entry "NAME=value" (a value
// unique to the test, such as a path in its own directory) until none is left, and reaps those that are
// children of the test; the test process itself is spared. How many were killed.
int kill_processes_with(const std::string& entry);
// The processes of this machine (the calling process and zombies left out) whose environment holds the
// entry "NAME=value".
std::vector<pid_t> processes_with(const std::string& entry);
// The entry ("KELDA_TEST_PROCESS=pid:start") that every program this test process starts, and everything
// those start, carries in its environment. When the test process ends, however it ends (also killed by a
// time-out), its guard process kills every process left that carries it. Empty in a program that a test
// started: that test's guard covers it.
const std::string& test_process_entry();
// Ends a program at the end of a test: SIGTERM, so that it runs its own shutdown (which, in the sanitizer
// build, ends with a leak check), and SIGKILL when it has not ended within timeout_ms; whatever ran below
// it when it was told to end and still runs after it is killed then. Answers its wait status (-1 when it
// had to be killed or was no child). output is the program's output file (spawn's); a
// sanitizer report in it (a leak, a memory error, undefined behaviour) fails the current test, also when
// the program had ended already (pid -1).
int stop_and_reap(pid_t pid, const std::string& output, int timeout_ms = 10000);
// The reports of AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer and ThreadSanitizer in a
// program's output, from the first one to the end; empty when there is none.
std::string sanitizer_report(const std::string& text);

// The outcome of a program that ran to its end.
struct Outcome {
    int status = -1;  // the exit code; -1 when it did not exit (killed after the time-out, or a signal)
    std::string out;
    std::string err;
};
// Runs words[0] with the arguments words[1...] and the extra environment entries ("NAME=value"), as uid
// when it is 0 or more (its gid taken as the same number; a program the user could not reach in the build
// tree is first copied into dir, see program_for_user), and collects its output; waits at most timeout_ms
// and kills it then. The child dies with the test.
Outcome run(const std::vector<std::string>& words, const std::vector<std::string>& env = {}, int uid = -1,
            const std::string& dir = "/tmp", int timeout_ms = 20000);

// A program the test runs (spawn): it can be asked whether it still runs, waited for, signalled, and it is
// killed and reaped when the object goes, so that no child outlives its test.
class Child {
public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void start(const std::vector<std::string>& words, const std::string& output);
    // False once it has ended (its wait status is then kept).
    bool alive();
    // Waits for the end; the wait status, or -1 when it did not end within timeout_ms.
    int waitExit(int timeout_ms = 15000);
    void signal(int sig);
    // SIGKILL of the program alone (a crash, as a test makes one): what it started lives on until stop().
    void kill();
    // The end of a test: SIGTERM and the program's own shutdown (stop_and_reap); a sanitizer report in its
    // output fails the test, also when the program had ended before.
    void stop();
    pid_t pid() const { return pid_; }

private:
    // The program's end (stop_and_reap), without what a kill() left.
    void endProgram();

    pid_t pid_ = -1;
    int status_ = -1;
    std::string output_;
    // What the program had started when kill() ended it (pids with their start times), ended by stop().
    std::vector<std::pair<pid_t, unsigned long long>> left_;
};

// A fresh directory /tmp/<prefix>-XXXXXX with the given mode (mkdtemp makes it 0700; 0755 lets daemons and
// other users the test runs see into it). Removed with everything in it by remove() or the destructor.
// A path of the program that another (non-root) user can run. The build tree may lie below a directory
// that only root may enter (a checkout in a private folder), so a program there is copied into dir (the
// test's own directory, which others may enter); a program every user can reach already, or any program
// for root (uid < 0 or 0), is answered as it is.
std::string program_for_user(const std::string& program, int uid, const std::string& dir);

// Runs fn in a child process as uid (gid the same number, no supplementary groups): its int result, or
// -1000 on failure. A MUNGE credential the child asks for proves uid.
int as_user(int uid, const std::function<int()>& fn);

// Burns this much CPU time of the calling process (not wall-clock time: a loaded machine gives it less CPU
// per second).
void burn_cpu(double seconds);

class TempDir {
public:
    explicit TempDir(const std::string& prefix, mode_t mode = 0700);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Whether the directory was made.
    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Removes the directory and its contents; true when it is gone. Safe to call twice.
    bool remove();

private:
    std::string path_;
};

// One private munged for the tests of a gtest suite, for this process (MungeCredential) and the programs
// it starts (KELDA_MUNGE_SOCKET):
//
//     static void SetUpTestSuite() { harness::SuiteMunged::start(); }
//     static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
//     ... "--munge-socket=" + harness::SuiteMunged::socket() ...
//
// start() reports a failed start as a fatal failure of the suite set-up.
class SuiteMunged {
public:
    static void start();
    static void stop();
    // The running munged's socket (empty when none runs).
    static const std::string& socket();
};

}  // namespace harness
