#include "peers/starter/StepRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/api/MpichSpawn.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/process/UserIdentity.h"
#include "kzrapi/security/MungeCredential.h"
#include "peers/proctrk/ProcessTracker.h"
#include "peers/starter/Starter.h"
#include "peers/starter/StarterRequests.h"
#include "peers/proctrk/TaskKeeper.h"

namespace {

std::string text(const string& s) {
    return std::string(s.data(), s.length());
}

long long now_seconds() {
    return static_cast<long long>(kz_time());
}

void to_rusage64(const struct rusage& r, rusage64& out) {
    out = rusage64{};
    out.ru_utime_sec = r.ru_utime.tv_sec;
    out.ru_utime_usec = r.ru_utime.tv_usec;
    out.ru_stime_sec = r.ru_stime.tv_sec;
    out.ru_stime_usec = r.ru_stime.tv_usec;
    out.ru_maxrss = r.ru_maxrss;
    out.ru_ixrss = r.ru_ixrss;
    out.ru_idrss = r.ru_idrss;
    out.ru_isrss = r.ru_isrss;
    out.ru_minflt = r.ru_minflt;
    out.ru_majflt = r.ru_majflt;
    out.ru_nswap = r.ru_nswap;
    out.ru_inblock = r.ru_inblock;
    out.ru_oublock = r.ru_oublock;
    out.ru_msgsnd = r.ru_msgsnd;
    out.ru_msgrcv = r.ru_msgrcv;
    out.ru_nsignals = r.ru_nsignals;
    out.ru_nvcsw = r.ru_nvcsw;
    out.ru_nivcsw = r.ru_nivcsw;
}

// The short form of a host name (up to the first dot).
std::string short_name(const std::string& host) {
    return host.substr(0, host.find('.'));
}

// Whether the peer of a connection that sends nothing has closed it (or it broke).
bool peer_gone(int fd) {
    struct pollfd p {
        fd, POLLIN | POLLRDHUP, 0
    };
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) {
        return true;
    }
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A descriptor that becomes readable when the process ends; -1 where the kernel has no pidfds.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// How often a starter without a pidfd of its execution daemon looks whether the daemon is still there.
constexpr int kParentCheckMs = 100;

}  // namespace

StepRun::StepRun(Starter& starter) : starter_(starter) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_[0] = wake_[1] = -1;
    }
}

