/*
 * Forks children for Process objects and collects their ends on one reaper thread. spawn() forks,
 * waits for the child's report, enters the child in children_ and wakes the reaper, which polls
 * the pidfds, reaps with waitpid() and then calls post() for the hook and the event. children_ is
 * guarded by m_; where both mutexes are held, the manager's is taken before the process's. The
 * reaper and the wake-up descriptor are created by init() on the first spawn, not by the
 * constructor.
 */
#include "kzrapi/process/ProcessMgr.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/thread/SynchronizationEvent.h"
#include "kzrapi/thread/Thread.h"

ProcessMgr* ProcessQueuedInterrupt::process_manager = nullptr;

namespace {

std::atomic<ProcessMgr::SignalRegistrar> g_registrar{nullptr};
std::mutex g_install_m;
thread_local bool tl_on_reaper = false;

// A child that has not been polled for its end yet is looked at this often when it has no pidfd.
constexpr int kPollMs = 100;

// A pidfd becomes readable when its child ends, so the reaper can sleep in poll(). On -1 the child
// is still watched, by a look every kPollMs milliseconds, and signalled by its pid.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

// Reads exactly len bytes unless the writer closes first; the bytes read, or -1.
ssize_t read_full(int fd, void* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, static_cast<char*>(buf) + got, len - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

const char* step_name(int code) {
    static const char* const steps[] = {"check", "setgroups", "setgid", "setuid"};
    return code >= 0 && code < 4 ? steps[code] : "check";
}

}  // namespace

int ProcessQueuedInterrupt::initial_code() {
    return manager()->initial_code();
}

ProcessMgr* ProcessQueuedInterrupt::manager() {
    ProcessMgr* mgr = process_manager;
    if (mgr == nullptr) {
        std::fprintf(stderr,
                     "%s: internal error: assertion \"process_manager\" failed: the program has no process "
                     "manager (ProcessQueuedInterrupt::process_manager).\n",
                     dprintf_command());
        std::abort();
    }
    return mgr;
}

ProcessMgr::ProcessMgr() = default;

ProcessMgr::~ProcessMgr() {
    if (reaper_.joinable()) {
        // stop_ is set before the wake-up, so the reaper sees it when poll() returns. The
        // descriptors are closed after the join because the reaper polls them until then.
        stop_ = true;
        wake();
        reaper_.join();
    }
    const int fd = wake_fd_.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
    for (auto& [pid, child] : children_) {
        if (child.pidfd >= 0) {
            ::close(child.pidfd);
        }
    }
    if (ProcessQueuedInterrupt::process_manager == this) {
        ProcessQueuedInterrupt::process_manager = nullptr;
    }
}

ProcessMgr* ProcessMgr::install() {
    std::lock_guard<std::mutex> lk(g_install_m);
    if (ProcessQueuedInterrupt::process_manager == nullptr) {
        ProcessQueuedInterrupt::process_manager = new ProcessMgr();
    }
    return ProcessQueuedInterrupt::process_manager;
}

void ProcessMgr::set_signal_registrar(SignalRegistrar registrar) {
    g_registrar = registrar;
    ProcessMgr* mgr = ProcessQueuedInterrupt::process_manager;
    if (registrar != nullptr && mgr != nullptr && mgr->initialized()) {
        std::lock_guard<std::mutex> lk(mgr->init_m_);
        mgr->register_signal();
    }
}

bool ProcessMgr::on_reaper_thread() {
    return tl_on_reaper;
}

// The caller holds init_m_, which guards registered_. Both init() and set_signal_registrar() come
// here, so the registrar may be set before or after the first spawn; once one has been called,
// later ones are not.
void ProcessMgr::register_signal() {
    SignalRegistrar registrar = g_registrar;
    if (registered_ || registrar == nullptr) {
        return;
    }
    registrar(SIGCHLD, &Process::handle);
    registered_ = true;
    ++registrations_;
}

void ProcessMgr::init() {
    std::lock_guard<std::mutex> lk(init_m_);
    if (initialized_) {
        return;
    }
    struct sigaction sa;
    // With SIGCHLD ignored or SA_NOCLDWAIT set, the kernel discards the statuses of ended children
    // and waitpid() fails with ECHILD. This must be put right before the first fork.
    if (::sigaction(SIGCHLD, nullptr, &sa) == 0 &&
        (((sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN) ||
         (sa.sa_flags & SA_NOCLDWAIT) != 0)) {
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGCHLD, &dfl, nullptr);
        dprintfx(D_ALWAYS,
                 "%s: SIGCHLD was ignored; its default action is restored so that the exit status of child "
                 "processes can be collected.\n",
                 "ProcessMgr::init");
    }
    // Non-blocking, so that neither wake() in a signal handler nor the reaper's read can hang.
    // Without the descriptor wake_fd_ is -1 and the reaper's poll() times out every 100 ms
    // instead.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        dprintfx(D_ALWAYS,
                 "%s: cannot create the reaper's wake-up descriptor, errno = %d [%s]; children are polled.\n",
                 "ProcessMgr::init", errno, std::strerror(errno));
    }
    wake_fd_ = fd;
    reaper_ = std::thread([this] { reaper_main(); });
    initialized_ = true;
    register_signal();
}

