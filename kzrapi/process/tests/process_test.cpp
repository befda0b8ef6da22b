// Process and ProcessMgr: starting children with pipes and descriptor maps, start failures, the one report
// of each end, the spawn request's lifetime, signals, and the control lock while waiting.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/process/ArgList.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/process/ProcessMgr.h"
#include "kzrapi/thread/Event.h"
#include "kzrapi/thread/SynchronizationEvent.h"
#include "kzrapi/thread/Thread.h"

namespace {

using namespace std::chrono_literals;

// Counts its posts; wait_posted waits (bounded) for the first.
class CountingEvent : public SynchronizationEvent {
public:
    // The count changes under the lock, so a waiter cannot test it, miss the notify and then sleep
    // through the post.
    void post_ready() override {
        std::lock_guard<std::mutex> lk(m_);
        ++posts_;
        cv_.notify_all();
    }
    // Waits on the count and not on the notify itself: a post made before this call returns true
    // at once, and false means the limit passed with none.
    bool wait_posted(std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, limit, [this] { return posts_ > 0; });
    }
    int posts() const {
        std::lock_guard<std::mutex> lk(m_);
        return posts_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int posts_ = 0;
};

// Counts terminated() calls, and writes a line to its standard error when the exec fails.
class CountingProcess : public Process {
public:
    void terminated() override { ++ends; }
    // Its text lands on descriptor 2, which the missing-program test reads back through the
    // child's error pipe. The longest line is 19 characters of text, 11 for the number and a
    // newline, 31 in all, so n stays below the 64 of the buffer.
    void exec_failure() override {
        char line[64];
        int n = snprintf(line, sizeof line, "exec failed: errno=%d\n", errno);
        (void)!write(2, line, n);
    }
    // Atomic, so the test can read the count while another thread may be calling terminated().
    std::atomic<int> ends{0};
};

// Any result of zero or less stops the loop, so the end of the input and an error look alike to
// the caller, who gets what had arrived by then.
std::string read_all(FileDesc* fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = fd->read(buf, sizeof buf, 10)) > 0) {
        out.append(buf, n);
    }
    return out;
}

std::string link_of(const std::string& path) {
    char buf[256];
    // readlink writes no closing NUL, so the string is built from the returned count. A link that
    // cannot be read gives an empty string.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, n);
}

// The descriptors of a process, by /proc.
std::set<int> open_fds(pid_t pid) {
    std::set<int> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (struct dirent* e = readdir(d)) {
        // Skips "." and ".."; the other names in this directory are descriptor numbers. A
        // directory that cannot be opened gives an empty set.
        if (e->d_name[0] != '.') {
            out.insert(atoi(e->d_name));
        }
    }
    closedir(d);
    return out;
}

class ProcessTest : public ::testing::Test {
protected:
    // The spawning tests need a manager in place before the first Process is made; the death test
    // at the end uses plain TEST because it takes the manager away.
    void SetUp() override { ProcessMgr::install(); }
};

