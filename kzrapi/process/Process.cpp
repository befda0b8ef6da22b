/*
 * Starts one child program for its owner and answers for its end; it also holds the code the
 * forked child runs before exec. open() and spawnl() lead to spawnv(), which stores a SpawnRequest
 * and calls ProcessMgr::spawn(); the child then goes through run_child() while the parent waits on
 * the status pipe. state_, busy_ and status_ are shared with the reaper thread under m_. busy_
 * holds back wait(), the destructor and the next spawnv() until the reaper has finished reporting
 * an end.
 */
#include "kzrapi/process/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/process/ArgList.h"
#include "kzrapi/process/ProcessMgr.h"
#include "kzrapi/thread/SynchronizationEvent.h"
#include "kzrapi/thread/Thread.h"

namespace {

std::atomic<int> g_live_requests{0};

char* copy_text(const char* text) {
    return text != nullptr ? ::strdup(text) : nullptr;
}

// The child's report to the parent through the status pipe: the stage that failed, errno, the step.
void report_to_parent(int status_fd, int stage, int err, int step) {
    // Three ints in one write are far below the size up to which pipe writes are atomic, so the
    // message is not split. A missing program gives {3, ENOENT, 0}; the step matters only for
    // identity failures.
    int msg[3] = {stage, err, step};
    ssize_t n;
    do {
        n = ::write(status_fd, msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
}

// The name travels as an index and step_name() in ProcessMgr.cpp turns it back, so both tables
// must keep the same order: "setgid" is sent as 2. A null or unlisted name becomes 0, "check".
int step_code(const char* step) {
    static const char* const steps[] = {"check", "setgroups", "setgid", "setuid"};
    for (int i = 0; i < 4; ++i) {
        if (step != nullptr && std::strcmp(step, steps[i]) == 0) {
            return i;
        }
    }
    return 0;
}

// Closes every descriptor from first to last (inclusive).
void close_from(unsigned first, unsigned last) {
    if (first > last) {
        return;
    }
    if (::close_range(first, last, 0) == 0) {
        return;
    }
    // When close_range fails, descriptors are closed one by one below a ceiling: the soft limit if
    // it is under 1048576, otherwise 65536. With a limit of 1024, a call for 8 to ~0u closes 8 to
    // 1023.
    struct rlimit rl;
    unsigned limit = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20)) {
        limit = static_cast<unsigned>(rl.rlim_cur);
    }
    for (unsigned fd = first; fd <= last && fd < limit; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

}  // namespace

SpawnRequest::SpawnRequest(SynchronizationEvent* event_, int fd_count_, FileDesc** fds_, const char* path_,
                           char* const* argv_)
    : event(event_), fd_count(fd_count_) {
    ++g_live_requests;
    if (fd_count > 0 && fds_ != nullptr) {
        fds = new FileDesc*[fd_count];
        for (int i = 0; i < fd_count; ++i) {
            fds[i] = fds_[i];
        }
    }
    path = copy_text(path_);
    if (argv_ != nullptr) {
        int n = 0;
        while (argv_[n] != nullptr) {
            ++n;
        }
        // One slot more than the words, for the null pointer that ends the loops of execv and the
        // destructor: two words take three slots.
        argv = new char*[n + 1];
        for (int i = 0; i < n; ++i) {
            argv[i] = copy_text(argv_[i]);
        }
        argv[n] = nullptr;
    }
}

SpawnRequest::~SpawnRequest() {
    --g_live_requests;
    delete[] fds;
    std::free(path);
    if (argv != nullptr) {
        for (char** a = argv; *a != nullptr; ++a) {
            std::free(*a);
        }
        delete[] argv;
    }
}

int SpawnRequest::live() {
    return g_live_requests.load();
}

Process::Process() : code_(ProcessQueuedInterrupt::initial_code()) {}

Process::~Process() {
    // forget() must come before the wait. It cuts the link under the manager's mutex, so an end
    // not yet reaped no longer reaches this object, while one already reaped has set busy_, which
    // the wait then sees. The request is deleted last because post() reads its event.
    if (ProcessMgr* mgr = ProcessQueuedInterrupt::process_manager) {
        mgr->forget(this);
    }
    wait_until_reported();
    delete request_;
}

void Process::wait_until_reported() {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!busy_) {
            return;
        }
    }
    // The control lock is given up before the mutex is taken and taken back after it is released.
    Thread::ControlGap gap;
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return !busy_; });
}