StepRun::~StepRun() {
    for (int fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void StepRun::wake() {
    if (wake_[1] >= 0) {
        const char c = 1;
        // A full pipe already wakes the waiter.
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    }
}

bool StepRun::waitForStep() {
    const pid_t parent = ::getppid();
    const int parent_fd = open_pidfd(parent);
    bool gone = false;
    while (!gone && !job_ready_.posted()) {
        if (::getppid() != parent) {
            gone = true;
        } else if (wake_[0] < 0) {
            ::usleep(kParentCheckMs * 1000);
        } else {
            struct pollfd fds[2] = {{wake_[0], POLLIN, 0}, {parent_fd, POLLIN, 0}};
            const nfds_t n = parent_fd >= 0 ? 2 : 1;
            if (::poll(fds, n, parent_fd >= 0 ? -1 : kParentCheckMs) > 0) {
                char buffer[64];
                while (::read(wake_[0], buffer, sizeof buffer) > 0) {
                }
                gone = n == 2 && fds[1].revents != 0 && !job_ready_.posted();
            }
        }
    }
    if (parent_fd >= 0) {
        ::close(parent_fd);
    }
    return !gone;
}

std::string StepRun::stepDirectory(const std::string& execute, const std::string& step_id) {
    if (execute.empty() || step_id.empty() || step_id == "." || step_id.find('/') != std::string::npos ||
        step_id.find("..") != std::string::npos) {
        return std::string();
    }
    return execute + "/" + step_id;
}

bool StepRun::takeJob(Job* job) {
    std::lock_guard<std::mutex> lk(lock_);
    if (job_ || job == nullptr) {
        return false;
    }
    job_ = Ref<Job>(job, "StepRun::takeJob");
    job_ready_.post(1);
    wake();
    return true;
}

Ref<Job> StepRun::job() {
    std::lock_guard<std::mutex> lk(lock_);
    return Ref<Job>(job_.get(), "StepRun::job");
}

void StepRun::initiate() {
    initiated_.post(1);
}

void StepRun::killGroups(int signal) {
    for (pid_t g : groups_) {
        if (g > 0) {
            ::kill(-g, signal);
        }
    }
}

void StepRun::collectOrphans() {
    std::vector<pid_t> tasks;
    {
        std::lock_guard<std::mutex> lk(lock_);
        tasks = groups_;
    }
    // The tasks themselves are collected by their own waits.
    for (pid_t p : ended_children(::getpid())) {
        if (std::find(tasks.begin(), tasks.end(), p) == tasks.end()) {
            ::waitpid(p, nullptr, WNOHANG);
        }
    }
}

void StepRun::endLeftovers() {
    const pid_t self = ::getpid();
    for (int round = 0;; ++round) {
        std::set<pid_t> tree{self};
        add_descendants(tree);
        tree.erase(self);
        collectOrphans();
        if (tree.empty()) {
            return;
        }
        if (round == 0) {
            dprintfx(D_ALWAYS, "Step %s: %d process(es) left by the tasks are killed.\n",
                     starter_.stepId().c_str(), static_cast<int>(tree.size()));
        }
        for (pid_t p : tree) {
            ::kill(p, SIGKILL);
        }
        if (round >= kLeftoverRounds) {
            dprintfx(D_ALWAYS, "Step %s: %d process(es) left by the tasks did not end.\n",
                     starter_.stepId().c_str(), static_cast<int>(tree.size()));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void StepRun::endTasks(int final_state) {
    std::lock_guard<std::mutex> lk(lock_);
    if (final_state_ == 0 || final_state == Status::STATE_REMOVED) {
        final_state_ = final_state;
    }
    if (ending_since_ == 0) {
        ending_since_ = now_seconds();
    }
    if (final_state == Status::STATE_REMOVED) {
        killGroups(SIGKILL);
    } else if (!term_sent_) {
        term_sent_ = true;
        killGroups(SIGTERM);
    }
    // A starter still waiting for its order to start stops waiting.
    initiated_.post(0);
    job_ready_.post(0);
    wake();
}

void StepRun::signalTasks(int signal) {
    std::lock_guard<std::mutex> lk(lock_);
    killGroups(signal);
}

bool StepRun::takeOrderToStart(int fd) {
    bool again = false;
    {
        std::lock_guard<std::mutex> lk(lock_);
        // A recovery starter of the first machine takes the running tasks over from the starter that is
        // gone there.
        // So does a recovery starter here, which took this machine's tasks over.
        again = ((driven_ && driver_lost_) || (starter_.recovery() && !driven_)) && final_state_ == 0 &&
                !tasks_over_;
        if (final_state_ != 0 || tasks_over_ || (driven_ && !again)) {
            dprintfx(D_ALWAYS, "Step %s: the order to start from the step's first machine comes too late.\n",
                     starter_.stepId().c_str());
            starter::write_int_record(fd, RemoteTasks::kStepEnded);
            return false;
        }
        driven_ = true;
        driver_lost_ = false;
        ++drives_;
    }
    tasks_changed_.notify_all();
    int go = 0;
    if (!starter::write_int_record(fd, RemoteTasks::kTakesOrder) ||
        !starter::read_int_record(fd, go, kOrderWaitMs) || go != 1) {
        abandon("The step's first machine did not start the step's tasks on this machine.");
        return false;
    }
    if (again) {
        dprintfx(D_ALWAYS,
                 "Step %s: a recovery starter of the step's first machine takes the tasks of this "
                 "machine over.\n",
                 starter_.stepId().c_str());
        return true;
    }
    dprintfx(D_ALWAYS, "Step %s: the step's first machine starts the tasks of this machine.\n",
             starter_.stepId().c_str());
    initiate();
    return true;
}

bool StepRun::awaitNewDriver(int fd, int drive) {
    // The first machine's starter ends the step with a stop record before it closes; a connection that
    // closes without one lost its starter, and a recovery starter there may order the tasks again.
    int stop = -1;
    if (starter::read_int_record(fd, stop, 0) && stop == 0) {
        return false;
    }
    dprintfx(D_ALWAYS,
             "Step %s: the starter of the step's first machine is gone; its tasks here wait %d seconds for "
             "a recovery starter there.\n",
             starter_.stepId().c_str(), starter_.parallelRecoveryWindow());
    std::unique_lock<std::mutex> lk(lock_);
    if (drives_ == drive) {
        driver_lost_ = true;
    }
    tasks_changed_.wait_for(lk, std::chrono::seconds(starter_.parallelRecoveryWindow()),
                            [&] { return drives_ != drive || tasks_over_ || final_state_ != 0; });
    if (drives_ != drive) {
        return true;
    }
    driver_lost_ = false;
    return false;
}

void StepRun::abandon(const std::string& why) {
    dprintfx(D_ALWAYS, "Step %s: %s\n", starter_.stepId().c_str(), why.c_str());
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (final_state_ == 0 && status_ != nullptr) {
            status_->setMessage(string(why.c_str()), 2);
        }
    }
    endTasks(Status::STATE_REMOVED);
}

void StepRun::serveConnection(int fd, int code) {
    dprintfx(D_ALWAYS, "Step %s: task manager connection of transaction %d.\n", starter_.stepId().c_str(),
             code);
    // The step's first machine orders this machine's tasks (130): they start now, and end when that
    // machine's starter goes away before their end.
    if (code == StarterWire::SPAWN_MPICH_TASK) {
        serveSpawn(fd);
        ::close(fd);
        return;
    }
    const bool driver = code == StarterWire::SPAWN_PARALLEL_TASK_MANAGER;
    if (driver && !takeOrderToStart(fd)) {
        ::close(fd);
        return;
    }
    int drive = 0;
    {
        std::lock_guard<std::mutex> lk(lock_);
        drive = drives_;
    }
    // The lines are made under the lock and written without it: a peer that does not read holds up only
    // its own connection.
    std::string lines;
    size_t told = 0;
    bool first = true;
    bool driver_gone = false;
    for (;;) {
        bool over = false;
        {
            std::unique_lock<std::mutex> lk(lock_);
            auto ready = [&] { return (first && tasks_running_) || ended_.size() > told || tasks_over_; };
            while (!ready() && !driver_gone) {
                tasks_changed_.wait_for(lk, std::chrono::milliseconds(500));
                if (driver && !ready() && peer_gone(fd)) {
                    lk.unlock();
                    // Taken over by a new order (its connection tells the lines from now on), or the
                    // step ends here.
                    if (!awaitNewDriver(fd, drive)) {
                        abandon(
                            "The step's first machine ended the step; its tasks on this machine end "
                            "with it.");
                    }
                    lk.lock();
                    driver_gone = true;
                }
            }
            if (first && tasks_running_) {
                lines += "tasks " + std::to_string(tasks_.size() + adopted_.size());
                for (const auto& t : tasks_) {
                    lines += " " + std::to_string(t->taskPid());
                }
                for (pid_t t : adopted_) {
                    lines += " " + std::to_string(t);
                }
                lines += "\n";
            }
            first = false;
            for (; told < ended_.size(); ++told) {
                lines += "exit " + std::to_string(ended_[told].first) + " " +
                         std::to_string(ended_[told].second) + "\n";
            }
            over = tasks_over_;
        }
        if (over) {
            lines += "end\n";
        }
        if (driver_gone ||
            ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(lines.size()) ||
            over) {
            break;
        }
        lines.clear();
    }
    ::close(fd);
}

void StepRun::serveSpawn(int fd) {
    const std::string& id = starter_.stepId();
    {
        std::unique_lock<std::mutex> lk(lock_);
        // A spawner of the step's tasks may come while they are starting.
        tasks_changed_.wait_for(lk, std::chrono::milliseconds(kOrderWaitMs),
                                [&] { return tasks_running_ || tasks_over_ || final_state_ != 0; });
        if (!tasks_running_ || tasks_over_ || final_state_ != 0) {
            lk.unlock();
            dprintfx(D_ALWAYS, "Step %s: a task to spawn, but the step's tasks are not running.\n",
                     id.c_str());
            starter::write_int_record(fd, RemoteTasks::kStepEnded);
            return;
        }
        // A recovery starter took the tasks over from their keepers and never made their plan (the owner's
        // identity, environment and limits): it starts no task, least of all as root.
        if (starter_.recovery() || spawn_plan_.uid == 0) {
            lk.unlock();
            dprintfx(D_ALWAYS,
                     "Step %s: a task to spawn, but this starter took the step's tasks over and "
                     "starts none.\n",
                     id.c_str());
            starter::write_int_record(fd, RemoteTasks::kStepEnded);
            return;
        }
    }
    std::string record;
    std::string command;
    int stdio = 0;
    if (!starter::write_int_record(fd, 1) || !starter::read_record(fd, record, kOrderWaitMs) ||
        !starter::parse_string_and_int(record, command, stdio)) {
        dprintfx(D_ALWAYS, "Step %s: the spawner's command could not be read.\n", id.c_str());
        return;
    }
    TaskPlan plan;
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (spawned_ >= node_tasks_) {
            dprintfx(D_ALWAYS, "Step %s: every task of this machine has started; \"%s\" is not spawned.\n",
                     id.c_str(), command.c_str());
            starter::write_int_record(fd, KZ_SPAWN_ALL_STARTED);
            return;
        }
        ++spawned_;
        plan = spawn_plan_;
    }
    int ready = 0;
    if (!starter::write_int_record(fd, 0) || !starter::read_int_record(fd, ready, kOrderWaitMs) ||
        ready != 1) {
        dprintfx(D_ALWAYS, "Step %s: the spawner of \"%s\" went away.\n", id.c_str(), command.c_str());
        return;
    }
    // The command's words, run directly (no shell), as the owner.
    plan.argv = split_arguments(command);
    if (plan.argv.empty()) {
        dprintfx(D_ALWAYS, "Step %s: an empty command to spawn.\n", id.c_str());
        return;
    }
    plan.program = plan.argv[0];
    plan.connection = fd;
    plan.connection_input = stdio != 0;
    OwnerTask task(plan);
    std::string why;
    if (task.start(why) != 0) {
        dprintfx(D_ALWAYS, "Step %s: the spawned task \"%s\" could not start: %s.\n", id.c_str(),
                 command.c_str(), why.c_str());
        return;
    }
    dprintfx(D_ALWAYS, "Step %s: spawned task pid %d as %s: %s.\n", id.c_str(), static_cast<int>(task.pid()),
             plan.user.c_str(), command.c_str());
    {
        std::lock_guard<std::mutex> lk(lock_);
        groups_.push_back(task.pid());
        // The step may have ended while the task started.
        if (tasks_over_ || final_state_ == Status::STATE_REMOVED) {
            ::kill(-task.pid(), SIGKILL);
        }
    }
    while (!task.wait_for(500)) {
    }
    dprintfx(D_ALWAYS, "Step %s: spawned task pid %d ended, wait status %d.\n", id.c_str(),
             static_cast<int>(task.pid()), task.status());
}

void StepRun::signalOrder(int signal, int order) {
    if (signal < 1 || signal >= NSIG) {
        dprintfx(D_ALWAYS, "Step %s: order %d with signal %d, which is no signal; ignored.\n",
                 starter_.stepId().c_str(), order, signal);
        return;
    }
    dprintfx(D_ALWAYS, "Step %s: order %d: signal %d to the tasks.\n", starter_.stepId().c_str(), order,
             signal);
    std::lock_guard<std::mutex> lk(lock_);
    if (order == 53 || order == 56) {
        if (final_state_ == 0) {
            final_state_ = order == 53 ? Status::STATE_REMOVED : Status::STATE_VACATED;
        }
        if (ending_since_ == 0) {
            ending_since_ = now_seconds();
        }
        term_sent_ = true;
        initiated_.post(0);
    }
    killGroups(signal);
}

namespace {

// Whether the process catches the signal (the SigCgt mask of its /proc status).
bool catches(pid_t pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "SigCgt:") == 0) {
            unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (mask >> (signal - 1)) & 1ULL;
        }
    }
    return false;
}

}  // namespace