void ProcessMgr::lock() {
    init();
}

void ProcessMgr::unlock() {}

void ProcessMgr::ready() {}

int ProcessMgr::initial_code() {
    return 0;
}

int ProcessMgr::spawn(Process* process) {
    lock();
    const pid_t pid = fork(process);
    if (pid < 0) {
        return -1;
    }
    const int pidfd = open_pidfd(pid);
    {
        std::lock_guard<std::mutex> lk(process->m_);
        // Set before the child enters children_. The reaper looks only at children in that map, so
        // it cannot set Ended first and have Running written over it.
        process->pid_ = pid;
        process->status_ = -1;
        process->state_ = Process::Running;
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        children_[pid] = Child{process, pidfd};
    }
    // The reaper may be asleep on a list made before this child existed. The wake-up makes it look
    // at all children and rebuild the list, which also catches a child that has already ended.
    wake();
    return pid;
}

int ProcessMgr::fork(Process* process) {
    const SpawnRequest* request = process->request_;
    if (request == nullptr || request->path == nullptr || request->argv == nullptr) {
        errno = EINVAL;
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(process->m_);
        if (process->user_mode_ == Process::RefusedUser) {
            dprintfx(D_ALWAYS, "%s: %s is not started: the user it was to run as was refused.\n",
                     "Process::spawnv", request->path);
            errno = process->user_errno_ != 0 ? process->user_errno_ : ESRCH;
            return -1;
        }
    }
    // Everything the child needs is allocated before the fork.
    std::vector<int> scratch(static_cast<size_t>(request->fd_count > 0 ? request->fd_count : 0) + 1);
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        dprintfx(D_ALWAYS, "%s: cannot start %s: pipe failed, errno = %d [%s].\n", "Process::spawnv",
                 request->path, err, std::strerror(err));
        errno = err;
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(status_pipe[0]);
        process->run_child(status_pipe[1], scratch.data());
    }
    // Saved before close() can change it. The parent's writing end has to be closed before the
    // read below, which would otherwise not reach end of file after a successful exec.
    const int fork_errno = errno;
    ::close(status_pipe[1]);
    if (pid < 0) {
        ::close(status_pipe[0]);
        dprintfx(D_ALWAYS, "%s: Unable to fork a child process for %s, errno = %d [%s].\n", "Process::spawnv",
                 request->path, fork_errno, std::strerror(fork_errno));
        errno = fork_errno;
        return -1;
    }
    // The pipe closes when the child executes its program; a message in it tells where the child failed.
    int msg[3] = {0, 0, 0};
    ssize_t n;
    {
        Thread::ControlGap gap;
        n = read_full(status_pipe[0], msg, sizeof msg);
    }
    ::close(status_pipe[0]);
    Process::StartFailure failure = Process::StartOk;
    // End of file without a message means that the program was executed, but also that the child
    // died before it could report; both count as StartOk, and the wait status tells the rest. {3,
    // 2, 0} is an exec failure with errno 2.
    if (n == static_cast<ssize_t>(sizeof msg) && msg[0] >= Process::StartInitFailed &&
        msg[0] <= Process::StartExecFailed) {
        failure = static_cast<Process::StartFailure>(msg[0]);
    }
    {
        std::lock_guard<std::mutex> lk(process->m_);
        process->start_failure_ = failure;
        process->start_errno_ = failure != Process::StartOk ? msg[1] : 0;
    }
    switch (failure) {
        case Process::StartOk:
            break;
        case Process::StartInitFailed:
            dprintfx(D_ALWAYS,
                     "%s: the child %d for %s failed before its program was started, errno = %d [%s].\n",
                     "Process::spawnv", static_cast<int>(pid), request->path, msg[1], std::strerror(msg[1]));
            break;
        case Process::StartIdentityFailed:
            dprintfx(D_ALWAYS,
                     "%s: the child %d for %s cannot run as user %s (uid %d, gid %d): %s failed, errno = %d "
                     "[%s].\n",
                     "Process::spawnv", static_cast<int>(pid), request->path,
                     process->identity_.name().data(), static_cast<int>(process->identity_.uid()),
                     static_cast<int>(process->identity_.gid()), step_name(msg[2]), msg[1],
                     std::strerror(msg[1]));
            break;
        case Process::StartExecFailed:
            dprintfx(D_ALWAYS, "%s: Unable to execute %s (child %d), errno = %d [%s].\n", "Process::spawnv",
                     request->path, static_cast<int>(pid), msg[1], std::strerror(msg[1]));
            break;
    }
    return pid;
}

void ProcessMgr::post(Process* process) {
    process->terminated();
    SynchronizationEvent* event = process->request_ != nullptr ? process->request_->event : nullptr;
    if (event != nullptr) {
        event->post_ready();
    }
    // busy_ is cleared last, after the hook and the event, because the destructor waits for it.
    // Notifying with the mutex held keeps a waiter from destroying cv_ before the call is over.
    std::lock_guard<std::mutex> lk(process->m_);
    process->busy_ = false;
    process->cv_.notify_all();
}