TEST_F(ProcessTest, OpenCarriesDataThroughThreePipes) {
    // A descriptor left inheritable by mistake in the parent must not reach the child.
    int stray = fcntl(0, F_DUPFD, 200);
    // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, so only the
    // start-up code can keep this one from the child.
    ASSERT_GE(stray, 200);
    ArgList args;
    args.add("sh");
    args.add("-c");
    args.add("read line; echo \"got $line\"; echo \"complaint\" >&2; exit 3");
    CountingEvent ended;
    CountingProcess p;
    FileDesc* fds[3];
    // On return the array holds the parent's ends: fds[0] writes to the child's input, fds[1] and
    // fds[2] read its output and its errors. The caller owns all three.
    ASSERT_EQ(p.open(&ended, fds, "/bin/sh", args.argv()), 0);
    std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), err(fds[2]);
    EXPECT_GT(p.pid(), 0);
    // The shell is still blocked in its read, since nothing has been written yet, so its /proc
    // entry is there to look at.
    const std::set<int> child_fds = open_fds(p.pid());
    EXPECT_EQ(child_fds.count(stray), 0u);
    for (int i = 0; i < 3; ++i) {
        // A pipe's link reads "pipe:[number]"; rfind from position 0 gives 0 only when the text
        // starts with the prefix.
        EXPECT_EQ(link_of("/proc/" + std::to_string(p.pid()) + "/fd/" + std::to_string(i)).rfind("pipe:", 0),
                  0u);
    }
    close(stray);

    ASSERT_EQ(in->write("hello\n", 6), 6);
    in->close();
    EXPECT_EQ(read_all(out.get()), "got hello\n");
    string text = "before: ";
    {
        LogCapture log;
        // The result is the number of bytes read: "complaint" is 9 and its newline makes 10. The
        // 10 passed in is a separate argument; the ls test passes 1 there.
        EXPECT_EQ(Process::reportStdErr(err.get(), "Test child", 10, text), 10);
        EXPECT_TRUE(log.contains("Test child: complaint\n"));
    }
    // The output is appended to what the string held, without the "Test child: " prefix that the
    // log line carries.
    EXPECT_STREQ(text.data(), "before: complaint\n");

    ASSERT_TRUE(ended.wait_posted());
    // wait() gives the raw wait status, with the exit code in the second byte: 3 << 8 is 768, from
    // which exit_code() gets 3.
    EXPECT_EQ(p.wait(), 3 << 8);
    EXPECT_TRUE(p.exited());
    EXPECT_EQ(p.exit_code(), 3);
    EXPECT_FALSE(p.signaled());
    EXPECT_EQ(p.start_failure(), Process::StartOk);
    EXPECT_EQ(ended.posts(), 1);
    EXPECT_EQ(p.ends, 1);
}