namespace {

// The modification time of path in nanoseconds; -1 when it cannot be read.
// What a checkpoint file looks like at one moment: a task has rewritten it when any of these changed.
struct FileMark {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    long long mtime = 0;
    bool operator==(const FileMark&) const = default;
};

FileMark file_mark(const std::string& path) {
    FileMark m;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        m.exists = true;
        m.inode = st.st_ino;
        m.size = st.st_size;
        m.mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return m;
}

// The clock file times are taken from: it lags the precise clock by up to a tick, so a file written right
// after a precise reading can carry an older time than that reading.
long long coarse_now_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long now_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

void StepRun::checkpoint(int kind) {
    const std::string& id = starter_.stepId();
    if (kind == CkptParms::CKPT_ABORT) {
        dprintfx(D_ALWAYS, "Step %s: checkpoint abort: the checkpoint signal was delivered already.\n",
                 id.c_str());
        return;
    }
    const bool vacate = kind == CkptParms::CKPT_AND_FLUSH;
    // A checkpoint and flush that comes during a checkpoint waits for its end, then takes its own.
    for (int i = 0; vacate && ckpt_running_.load() && i < 100 * kCkptUnlimitedBound; ++i) {
        ::usleep(10000);
    }
    if (ckpt_running_.exchange(true)) {
        dprintfx(D_ALWAYS, "Step %s: a checkpoint is under way; the order (kind %d) is ignored.\n",
                 id.c_str(), kind);
        return;
    }
    Ref<CkptUpdateData> update(new CkptUpdateData(), "StepRun::checkpoint");
    update->stepId(string(id.c_str()));
    update->startTime(now_seconds());
    std::string reason;
    std::vector<pid_t> targets;
    std::vector<std::string> files;
    long long limit = -1;
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (!tasks_running_ || tasks_over_ || final_state_ != 0) {
            reason = "the step's tasks are not running";
        }
        for (size_t i = 0; reason.empty() && i < tasks_.size(); ++i) {
            pid_t pid = tasks_[i]->taskPid();
            if (!catches(pid, kCheckpointSignal)) {
                reason = "task " + std::to_string(pid) + " does not catch the checkpoint signal " +
                         std::to_string(kCheckpointSignal);
            }
            targets.push_back(pid);
        }
        files = ckpt_files_;
        limit = ckpt_limit_;
    }
    std::string why;
    if (!reason.empty()) {
        dprintfx(D_ALWAYS, "Step %s: the checkpoint cannot be taken: %s.\n", id.c_str(), reason.c_str());
        update->event(CkptUpdateData::START_FAILED);
        update->appendMessage(string(
            ("Kelda_starter: the checkpoint of step " + id + " cannot be taken: " + reason + ".\n").c_str()));
        if (!starter::send_ckpt_update(starter_.startdSocket(), *update, why)) {
            dprintfx(D_ALWAYS, "Step %s: %s\n", id.c_str(), why.c_str());
        }
        ckpt_running_ = false;
        if (vacate) {
            endTasks(Status::STATE_VACATED);
        }
        return;
    }
    update->event(CkptUpdateData::STARTED);
    if (!starter::send_ckpt_update(starter_.startdSocket(), *update, why)) {
        dprintfx(D_ALWAYS, "Step %s: %s\n", id.c_str(), why.c_str());
    }
    // A file counts as written for this checkpoint when it changed since the signal and its time is not
    // older than the signal on the file times' own clock (compared with the precise clock, a file written
    // within a tick of the signal would look older and the checkpoint would never end).
    std::vector<FileMark> before;
    for (const std::string& f : files) {
        before.push_back(file_mark(f));
    }
    const long long signalled = coarse_now_ns();
    // The task itself, not its process group: the processes it started do not take checkpoints.
    for (pid_t pid : targets) {
        ::kill(pid, kCheckpointSignal);
    }
    dprintfx(D_ALWAYS, "Step %s: checkpoint signal %d sent to %d task(s).\n", id.c_str(), kCheckpointSignal,
             static_cast<int>(targets.size()));
    // The checkpoint ends once every task has rewritten its file since the signal; it fails when a task
    // ends first or the checkpoint time limit passes.
    std::string failure;
    const long long bound = limit > 0 ? limit : kCkptUnlimitedBound;
    const long long deadline = signalled + bound * 1000000000LL;
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < files.size(); ++i) {
            const FileMark now = file_mark(files[i]);
            if (!now.exists || now == before[i] || now.mtime < signalled) {
                all = false;
            }
        }
        if (all) {
            break;
        }
        {
            std::lock_guard<std::mutex> lk(lock_);
            if (tasks_over_ || !ended_.empty()) {
                failure = "a task ended before it wrote its checkpoint file";
            }
        }
        if (failure.empty() && now_ns() > deadline) {
            failure = "the checkpoint time limit of " + std::to_string(bound) + " seconds passed";
        }
        if (!failure.empty()) {
            break;
        }
        ::usleep(20000);
    }
    update->event(vacate ? CkptUpdateData::ENDED_VACATE : CkptUpdateData::ENDED);
    update->endTime(now_seconds());
    if (failure.empty()) {
        update->returnCode(0);
        dprintfx(D_ALWAYS, "Step %s: checkpoint taken (%d file(s) written).\n", id.c_str(),
                 static_cast<int>(files.size()));
    } else {
        update->returnCode(1);
        update->appendMessage(
            string(("Kelda_starter: the checkpoint of step " + id + " failed: " + failure + ".\n").c_str()));
        dprintfx(D_ALWAYS, "Step %s: the checkpoint failed: %s.\n", id.c_str(), failure.c_str());
    }
    if (!starter::send_ckpt_update(starter_.startdSocket(), *update, why)) {
        dprintfx(D_ALWAYS, "Step %s: %s\n", id.c_str(), why.c_str());
    }
    ckpt_running_ = false;
    if (vacate) {
        endTasks(Status::STATE_VACATED);
    }
}