// Called from the SIGCHLD handler too, so it does no more than an atomic load and a write, and it
// restores errno for the code it interrupted.
void ProcessMgr::wake() {
    const int saved = errno;
    const int fd = wake_fd_.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    errno = saved;
}

int ProcessMgr::signal(Process* process, int sig) {
    std::lock_guard<std::mutex> lk(m_);
    pid_t pid;
    {
        std::lock_guard<std::mutex> plk(process->m_);
        pid = process->pid_;
    }
    auto it = children_.find(pid);
    // The owner is compared as well as the pid: once this process's child is reaped, the system
    // may give its number to a child of another Process, which must not get the signal.
    if (pid <= 0 || it == children_.end() || it->second.process != process) {
        errno = ESRCH;
        return -1;
    }
    // The child is not reaped while m_ is held, so the pid is still this child's.
    if (it->second.pidfd >= 0) {
        return pidfd_signal(it->second.pidfd, sig);
    }
    return ::kill(pid, sig);
}

void ProcessMgr::forget(Process* process) {
    std::lock_guard<std::mutex> lk(m_);
    pid_t pid;
    {
        std::lock_guard<std::mutex> plk(process->m_);
        pid = process->pid_;
    }
    auto it = children_.find(pid);
    if (it != children_.end() && it->second.process == process) {
        // The entry stays, so the child is still reaped; the null owner means nothing is posted.
        it->second.process = nullptr;
    }
}

int ProcessMgr::watched() const {
    std::lock_guard<std::mutex> lk(m_);
    return static_cast<int>(children_.size());
}

void ProcessMgr::try_reap(std::map<pid_t, Child>::iterator it, std::vector<Process*>* ended) {
    const pid_t pid = it->first;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0 || (r < 0 && errno != ECHILD)) {
        return;
    }
    const bool known = r == pid;
    if (!known) {
        dprintfx(D_ALWAYS,
                 "%s: the exit status of child %d was collected by another part of the program; it is "
                 "reported as unknown.\n",
                 "ProcessMgr", static_cast<int>(pid));
    }
    Process* process = it->second.process;
    if (it->second.pidfd >= 0) {
        ::close(it->second.pidfd);
    }
    children_.erase(it);
    // Ended and busy_ are set together while the caller still holds m_. A concurrent forget()
    // therefore comes either before, and leaves a null owner, or after, and the destructor then
    // sees busy_ and waits for post().
    if (process != nullptr) {
        std::lock_guard<std::mutex> lk(process->m_);
        process->state_ = Process::Ended;
        process->status_ = known ? status : -1;
        process->busy_ = true;
        ended->push_back(process);
    }
}

void ProcessMgr::reaper_main() {
    tl_on_reaper = true;
    Thread::adopt("ProcessMgr reaper");
    dprintf_set_thread_name("ProcessMgr reaper");
    std::vector<struct pollfd> fds;
    std::vector<pid_t> pids;
    std::vector<Process*> ended;
    while (!stop_) {
        fds.clear();
        pids.clear();
        const int wake_fd = wake_fd_.load();
        // Slot 0 is the wake-up descriptor, with pid 0 as filler, so that fds and pids keep
        // matching indexes. poll() skips a negative descriptor.
        fds.push_back({wake_fd, POLLIN, 0});
        pids.push_back(0);
        bool polled = wake_fd < 0;
        {
            std::lock_guard<std::mutex> lk(m_);
            for (auto& [pid, child] : children_) {
                if (child.pidfd >= 0) {
                    fds.push_back({child.pidfd, POLLIN, 0});
                    pids.push_back(pid);
                } else {
                    polled = true;
                }
            }
        }
        const int n = ::poll(fds.data(), fds.size(), polled ? kPollMs : -1);
        if (n < 0) {
            if (errno != EINTR) {
                ::usleep(kPollMs * 1000);
            }
            continue;
        }
        // A timeout calls for a look at every child, since those without a pidfd show nothing in
        // poll().
        bool all = n == 0;
        if (wake_fd >= 0 && (fds[0].revents & POLLIN) != 0) {
            uint64_t count;
            (void)!::read(wake_fd, &count, sizeof count);
            all = true;
        }
        ended.clear();
        {
            std::lock_guard<std::mutex> lk(m_);
            if (all) {
                for (auto it = children_.begin(); it != children_.end();) {
                    // Taken first because try_reap() may erase the entry at it.
                    auto next = std::next(it);
                    try_reap(it, &ended);
                    it = next;
                }
            } else {
                for (size_t i = 1; i < fds.size(); ++i) {
                    if (fds[i].revents == 0) {
                        continue;
                    }
                    auto it = children_.find(pids[i]);
                    if (it != children_.end()) {
                        try_reap(it, &ended);
                    }
                }
            }
        }
        // Runs after m_ is released, so a terminated() hook can call kill(), which takes that
        // mutex.
        for (Process* process : ended) {
            post(process);
        }
    }
}