int Process::spawnv(SynchronizationEvent* event, int fd_count, FileDesc** fds, const char* path,
                    char* const* argv) {
    ProcessMgr* mgr = ProcessQueuedInterrupt::manager();
    State before;
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (busy_ && ProcessMgr::on_reaper_thread()) {
                // From terminated(): the end being reported is not finished yet.
                errno = EDEADLK;
                return -1;
            }
            if (!busy_) {
                if (state_ == Starting || state_ == Running) {
                    errno = EBUSY;
                    return -1;
                }
                // busy_ is false here, so the reaper is done with the old request. The test and
                // the change to Starting share one hold of m_, so of two threads calling at once
                // the second gets EBUSY.
                delete request_;
                request_ = new SpawnRequest(event, fd_count, fds, path, argv);
                before = state_;
                state_ = Starting;
                break;
            }
        }
        wait_until_reported();
    }
    int pid = mgr->spawn(this);
    if (pid < 0) {
        const int err = errno;
        // No child was started, so the state returns to Idle or Ended; pid() and status() still
        // describe the earlier child, if there was one.
        std::lock_guard<std::mutex> lk(m_);
        state_ = before;
        errno = err;
    }
    return pid;
}

int Process::spawnl(SynchronizationEvent* event, int fd_count, FileDesc** fds, const char* path, ...) {
    std::vector<char*> argv;
    va_list ap;
    va_start(ap, path);
    for (;;) {
        const char* arg = va_arg(ap, const char*);
        argv.push_back(const_cast<char*>(arg));
        if (arg == nullptr) {
            break;
        }
    }
    va_end(ap);
    return spawnv(event, fd_count, fds, path, argv.data());
}

int Process::open(SynchronizationEvent* event, FileDesc** fds, const char* path, char* const* argv) {
    if (fds == nullptr) {
        errno = EINVAL;
        return -1;
    }
    fds[0] = fds[1] = fds[2] = nullptr;
    FileDesc* pipes[3][2] = {};
    int i = 0;
    // i ends as the number of pipes made, and the clean-up goes by it: if the second pipe fails,
    // only pipes[0] is closed.
    for (; i < 3; ++i) {
        if (FileDesc::pipe(pipes[i]) != 0) {
            break;
        }
    }
    int rc = -1;
    if (i == 3) {
        // The child reads end 0 of its input pipe and writes end 1 of the other two.
        FileDesc* child[3] = {pipes[0][0], pipes[1][1], pipes[2][1]};
        rc = spawnv(event, 3, child, path, argv) < 0 ? -1 : 0;
    }
    const int err = errno;
    // The parent drops the child's ends whether or not the start worked. If it kept a writing end
    // of the output pipes, its own reads would not reach end of file after the child exits. The
    // index picks end 0 for k = 0, else end 1.
    for (int k = 0; k < i; ++k) {
        delete pipes[k][k == 0 ? 0 : 1];
    }
    if (rc == 0) {
        fds[0] = pipes[0][1];
        fds[1] = pipes[1][0];
        fds[2] = pipes[2][0];
    } else {
        for (int k = 0; k < i; ++k) {
            delete pipes[k][k == 0 ? 1 : 0];
        }
    }
    errno = err;
    return rc;
}