void StepRun::startCheckpoint(int kind) {
    ckpt_threads_.fetch_add(1);
    std::thread([this, kind] {
        checkpoint(kind);
        ckpt_threads_.fetch_sub(1);
    }).detach();
}

void StepRun::waitCheckpoints(int timeout_ms) {
    for (int waited = 0; ckpt_threads_.load() > 0 && waited < timeout_ms; waited += 10) {
        ::usleep(10000);
    }
}

bool StepRun::checkpointable() {
    std::lock_guard<std::mutex> lk(lock_);
    return !ckpt_files_.empty();
}

void StepRun::complete() {
    dprintfx(D_ALWAYS, "Step %s: the job manager completes the step.\n", starter_.stepId().c_str());
    endTasks(Status::STATE_COMPLETED);
}

void StepRun::preempt(bool stop) {
    std::lock_guard<std::mutex> lk(lock_);
    if (final_state_ != 0) {
        return;
    }
    killGroups(stop ? SIGSTOP : SIGCONT);
    pending_report_ = stop ? Status::STATE_PREEMPTED : Status::STATE_RUNNING;
}

void StepRun::limitReached(int type, int resource, long long hard, long long soft) {
    std::lock_guard<std::mutex> lk(lock_);
    const char* what = type <= 1 ? "CPU" : type <= 3 ? "wall-clock" : "checkpoint time";
    dprintfx(D_ALWAYS, "Step %s: the %s %s limit was reached (resource %d, hard %lld, soft %lld).\n",
             starter_.stepId().c_str(), type % 2 == 0 ? "hard" : "soft", what, resource, hard, soft);
    if (type == 0 || type == 2) {
        if (final_state_ == 0) {
            final_state_ = Status::STATE_REMOVED;
            if (status_ != nullptr) {
                status_->setMessage(string(("The step reached its hard " + std::string(what) + " limit of " +
                                            std::to_string(hard) + " seconds.")
                                               .c_str()),
                                    2);
            }
        }
        killGroups(SIGKILL);
    } else if ((type == 1 || type == 3) && !soft_signalled_) {
        soft_signalled_ = true;
        killGroups(SIGXCPU);
    }
}

bool StepRun::startedBy(const std::string& step_id, int pid) const {
    if (starter_.executeDirectory().empty() || stepDirectory("/", step_id).empty()) {
        return false;
    }
    StatusFile file(string(starter_.executeDirectory().c_str()), string(step_id.c_str()));
    int recorded = 0;
    return file.fileExists() && file.restore(StatusFile::STARTER_PID, recorded) == StatusFile::OK &&
           recorded == pid;
}

bool StepRun::locateStep(std::string& why) {
    JobStep::cursor_t cursor = nullptr;
    Step* first = job_->getFirstStep(cursor);
    step_ = nullptr;
    for (Step* s = first; s != nullptr; s = job_->getNextStep(cursor)) {
        if (starter_.stepId().empty() ? startedBy(text(s->id()), static_cast<int>(::getpid()))
                                      : text(s->id()) == starter_.stepId()) {
            step_ = s;
            break;
        }
    }
    if (step_ == nullptr && !starter_.stepId().empty()) {
        step_ = first;
    }
    if (step_ == nullptr) {
        why = "the job holds no step";
        return false;
    }
    std::string me = text(starter_.settings().machine_name);
    if (me.empty()) {
        me = text(MungeCredential::localHost());
    }
    Step::MachineStatusList::cursor_t mc = nullptr;
    KzMachine* chosen = nullptr;
    for (KzMachine* m = step_->getFirstMachine(mc); m != nullptr; m = step_->getNextMachine(mc)) {
        std::string name = text(m->name());
        if (chosen == nullptr) {
            chosen = m;
        }
        if (name == me || short_name(name) == short_name(me)) {
            chosen = m;
            break;
        }
    }
    // The first machine of a parallel step of several machines starts the tasks on the others.
    other_hosts_.clear();
    if (chosen != nullptr && (step_->jobType() == Step::PARALLEL_JOB || step_->jobType() == Step::PVM_JOB)) {
        mc = nullptr;
        KzMachine* head = step_->getFirstMachine(mc);
        if (head == chosen) {
            for (KzMachine* m = step_->getNextMachine(mc); m != nullptr; m = step_->getNextMachine(mc)) {
                other_hosts_.push_back(text(m->name()));
            }
        }
    }
    // An MPICH step's master task runs on its first machine: the starter there passes the port it announces.
    if (step_->stepVars() != nullptr && (step_->stepVars()->flags() & StepVars::MPICH) != 0) {
        mpich_ = true;
        mc = nullptr;
        mpich_master_ = chosen != nullptr && step_->getFirstMachine(mc) == chosen;
    }
    status_ = chosen != nullptr ? step_->machineStatus(*chosen) : nullptr;
    if (status_ == nullptr) {
        why = "the step " + text(step_->id()) + " names no machine with a status";
        return false;
    }
    if (status_->dispatchUsage() == nullptr) {
        Ref<DispatchUsage> usage(new DispatchUsage(), "StepRun usage");
        status_->dispatchUsage(usage.get());
    }
    return true;
}