TEST_F(ProcessTest, SpawnvMapsCrossingDescriptorsAndClosesTheRest) {
    FileDesc* in[2];
    FileDesc* out[2];
    FileDesc* a[2];
    FileDesc* b[2];
    ASSERT_EQ(FileDesc::pipe(in), 0);
    ASSERT_EQ(FileDesc::pipe(out), 0);
    ASSERT_EQ(FileDesc::pipe(a), 0);
    ASSERT_EQ(FileDesc::pipe(b), 0);
    std::unique_ptr<FileDesc> in0(in[0]), in1(in[1]), out0(out[0]), out1(out[1]);
    std::unique_ptr<FileDesc> a0(a[0]), a1(a[1]), b0(b[0]), b1(b[1]);
    // Two high descriptors, each given to the other's number in the child.
    FileDesc low(fcntl(a1->fd(), F_DUPFD_CLOEXEC, 100));
    // Starting the search at low + 1 makes this number the greater one, so the map sized from it
    // below has a slot for both.
    FileDesc high(fcntl(b1->fd(), F_DUPFD_CLOEXEC, low.fd() + 1));
    ASSERT_GT(high.fd(), low.fd());
    const int count = high.fd() + 1;
    // The index is the descriptor number in the child and the entry is the parent's descriptor to
    // put there. Null entries are not passed on: 2 becomes /dev/null and the numbers from 3 up are
    // closed.
    std::vector<FileDesc*> fds(count, nullptr);
    fds[0] = in0.get();
    fds[1] = out1.get();
    // With low 100 and high 101, the child's 100 must come from 101 and its 101 from 100. Copying
    // one straight onto the other would destroy the second source, so the start-up has to set one
    // aside.
    fds[low.fd()] = &high;
    fds[high.fd()] = &low;
    // Noted before the start, since the check later compares pipes and not numbers: the pipe now
    // at low must turn up at high in the child, and the other way round.
    const std::string pipe_a = link_of("/proc/self/fd/" + std::to_string(low.fd()));
    const std::string pipe_b = link_of("/proc/self/fd/" + std::to_string(high.fd()));
    ASSERT_NE(pipe_a, pipe_b);

    CountingEvent ended;
    CountingProcess p;
    const pid_t pid = p.spawnl(&ended, count, fds.data(), "/bin/cat", "cat", nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pid, p.pid());
    in0.reset();
    out1.reset();
    // Once cat has copied a line it has done its start-up and opens nothing more.
    ASSERT_EQ(in1->write("x\n", 2), 2);
    char echo[2] = {};
    ASSERT_EQ(out0->read(echo, 2, 10), 2);
    const std::string proc = "/proc/" + std::to_string(pid) + "/fd/";
    EXPECT_EQ(open_fds(pid), (std::set<int>{0, 1, 2, low.fd(), high.fd()}));
    EXPECT_EQ(link_of(proc + "2"), "/dev/null");
    EXPECT_EQ(link_of(proc + std::to_string(low.fd())), pipe_b);
    EXPECT_EQ(link_of(proc + std::to_string(high.fd())), pipe_a);

    EXPECT_EQ(p.kill(SIGTERM), 0);
    ASSERT_TRUE(ended.wait_posted());
    p.wait();
    EXPECT_TRUE(p.signaled());
    EXPECT_EQ(p.term_signal(), SIGTERM);
    // A child killed by a signal has exit code 0 too, so exited() or signaled() must be asked
    // before the code means anything.
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_FALSE(p.exited());
    // After the end the pid may be anyone's: it is not signalled any more.
    errno = 0;
    EXPECT_EQ(p.kill(SIGTERM), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(p.pid(), pid);
}

TEST_F(ProcessTest, ExecFailureOfAMissingProgramIsReported) {
    char* argv[] = {const_cast<char*>("kz-missing"), nullptr};
    CountingEvent ended;
    CountingProcess p;
    FileDesc* fds[3];
    {
        LogCapture log;
        // open() succeeds although the program is missing, because a child was started; the
        // failure shows in start_failure() and start_errno(), already set when open() returns.
        ASSERT_EQ(p.open(&ended, fds, "/nonexistent/kz-missing", argv), 0);
        EXPECT_TRUE(log.contains("Unable to execute /nonexistent/kz-missing"));
    }
    std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), err(fds[2]);
    EXPECT_EQ(p.start_failure(), Process::StartExecFailed);
    EXPECT_EQ(p.start_errno(), ENOENT);
    EXPECT_EQ(read_all(err.get()), "exec failed: errno=" + std::to_string(ENOENT) + "\n");
    ASSERT_TRUE(ended.wait_posted());
    p.wait();
    EXPECT_EQ(p.exit_code(), Process::kExitExecFailure);
    // A failed exec still ends a child, so it is reported like any other end: one post and one
    // terminated() call.
    EXPECT_EQ(ended.posts(), 1);
    EXPECT_EQ(p.ends, 1);
}