int Process::open(SynchronizationEvent* event, FileDesc** err, const char* path, const char* command_line) {
    if (err == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *err = nullptr;
    ArgList args;
    if (args.make(command_line) != 0) {
        errno = EINVAL;
        return -1;
    }
    FileDesc* pipe[2];
    if (FileDesc::pipe(pipe) != 0) {
        return -1;
    }
    FileDesc* child[3] = {nullptr, nullptr, pipe[1]};
    const int rc = spawnv(event, 3, child, path, args.argv()) < 0 ? -1 : 0;
    const int saved = errno;
    delete pipe[1];
    if (rc == 0) {
        *err = pipe[0];
    } else {
        delete pipe[0];
    }
    errno = saved;
    return rc;
}

int Process::execIt() {
    return ::execv(request_->path, request_->argv);
}

void Process::init_failure() {}

int Process::initialize() {
    return 0;
}

void Process::exec_failure() {}

void Process::terminated() {}

// Reads errno on failure, which is why the callers restore it just before the call. RefusedUser
// makes ProcessMgr::fork() turn down starts with that errno, so a failed lookup does not lead to a
// child with the parent's identity.
int Process::note_user(int rc) {
    std::lock_guard<std::mutex> lk(m_);
    if (rc == 0) {
        user_mode_ = WithUser;
        user_errno_ = 0;
    } else {
        user_mode_ = RefusedUser;
        user_errno_ = errno;
    }
    return rc;
}

int Process::set_user(const char* name) {
    UserIdentity id;
    const int rc = id.lookup(name);
    const int err = errno;
    if (rc == 0) {
        std::lock_guard<std::mutex> lk(m_);
        identity_ = id;
    } else {
        dprintfx(D_ALWAYS, "%s: there is no user %s on this machine; no child is started for this process.\n",
                 "Process::set_user", name != nullptr ? name : "(null)");
    }
    errno = err;
    return note_user(rc);
}

int Process::set_user(uid_t uid) {
    UserIdentity id;
    const int rc = id.lookup(uid);
    const int err = errno;
    if (rc == 0) {
        std::lock_guard<std::mutex> lk(m_);
        identity_ = id;
    } else {
        dprintfx(D_ALWAYS,
                 "%s: there is no user with uid %d on this machine; no child is started for this process.\n",
                 "Process::set_user", static_cast<int>(uid));
    }
    errno = err;
    return note_user(rc);
}

int Process::set_identity(uid_t uid, gid_t gid, const gid_t* groups, int count) {
    UserIdentity id;
    const int rc = id.set(uid, gid, groups, count);
    const int err = errno;
    if (rc == 0) {
        std::lock_guard<std::mutex> lk(m_);
        identity_ = id;
    } else {
        dprintfx(
            D_ALWAYS,
            "%s: uid %d, gid %d is not an identity a child can take; no child is started for this process.\n",
            "Process::set_identity", static_cast<int>(uid), static_cast<int>(gid));
    }
    errno = err;
    return note_user(rc);
}

void Process::clear_user() {
    std::lock_guard<std::mutex> lk(m_);
    user_mode_ = NoUser;
    user_errno_ = 0;
    identity_ = UserIdentity();
}

const UserIdentity* Process::user() const {
    std::lock_guard<std::mutex> lk(m_);
    return user_mode_ == WithUser ? &identity_ : nullptr;
}

int Process::kill(int signal) {
    return ProcessQueuedInterrupt::manager()->signal(this, signal);
}

int Process::wait() {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (state_ == Idle) {
            return -1;
        }
        // Inside terminated() busy_ is still true, and blocking there would keep the reaper from
        // clearing it, so that thread gets the status at once. On other threads Ended is not
        // enough: they wait until the event is posted too.
        if (state_ == Ended && (!busy_ || ProcessMgr::on_reaper_thread())) {
            return status_;
        }
    }
    Thread::ControlGap gap;
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return state_ == Ended && !busy_; });
    return status_;
}

bool Process::wait_for(int timeout_ms) {
    if (timeout_ms < 0) {
        wait();
        return ended();
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        if (state_ == Idle) {
            return false;
        }
        if (state_ == Ended && (!busy_ || ProcessMgr::on_reaper_thread())) {
            return true;
        }
    }
    Thread::ControlGap gap;
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                        [this] { return state_ == Ended && !busy_; });
}

pid_t Process::pid() const {
    std::lock_guard<std::mutex> lk(m_);
    return pid_;
}

bool Process::running() const {
    std::lock_guard<std::mutex> lk(m_);
    // busy_ counts as running: after the reaping state_ is already Ended, but the end is still
    // being reported.
    return state_ == Starting || state_ == Running || busy_;
}

bool Process::ended() const {
    std::lock_guard<std::mutex> lk(m_);
    return state_ == Ended && !busy_;
}

int Process::status() const {
    std::lock_guard<std::mutex> lk(m_);
    // Unlike ended(), this ignores busy_, so terminated() can read the status of its child.
    return state_ == Ended ? status_ : -1;
}

bool Process::exited() const {
    const int st = status();
    return st != -1 && WIFEXITED(st);
}

int Process::exit_code() const {
    const int st = status();
    // An exec failure has the status 127 << 8 = 32512, and 32512 >> 8 gives 127 back. Death by
    // signal 9 has the status 9 and answers 0 here, so signaled() must tell it from a normal exit
    // with 0.
    return st == -1 ? -1 : (st >> 8) & 0xff;
}

bool Process::signaled() const {
    const int st = status();
    return st != -1 && WIFSIGNALED(st);
}