void StepRun::fillUsage() {
    DispatchUsage* usage = status_->dispatchUsage();
    if (usage == nullptr) {
        return;
    }
    struct rusage self {};
    struct rusage children {};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    to_rusage64(self, usage->starterUsage().usage);
    // The tasks a recovery starter took over were never its children: their keepers wrote their usage.
    children.ru_utime.tv_sec += adopted_utime_us_ / 1000000;
    children.ru_utime.tv_usec += adopted_utime_us_ % 1000000;
    children.ru_stime.tv_sec += adopted_stime_us_ / 1000000;
    children.ru_stime.tv_usec += adopted_stime_us_ % 1000000;
    for (timeval* t : {&children.ru_utime, &children.ru_stime}) {
        t->tv_sec += t->tv_usec / 1000000;
        t->tv_usec %= 1000000;
    }
    children.ru_maxrss = std::max(children.ru_maxrss, static_cast<long>(adopted_maxrss_));
    to_rusage64(children, usage->jobUsage().usage);
    // The status file keeps the usage for the execution daemon when this starter's report is lost.
    if (!starter_.executeDirectory().empty()) {
        StatusFile file(string(starter_.executeDirectory().c_str()), string(starter_.stepId().c_str()));
        if (file.fileExists() &&
            (file.save(StatusFile::JOB_RUSAGE, usage->jobUsage().usage) != StatusFile::OK ||
             file.save(StatusFile::STARTER_RUSAGE, usage->starterUsage().usage) != StatusFile::OK)) {
            dprintfx(D_ALWAYS, "Step %s: cannot write the usage into %s.\n", starter_.stepId().c_str(),
                     file.fileName().data());
        }
    }
}

bool StepRun::report(int state, const std::string& message) {
    status_->prevState(status_->state());
    status_->state(state);
    if (!message.empty()) {
        status_->setMessage(string(message.c_str()), 2);
    }
    if (status_->isTerminated()) {
        fillUsage();
    }
    const std::string id = text(step_->id());
    dprintfx(D_ALWAYS, "Sending status %s for step %s to the execution daemon.\n", Status::stateName(state),
             id.c_str());
    // A final state must reach the daemon; the others are tried a few times.
    const int tries = status_->isTerminated() ? 600 : 5;
    for (int i = 0; i < tries; ++i) {
        std::string why;
        int ack = 0;
        if (starter::send_status(starter_.startdSocket(), id, *status_, ack, why)) {
            if (ack != 1) {
                dprintfx(D_ALWAYS, "The execution daemon answered %d to the status of step %s.\n", ack,
                         id.c_str());
            }
            return ack == 1;
        }
        dprintfx(D_ALWAYS, "Status %s of step %s not delivered (%s); trying again.\n",
                 Status::stateName(state), id.c_str(), why.c_str());
        ::sleep(1);
    }
    return false;
}

bool StepRun::prepare(std::vector<TaskPlan>& plans, std::string& why) {
    Credential* owner = job_->credential();
    StepVars* vars = step_->stepVars();
    Task* master = step_->masterTask();
    Task* parallel = step_->getAnyNonMasterTask();
    Task* task = parallel != nullptr ? parallel : master;
    if (owner == nullptr || vars == nullptr || task == nullptr) {
        why = "the job does not say who owns it or what it runs";
        return false;
    }
    // The owner first: nothing is made for a user who cannot run here.
    TaskPlan plan;
    if (!plan_task(*owner, *vars, *task->taskVars(), text(task->taskVars()->executable()), plan, why)) {
        return false;
    }
    owner_uid_ = plan.uid;
    owner_gid_ = plan.gid;
    plan.limits = class_limits(text(vars->className()));

    // The step's directory holds the executable fetched from the job manager.
    step_dir_ = stepDirectory(starter_.executeDirectory(), starter_.stepId());
    std::string program = plan.program;
    if (!step_dir_.empty()) {
        struct stat st {};
        if (::mkdir(step_dir_.c_str(), 0700) == 0) {
            made_step_dir_ = true;
            if (::lchown(step_dir_.c_str(), plan.uid, plan.gid) != 0) {
                why = "cannot give the step directory " + step_dir_ + " to " + plan.user + ": " +
                      std::strerror(errno);
                return false;
            }
        } else if (errno != EEXIST || ::lstat(step_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                   st.st_uid != plan.uid) {
            why = "cannot make the step directory " + step_dir_ + ": " +
                  (errno == EEXIST ? std::string("something else is in its place") : std::strerror(errno));
            return false;
        }
        std::string name = text(task->taskVars()->executableName());
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
            name == keeper::kDirectory) {
            name = "executable";
        }
        // The tasks' keepers write their records into a directory of root's in the step's directory.
        if (!keeper::makeDirectory(step_dir_, why)) {
            return false;
        }
        std::string target = step_dir_ + "/" + name;
        bool spooled = false;
        std::string fetch_why;
        int port = MachineQueues::daemonPort(MachineQueues::kSchedd, SOCKET_STREAM);
        if (starter::fetch_executable(text(job_->scheddHost()), port, starter_.stepId(), target, plan.uid,
                                      plan.gid, spooled, fetch_why)) {
            if (spooled) {
                fetched_ = target;
                program = target;
            } else {
                dprintfx(D_ALWAYS, "The job manager holds no executable for step %s; running %s.\n",
                         starter_.stepId().c_str(), program.c_str());
            }
        } else {
            dprintfx(D_ALWAYS, "Cannot fetch the executable of step %s: %s; running %s.\n",
                     starter_.stepId().c_str(), fetch_why.c_str(), program.c_str());
        }
    }
    plan.program = program;
    // The MPICH master port: the master task writes its port into KELDA_MPICH_PORT_FILE (on the first
    // machine); every task finds the master's host and port in KELDA_MPICH_MASTER_FILE once the job manager
    // has sent them (docs/job-command-file.md).
    std::string master_file;
    if (mpich_ && !step_dir_.empty()) {
        master_file = step_dir_ + "/mpich_master";
        plan.environment.push_back("KELDA_MPICH_MASTER_FILE=" + master_file);
        if (mpich_master_) {
            mpich_port_file_ = step_dir_ + "/mpich_port";
            plan.environment.push_back("KELDA_MPICH_PORT_FILE=" + mpich_port_file_);
        }
    }
    int copies = 1;
    if (parallel != nullptr && parallel->instancesPerMachine() > 1) {
        copies = parallel->instancesPerMachine();
    }
    std::vector<std::string> files;
    const bool restart =
        vars->flagIsSet(StepVars::CKPT_EXISTS) || vars->flagIsSet(StepVars::RESTART_FROM_CKPT);
    std::string base =
        text(ckpt_file_path(*vars, string(starter_.stepId().c_str()), string(plan.initial_dir.c_str())));
    for (int i = 0; i < copies; ++i) {
        plans.push_back(plan);
        if (!step_dir_.empty()) {
            plans.back().keeper_step_dir = step_dir_;
            plans.back().keeper_index = i;
        }
        if (!base.empty()) {
            // Each task its own file: the step's for the first, numbered ones for the others.
            files.push_back(i == 0 ? base : base + "." + std::to_string(i));
            plans.back().environment.push_back(std::string(kCkptFileVariable) + "=" + files.back());
            plans.back().environment.push_back(std::string(kCkptRestartVariable) + "=" +
                                               (restart ? "1" : "0"));
        }
    }
    if (!base.empty()) {
        dprintfx(D_ALWAYS, "Step %s: checkpoint file %s%s.\n", starter_.stepId().c_str(), base.c_str(),
                 restart ? ", restarting from it" : "");
    }
    std::lock_guard<std::mutex> lk(lock_);
    ckpt_files_ = files;
    ckpt_limit_ = vars->ckptTimeHard();
    spawn_plan_ = plan;
    node_tasks_ = copies;
    mpich_master_file_ = master_file;
    return true;
}