TEST_F(ProcessTest, OpenWithACommandLineGivesTheErrorOutput) {
    Event ended;
    Process p;
    FileDesc* err = nullptr;
    // Runs of spaces and tabs separate words, so the double space makes no empty argument: argv is
    // "ls", "-d", "/kz-no-such-dir", "/".
    ASSERT_EQ(p.open(&ended, &err, "/bin/ls", "ls  -d /kz-no-such-dir\t/"), 0);
    std::unique_ptr<FileDesc> err_end(err);
    EXPECT_STREQ(p.request()->argv[2], "/kz-no-such-dir");
    EXPECT_STREQ(p.request()->argv[3], "/");
    string text;
    EXPECT_GT(Process::reportStdErr(err, "ls", 1, text), 0);
    EXPECT_NE(std::string(text.data()).find("/kz-no-such-dir"), std::string::npos);
    EXPECT_EQ(ended.wait(), 0);
    // ls exits with 2 when a path named on its command line cannot be reached, even though it
    // lists the other one.
    EXPECT_EQ(p.exit_code(), 2);

    // A non-null junk value, so that the null found afterwards must have been written by open(). A
    // command line of blanks has no words and starts nothing.
    FileDesc* none = reinterpret_cast<FileDesc*>(1);
    EXPECT_EQ(p.open(&ended, &none, "/bin/ls", "  "), -1);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ProcessTest, ASecondSpawnvFreesTheFirstRequest) {
    // Compared as a difference, so requests that other code holds do not matter. The inner block
    // destroys the Process before the last count is taken.
    const int before = SpawnRequest::live();
    {
        FileDesc* stdin_pipe[2];
        ASSERT_EQ(FileDesc::pipe(stdin_pipe), 0);
        std::unique_ptr<FileDesc> rd(stdin_pipe[0]), wr(stdin_pipe[1]);
        FileDesc* child[1] = {rd.get()};
        Event first;
        Process p;
        EXPECT_EQ(p.pid(), -1);
        EXPECT_EQ(p.wait(), -1);  // nothing started: no wait
        // cat stays alive as long as wr is open, which keeps the first child running through the
        // refusal below.
        ASSERT_GT(p.spawnl(&first, 1, child, "/bin/cat", "cat", nullptr), 0);
        rd.reset();
        EXPECT_EQ(SpawnRequest::live(), before + 1);
        const SpawnRequest* r1 = p.request();
        EXPECT_EQ(r1->kind, 1);
        EXPECT_EQ(r1->event, &first);
        EXPECT_EQ(r1->fd_count, 1);
        EXPECT_STREQ(r1->path, "/bin/cat");

        // While the first child runs the process refuses another and keeps its request.
        Event second;
        errno = 0;
        EXPECT_EQ(p.spawnl(&second, 0, nullptr, "/bin/true", "true", nullptr), -1);
        EXPECT_EQ(errno, EBUSY);
        // The same pointer as before: a refused start must leave the running child's request
        // untouched.
        EXPECT_EQ(p.request(), r1);

        wr.reset();  // cat sees the end of its input
        EXPECT_EQ(first.wait(), 0);
        ASSERT_GT(p.spawnl(&second, 0, nullptr, "/bin/true", "true", nullptr), 0);
        // Still one more than at the start: the new request took the place of the first, which was
        // freed.
        EXPECT_EQ(SpawnRequest::live(), before + 1);
        EXPECT_STREQ(p.request()->path, "/bin/true");
        EXPECT_STREQ(p.request()->argv[0], "true");
        EXPECT_EQ(p.request()->argv[1], nullptr);
        EXPECT_EQ(second.wait(), 0);
        EXPECT_EQ(p.wait(), 0);
    }
    EXPECT_EQ(SpawnRequest::live(), before);
}

TEST_F(ProcessTest, AHundredChildrenEndingAtOnceAreEachReportedOnce) {
    constexpr int kChildren = 100;
    FileDesc* gate[2];
    ASSERT_EQ(FileDesc::pipe(gate), 0);
    std::unique_ptr<FileDesc> rd(gate[0]), wr(gate[1]);
    std::vector<std::unique_ptr<CountingEvent>> events;
    std::vector<std::unique_ptr<CountingProcess>> procs;
    FileDesc* child[1] = {rd.get()};
    for (int i = 0; i < kChildren; ++i) {
        events.push_back(std::make_unique<CountingEvent>());
        procs.push_back(std::make_unique<CountingProcess>());
        // No child may inherit the write end of the gate. A cat holding it would keep the pipe
        // open, and none of them would ever see the end of its input.
        ASSERT_GT(procs.back()->spawnl(events.back().get(), 1, child, "/bin/cat", "cat", nullptr), 0);
    }
    rd.reset();
    EXPECT_GE(ProcessQueuedInterrupt::manager()->watched(), kChildren);
    // Every child reads the same pipe: closing it ends them all together.
    wr.reset();
    for (int i = 0; i < kChildren; ++i) {
        ASSERT_TRUE(events[i]->wait_posted()) << "child " << i;
    }
    // One more look at every child may not report anything again.
    Process::handle(SIGCHLD);
    // A second report can only be ruled out by leaving it time to arrive before the counts are
    // read.
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < kChildren; ++i) {
        EXPECT_TRUE(procs[i]->wait_for(10000));
        EXPECT_EQ(events[i]->posts(), 1) << "child " << i;
        EXPECT_EQ(procs[i]->ends, 1) << "child " << i;
        EXPECT_EQ(procs[i]->exit_code(), 0);
    }
    // Reported children are no longer watched, so the count falls back to nothing.
    EXPECT_EQ(ProcessQueuedInterrupt::manager()->watched(), 0);
}