int Process::term_signal() const {
    const int st = status();
    return st != -1 && WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

bool Process::core_dumped() const {
    const int st = status();
    return st != -1 && WIFSIGNALED(st) && WCOREDUMP(st);
}

Process::StartFailure Process::start_failure() const {
    std::lock_guard<std::mutex> lk(m_);
    return start_failure_;
}

int Process::start_errno() const {
    std::lock_guard<std::mutex> lk(m_);
    return start_errno_;
}

void Process::handle(int) {
    if (ProcessMgr* mgr = ProcessQueuedInterrupt::process_manager) {
        mgr->wake();
    }
}

int Process::reportStdErr(FileDesc* fd, const char* label, int timeout, string& text) {
    if (fd == nullptr) {
        errno = EBADF;
        return -1;
    }
    string got;
    int total = 0;
    int rc = 0;
    char buf[1024];
    for (;;) {
        ssize_t n;
        {
            Thread::ControlGap gap;
            n = fd->read(buf, sizeof buf, timeout > 0 ? timeout : -1);
        }
        if (n == 0) {
            break;
        }
        if (n < 0) {
            rc = -1;
            break;
        }
        got += string(buf, static_cast<int>(n));
        total += static_cast<int>(n);
    }
    const int err = errno;
    text += got;
    int start = 0;
    // Logs what this call read, not what text held before. "a\nb" gives two lines; a final newline
    // adds no empty one, since start then equals the length.
    while (start < got.length()) {
        int nl = got.find('\n', start);
        int end = nl < 0 ? got.length() : nl;
        string line = got.substr(start, end - start);
        dprintfx(D_ALWAYS, "%s: %s\n", label != nullptr ? label : "child", line.data());
        start = end + 1;
    }
    errno = err;
    return rc < 0 ? -1 : total;
}

// --- The child's side -----------------------------------------------------------------------------------

int Process::setup_descriptors(int* status_fd, int* scratch) {
    const int count = request_->fd_count;
    FileDesc** fds = request_->fds;
    const int base = count < 0 ? 3 : (count > 3 ? count : 3);
    // The status pipe and the sources go above every target first, so that no target overwrites a source.
    if (*status_fd < base) {
        int moved = ::fcntl(*status_fd, F_DUPFD_CLOEXEC, base);
        if (moved < 0) {
            return -1;
        }
        ::close(*status_fd);
        *status_fd = moved;
    }
    if (count >= 0) {
        for (int i = 0; i < count; ++i) {
            scratch[i] = -1;
            if (fds != nullptr && fds[i] != nullptr && fds[i]->fd() >= 0) {
                // Copies land at base or above, out of reach of the targets. If descriptors 1 and
                // 0 are wanted as 0 and 1, a direct dup2(1, 0) would destroy the source of the
                // second; from copies the swap works.
                scratch[i] = ::fcntl(fds[i]->fd(), F_DUPFD_CLOEXEC, base);
                if (scratch[i] < 0) {
                    return -1;
                }
            }
        }
        for (int i = 0; i < base; ++i) {
            const int source = i < count ? scratch[i] : -1;
            if (source >= 0) {
                if (::dup2(source, i) < 0) {
                    return -1;
                }
            } else if (i < 3) {
                int null_fd = ::open("/dev/null", O_RDWR);
                if (null_fd < 0) {
                    return -1;
                }
                // open() takes the lowest free number, which can be i itself; closing it then
                // would undo the step.
                if (null_fd != i) {
                    if (::dup2(null_fd, i) < 0) {
                        return -1;
                    }
                    ::close(null_fd);
                }
            } else {
                ::close(i);
            }
        }
    }
    // Closes the scratch copies and the other leftovers around the status pipe: with base 3 and
    // status 7, that is 3 to 6, then 8 upwards. The status descriptor stays open until exec closes
    // it.
    const unsigned first = static_cast<unsigned>(base);
    const unsigned status = static_cast<unsigned>(*status_fd);
    if (status > first) {
        close_from(first, status - 1);
    }
    close_from(status + 1, ~0u);
    return 0;
}

void Process::run_child(int status_fd, int* scratch) {
    // Exec keeps the signal mask and ignored signals, so without these resets the program would
    // start with whatever the parent had blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) {
            ::sigaction(s, &dfl, nullptr);
        }
    }

    // initialize() runs only once the descriptors are in place, so its output already goes to the
    // requested ones. errno is saved before init_failure(), which may change it. _exit() avoids
    // running exit handlers and flushing stdio buffers copied from the parent.
    if (setup_descriptors(&status_fd, scratch) != 0 || initialize() != 0) {
        const int err = errno;
        init_failure();
        report_to_parent(status_fd, StartInitFailed, err, 0);
        ::_exit(kExitInitFailure);
    }
    if (user_mode_ == WithUser) {
        const char* step = "check";
        if (identity_.apply(&step) != 0) {
            const int err = errno;
            char line[512];
            int n = std::snprintf(line, sizeof line,
                                  "%s: cannot run as user %s (uid %d, gid %d): %s failed, errno = %d [%s].\n",
                                  request_->path, identity_.name().data(), static_cast<int>(identity_.uid()),
                                  static_cast<int>(identity_.gid()), step, err, ::strerrordesc_np(err));
            // snprintf answers the length it needed, not the length it stored: a message of 600
            // bytes is cut to 511, and just those are written.
            if (n > 0) {
                (void)!::write(2, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
            }
            init_failure();
            report_to_parent(status_fd, StartIdentityFailed, err, step_code(step));
            ::_exit(kExitIdentityFailure);
        }
    }
    // On success this does not return, and the status pipe closes without a message, which the
    // parent takes as a good start.
    execIt();
    const int err = errno;
    exec_failure();
    report_to_parent(status_fd, StartExecFailed, err, 0);
    ::_exit(kExitExecFailure);
}