bool StepRun::startTasks(std::vector<TaskPlan>& plans, std::string& why) {
    for (TaskPlan& plan : plans) {
        auto task = std::make_unique<OwnerTask>(plan);
        std::string reason;
        int rc = task->start(reason);
        {
            std::lock_guard<std::mutex> lk(lock_);
            if (task->pid() > 0) {
                groups_.push_back(task->pid());
            }
            tasks_.push_back(std::move(task));
            // An order to end that came while this task was being started reached only the tasks before it.
            if (final_state_ == Status::STATE_REMOVED) {
                killGroups(SIGKILL);
            } else if (term_sent_) {
                killGroups(SIGTERM);
            }
        }
        if (rc != 0) {
            why = reason;
            std::lock_guard<std::mutex> lk(lock_);
            killGroups(SIGKILL);
            return false;
        }
        dprintfx(D_ALWAYS, "Step %s: task started as %s, pid %d: %s.\n", starter_.stepId().c_str(),
                 plan.user.c_str(), static_cast<int>(tasks_.back()->pid()), plan.program.c_str());
    }
    return true;
}

void StepRun::mpichPoll() {
    if (mpich_port_file_.empty() || mpich_port_sent_) {
        return;
    }
    // The file is the owner's: it is read without following a link, and only a port number is taken from it.
    int fd = ::open(mpich_port_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char buf[32] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    char* end = nullptr;
    long port = n > 0 ? std::strtol(buf, &end, 10) : 0;
    if (end == buf || port <= 0 || port > 65535) {
        return;
    }
    mpich_port_sent_ = true;
    std::string why;
    int schedd_port = MachineQueues::daemonPort(MachineQueues::kSchedd, SOCKET_STREAM);
    if (starter::send_mpich_ready(text(job_->scheddHost()), schedd_port, starter_.stepId(),
                                  static_cast<int>(port), why)) {
        dprintfx(D_ALWAYS, "MPICH_READY: Sent master port %ld of step %s to the job manager.\n", port,
                 starter_.stepId().c_str());
    } else {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot send master port %ld of step %s: %s.\n", port,
                 starter_.stepId().c_str(), why.c_str());
    }
}

void StepRun::masterPort(int port, const std::string& host) {
    std::string path;
    {
        std::lock_guard<std::mutex> lk(lock_);
        path = mpich_master_file_;
    }
    dprintfx(D_ALWAYS, "Step %s: master task port %d on %s.\n", starter_.stepId().c_str(), port,
             host.c_str());
    if (path.empty()) {
        return;
    }
    // Written whole under another name, then renamed: a task never reads half of it.
    std::string part = path + ".new";
    // The directory is the owner's: whatever stands under the new name goes, and the file is made afresh.
    ::unlink(part.c_str());
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string line = host + " " + std::to_string(port) + "\n";
    bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              ::fchown(fd, owner_uid_, owner_gid_) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok || ::rename(part.c_str(), path.c_str()) != 0) {
        dprintfx(D_ALWAYS, "Step %s: cannot write the master port into %s: %s.\n", starter_.stepId().c_str(),
                 path.c_str(), std::strerror(errno));
        ::unlink(part.c_str());
        return;
    }
    dprintfx(D_ALWAYS, "Step %s: the master task's host and port are in %s.\n", starter_.stepId().c_str(),
             path.c_str());
}

void StepRun::waitPass() {
    if (int state = pending_report_.exchange(0); state != 0) {
        report(state);
    }
    mpichPoll();
    if (++passes_ % kCollectEveryPasses == 0) {
        collectOrphans();
    }
    std::lock_guard<std::mutex> lk(lock_);
    long long now = now_seconds();
    if (ending_since_ > 0 && now - ending_since_ >= kGraceSeconds) {
        killGroups(SIGKILL);
    }
    // The tasks on the other machines end with the step.
    if (final_state_ != 0 && !remote_.over()) {
        remote_.closeAll();
    }
}

int StepRun::waitTasks() {
    int result = 0;
    bool have_result = false;
    for (size_t i = 0; i < tasks_.size(); ++i) {
        OwnerTask& t = *tasks_[i];
        if (t.pid() <= 0) {
            continue;
        }
        while (!t.wait_for(500)) {
            remote_.poll(0);
            waitPass();
        }
        int st = t.status();
        dprintfx(D_ALWAYS, "Step %s: task pid %d ended, wait status %d.\n", starter_.stepId().c_str(),
                 static_cast<int>(t.pid()), st);
        {
            std::lock_guard<std::mutex> lk(lock_);
            ended_.emplace_back(t.taskPid(), st);
        }
        tasks_changed_.notify_all();
        // The first task that failed stands for the step; else the last one.
        if (!have_result || (result == 0 && st != 0)) {
            result = st;
            have_result = true;
        }
    }
    // What the tasks left in their process groups ends with them, and so does every other process they
    // started (one in a session of its own, an orphan): the starter is their subreaper.
    {
        std::lock_guard<std::mutex> lk(lock_);
        killGroups(SIGKILL);
        tasks_over_ = true;
    }
    endLeftovers();
    tasks_changed_.notify_all();
    return joinRemoteTasks(result);
}