TEST_F(ProcessTest, WaitGivesUpTheControlLock) {
    FileDesc* gate[2];
    ASSERT_EQ(FileDesc::pipe(gate), 0);
    std::unique_ptr<FileDesc> rd(gate[0]), wr(gate[1]);
    FileDesc* child[1] = {rd.get()};
    Process p;
    // With no event given, the end can be learned only by waiting on the process.
    ASSERT_GT(p.spawnl(nullptr, 1, child, "/bin/cat", "cat", nullptr), 0);
    rd.reset();
    Thread::gainControl();
    // The child ends only when a thread that needs the control lock lets it.
    std::thread releaser([&] {
        Thread::gainControl();
        wr.reset();
        Thread::loseControl();
    });
    // Were the lock kept during the wait, releaser could never close the pipe, cat would run on
    // and the wait would end in false.
    EXPECT_TRUE(p.wait_for(10000));
    EXPECT_TRUE(Thread::holdsControl());
    // Let go before the join: if the wait had failed, releaser would still be queued for the lock
    // and the join would hang.
    Thread::loseControl();
    releaser.join();
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(ProcessTest, AProcessDestroyedWhileItsChildRunsLeavesNoZombie) {
    pid_t pid;
    {
        Process p;
        // Descriptor count -1: the child keeps the parent's standard descriptors.
        pid = p.spawnl(nullptr, -1, nullptr, "/bin/sleep", "sleep", "30", nullptr);
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(link_of("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(i)),
                      link_of("/proc/self/fd/" + std::to_string(i)));
        }
    }
    // The sleep of 30 seconds would outlast the 10 second limit below, so the child is ended by
    // hand; its Process object is already gone.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st;
    auto until = std::chrono::steady_clock::now() + 10s;
    // A zombie keeps its /proc directory until its parent reaps it, so stat() failing proves the
    // reaping and not just the death.
    while (stat(proc.c_str(), &st) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(stat(proc.c_str(), &st), 0) << "child " << pid << " was not reaped";
}

int g_registered = 0;
void (*g_handler)(int) = nullptr;
// A plain function with global state, because the registrar is passed as a function pointer and
// cannot carry a capture.
void counting_registrar(int signal, void (*handler)(int)) {
    if (signal == SIGCHLD) {
        ++g_registered;
        g_handler = handler;
    }
}

TEST_F(ProcessTest, InitRegistersTheSigchldHandlerOnce) {
    ProcessMgr::set_signal_registrar(&counting_registrar);
    {
        ProcessMgr mgr;
        // Zeroed after construction, so only what the two init() calls register is counted.
        g_registered = 0;
        mgr.init();
        mgr.init();
        mgr.lock();
        EXPECT_EQ(mgr.signal_registrations(), 1);
        EXPECT_EQ(g_registered, 1);
        EXPECT_EQ(g_handler, &Process::handle);
    }
    // The registrar belongs to the class and would outlast mgr, so it is taken out again for the
    // tests that follow.
    ProcessMgr::set_signal_registrar(nullptr);
}

TEST(ProcessDeathTest, AProgramWithoutAProcessManagerStops) {
    // This style runs the statement in a freshly started copy of the test program, which does not
    // depend on threads left by earlier tests. The manager is cleared only in that copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ProcessQueuedInterrupt::process_manager = nullptr;
            Process p;
        },
        "process_manager");
}

}  // namespace