int StepRun::joinRemoteTasks(int result) {
    while (!remote_.over()) {
        remote_.poll(500);
        waitPass();
    }
    if (!remote_.empty()) {
        bool failed = false;
        std::string why;
        int remote = remote_.result(failed, why);
        if (result == 0 && remote != 0) {
            result = remote;
        }
        std::lock_guard<std::mutex> lk(lock_);
        if (failed && final_state_ == 0) {
            dprintfx(D_ALWAYS, "Step %s: %s.\n", starter_.stepId().c_str(), why.c_str());
            status_->setMessage(string(("Step " + starter_.stepId() + ": " + why + ".").c_str()), 2);
            // The step did not run on every machine of it: it is removed with the reason, never completed
            // with a made-up exit code.
            final_state_ = Status::STATE_REMOVED;
        }
    }
    return result;
}

void StepRun::cleanUp() {
    if (!step_dir_.empty()) {
        keeper::removeDirectory(step_dir_);
    }
    if (!fetched_.empty()) {
        if (setEuid(owner_uid_) == 0) {
            ::unlink(fetched_.c_str());
            if (made_step_dir_) {
                ::rmdir(step_dir_.c_str());
            }
            unsetEuid();
        }
    } else if (made_step_dir_) {
        ::rmdir(step_dir_.c_str());
    }
}

int StepRun::takeOver() {
    const std::string& id = starter_.stepId();
    step_dir_ = stepDirectory(starter_.executeDirectory(), id);
    std::vector<keeper::Record> records;
    if (!step_dir_.empty()) {
        records = keeper::readAll(step_dir_);
    }
    std::sort(records.begin(), records.end(),
              [](const keeper::Record& a, const keeper::Record& b) { return a.name < b.name; });
    if (records.empty()) {
        dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: no task of the step has a keeper's record.\n", id.c_str());
        report(Status::STATE_REQUEUE, kTasksLost);
        return 0;
    }
    // A task whose keeper lives is watched through the keeper's pidfd; the record is read again once the
    // pidfd is open, so that a keeper that ended meanwhile is taken with its last record.
    std::vector<int> fds(records.size(), -1);
    std::vector<bool> lost(records.size(), false);
    std::vector<pid_t> live;
    for (size_t i = 0; i < records.size(); ++i) {
        keeper::Record& r = records[i];
        if (r.ended) {
            continue;
        }
        int fd = open_pidfd(r.keeper);
        if (fd >= 0 && !keeper::isKeeper(r.keeper)) {
            ::close(fd);
            fd = -1;
        }
        keeper::Record again;
        if (keeper::read(step_dir_, r.name, again) && again.keeper == r.keeper) {
            r = again;
        }
        if (r.ended) {
            if (fd >= 0) {
                ::close(fd);
            }
            continue;
        }
        if (fd < 0) {
            lost[i] = true;
            continue;
        }
        fds[i] = fd;
        live.push_back(r.keeper);
    }
    dprintfx(D_ALWAYS,
             "JOB_RECOVERY: Step %s: taking over %d task(s) of the starter that is gone, %d running.\n",
             id.c_str(), static_cast<int>(records.size()), static_cast<int>(live.size()));
    {
        std::lock_guard<std::mutex> lk(lock_);
        groups_ = live;
        // The step's first machine hears of these tasks as of the starter's own (serveConnection).
        for (const keeper::Record& r : records) {
            adopted_.push_back(r.task);
            if (r.ended) {
                ended_.emplace_back(r.task, r.status);
            }
        }
        tasks_running_ = true;
    }
    tasks_changed_.notify_all();
    // The first machine of a parallel step: the tasks on its other machines wait for this starter's order,
    // which takes them over (a machine whose tasks have ended, or that waited no longer, answers that the
    // step has ended there).
    if (!other_hosts_.empty() && final_state_ == 0) {
        std::string remote_why;
        remote_.setRetakeWindow(starter_.parallelRecoveryWindow());
        if (!remote_.start(id, other_hosts_, true, remote_why)) {
            abandon("Step " + id + ": " + remote_why + ".");
            remote_.closeAll();
        } else {
            dprintfx(D_ALWAYS,
                     "JOB_RECOVERY: Step %s: the tasks on its %d other machine(s) are taken over.\n",
                     id.c_str(), static_cast<int>(other_hosts_.size()));
        }
    }
    for (;;) {
        std::vector<struct pollfd> watch;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] >= 0) {
                watch.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        }
        if (watch.empty()) {
            break;
        }
        remote_.poll(0);
        if (::poll(watch.data(), watch.size(), 500) > 0) {
            for (size_t k = 0; k < watch.size(); ++k) {
                if (watch[k].revents == 0) {
                    continue;
                }
                const size_t i = which[k];
                ::close(fds[i]);
                fds[i] = -1;
                keeper::Record again;
                if (keeper::read(step_dir_, records[i].name, again) && again.keeper == records[i].keeper &&
                    again.ended) {
                    records[i] = again;
                } else {
                    lost[i] = true;
                }
                dprintfx(D_ALWAYS, "Step %s: task pid %d (keeper %d) ended, %s.\n", id.c_str(),
                         static_cast<int>(records[i].task), static_cast<int>(records[i].keeper),
                         lost[i] ? "no status written"
                                 : ("wait status " + std::to_string(records[i].status)).c_str());
                {
                    std::lock_guard<std::mutex> lk(lock_);
                    groups_.erase(std::remove(groups_.begin(), groups_.end(), records[i].keeper),
                                  groups_.end());
                    if (!lost[i]) {
                        ended_.emplace_back(records[i].task, records[i].status);
                    }
                }
                tasks_changed_.notify_all();
            }
        }
        waitPass();
    }
    {
        std::lock_guard<std::mutex> lk(lock_);
        tasks_over_ = true;
    }
    tasks_changed_.notify_all();
    // As a starter's own wait: the first task that failed stands for the step, else the last one. A keeper
    // killed by the step's own kill order leaves no record: its task was killed.
    int result = 0;
    bool have_result = false;
    bool missing = false;
    for (size_t i = 0; i < records.size(); ++i) {
        int st = records[i].status;
        if (lost[i]) {
            if (final_state_ == 0) {
                missing = true;
                continue;
            }
            st = SIGKILL;
        } else {
            adopted_utime_us_ += records[i].utime_sec * 1000000 + records[i].utime_usec;
            adopted_stime_us_ += records[i].stime_sec * 1000000 + records[i].stime_usec;
            adopted_maxrss_ = std::max(adopted_maxrss_, records[i].maxrss);
        }
        if (!have_result || (result == 0 && st != 0)) {
            result = st;
            have_result = true;
        }
    }
    result = joinRemoteTasks(result);
    status_->exitStatus(result);
    std::string why;
    reportFailedWindows();
    if (!starter::send_tasks_terminated(starter_.startdSocket(), id, why)) {
        dprintfx(D_ALWAYS, "Step %s: %s.\n", id.c_str(), why.c_str());
    }
    keeper::removeDirectory(step_dir_);
    if (missing) {
        dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: a task ended without a written status.\n", id.c_str());
        report(Status::STATE_REQUEUE, kTasksLost);
        return 0;
    }
    report(final_state_.load() != 0 ? final_state_.load() : static_cast<int>(Status::STATE_COMPLETED));
    return 0;
}

void StepRun::reportFailedWindows() {
    if (starter_.spoolDirectory().empty()) {
        return;
    }
    const std::string& id = starter_.stepId();
    for (const auto& [adapter, windows] :
         KzSwitchAdapter::failedWindowsOfStep(starter_.spoolDirectory(), id)) {
        std::string text;
        for (int w : windows) {
            text += std::to_string(w) + " ";
        }
        dprintfx(D_ALWAYS, "Step %s: reporting failed windows ( %s) of adapter %s.\n", id.c_str(),
                 text.c_str(), adapter.c_str());
        std::string why;
        if (!starter::send_switch_table_failure(starter_.startdSocket(), adapter, windows, why)) {
            dprintfx(D_ALWAYS, "Step %s: %s.\n", id.c_str(), why.c_str());
        }
    }
}

int StepRun::main() {
    const std::string startd = starter_.startdSocket();
    std::string why;
    // Every process the tasks start stays the starter's descendant, also when its parent ends first (an
    // orphan comes to the starter, not to init): the step's end finds them all.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        dprintfx(D_ALWAYS, "Cannot keep the tasks' orphans: %s.\n", std::strerror(errno));
    }
    if (starter_.stepId().empty()) {
        // Prestarted: ready, then the step comes with JobStep.
        if (!starter::send_available(startd, static_cast<int>(::getpid()), why)) {
            dprintfx(D_ALWAYS, "Prestarted starter: %s.\n", why.c_str());
            return 1;
        }
        dprintfx(D_ALWAYS, "Prestarted starter: ready for a step.\n");
        // The step is handed over on the starter's connection (JobStep), which wakes this wait at once; an
        // idle starter whose execution daemon is gone has nothing to wait for.
        if (!waitForStep()) {
            dprintfx(D_ALWAYS, "Prestarted starter: the execution daemon is gone; ending.\n");
            return 1;
        }
        if (!job_) {
            return 0;
        }
    } else {
        bool found = false;
        Ref<Job> job;
        // A daemon that restarts launches recovery starters before it listens: the question is asked again
        // for a while.
        bool fetched = starter::fetch_job(startd, starter_.stepId(), job, found, why);
        for (int i = 0; !fetched && i < kFetchTries; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kFetchWaitMs));
            fetched = starter::fetch_job(startd, starter_.stepId(), job, found, why);
        }
        if (!fetched) {
            dprintfx(D_ALWAYS, "Cannot get step %s from the execution daemon: %s.\n",
                     starter_.stepId().c_str(), why.c_str());
            return 1;
        }
        if (!found) {
            dprintfx(D_ALWAYS, "The execution daemon holds no live step %s.\n", starter_.stepId().c_str());
            return 1;
        }
        std::lock_guard<std::mutex> lk(lock_);
        job_ = std::move(job);
    }
    if (!locateStep(why)) {
        dprintfx(D_ALWAYS, "Step %s: %s.\n", starter_.stepId().c_str(), why.c_str());
        return 1;
    }
    if (starter_.stepId().empty() && !starter_.adoptStepId(text(step_->id()))) {
        return 1;
    }
    dprintfx(D_ALWAYS, "Step %s of job %s, owner %s.\n", starter_.stepId().c_str(), job_->id().data(),
             job_->owner().data());

    if (starter_.recovery()) {
        return takeOver();
    }
    report(Status::STATE_STARTING);
    // The tasks of a parallel step start together, when the job manager has heard that every machine of
    // the step is starting (InitiateExec); a serial step's task starts at once.
    if (step_->jobType() == Step::PARALLEL_JOB || step_->jobType() == Step::PVM_JOB) {
        initiated_.wait();
        dprintfx(D_ALWAYS, "Step %s: the order to start arrived.\n", starter_.stepId().c_str());
    }
    if (final_state_ != 0) {
        report(final_state_, "The step was ended before it started.");
        return 0;
    }

    std::vector<TaskPlan> plans;
    std::string reason;
    bool started = prepare(plans, reason) && startTasks(plans, reason);
    if (!started) {
        std::string text = "Step " + starter_.stepId() + " could not start: " + reason + ".";
        dprintfx(D_ALWAYS, "%s\n", text.c_str());
        // The step's other machines wait for the order to start their tasks: they are told it will not come.
        if (!other_hosts_.empty()) {
            std::string ignored;
            RemoteTasks told;
            told.start(starter_.stepId(), other_hosts_, false, ignored);
        }
        waitTasks();
        // The step never ran: it did not complete, and no program gave it an exit code. It is removed with
        // the reason (the state the job manager ends a step in when a machine cannot keep it).
        starter::send_tasks_terminated(startd, starter_.stepId(), why);
        cleanUp();
        report(Status::STATE_REMOVED, text);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(lock_);
        tasks_running_ = true;
    }
    tasks_changed_.notify_all();
    if (!other_hosts_.empty() && final_state_ == 0) {
        std::string remote_why;
        remote_.setRetakeWindow(starter_.parallelRecoveryWindow());
        if (!remote_.start(starter_.stepId(), other_hosts_, true, remote_why)) {
            // The machines that got the order end their tasks when their connection closes.
            abandon("Step " + starter_.stepId() + ": " + remote_why + ".");
            remote_.closeAll();
        }
    }
    status_->startTime(now_seconds());
    report(Status::STATE_RUNNING);
    int st = waitTasks();
    status_->exitStatus(st);
    reportFailedWindows();
    if (!starter::send_tasks_terminated(startd, starter_.stepId(), why)) {
        dprintfx(D_ALWAYS, "Step %s: %s.\n", starter_.stepId().c_str(), why.c_str());
    }
    cleanUp();
    int final_state =
        final_state_.load() != 0 ? final_state_.load() : static_cast<int>(Status::STATE_COMPLETED);
    report(final_state);
    return 0;
}
