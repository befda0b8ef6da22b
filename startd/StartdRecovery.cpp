// The execution daemon after a restart: its steps' starters outlive it, and each step left its status file
// in the execute directory. At start-up every status file becomes a step again; its starter is asked
// whether it lives (Ping, 75): a starter that answers is watched until it ends and its reports are taken as
// before, a live step whose starter is gone gets a recovery starter ("-r"), and a step that cannot be
// rebuilt is reported as failed. The final statuses of ended steps whose files wait in the terminated
// directory are sent again, at start-up and every hour for the old ones.
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/process/LookupCache.h"
#include "kzrapi/process/UserIdentity.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/thread/WorkerPool.h"
#include "startd/RecoveryTransactions.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/Startd.h"
#include "startd/StepHost.h"
#include "startd/TerminatedSteps.h"
#include "startd/StarterProcess.h"
#include "startd/StepTransactions.h"
#include "startd/machine/StartdLinuxCpuAffinity.h"

namespace {

constexpr const char* kStepLock = "Step";
constexpr const char* kFailedRecovery = "Startd could not read Job Status File or reach the Starter.";

StepHost& daemon() {
    return *StepHost::host();
}

bool has_prefix(const char* name, const char* prefix) {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The step id of a "job_status.<id>" or "job_usage.<id>" entry (empty when the name holds none).
string step_id_of(const char* name, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0 || name[n] != '.') {
        return string();
    }
    string id(name + n + 1);
    return StatusFile::validStepId(id) ? id : string();
}

// A process that has ended (gone, or a zombie nobody has reaped yet).
bool process_ended(int pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return true;
    }
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

// The pid of a root Kelda_starter that runs step_id ("-s" step_id on its command line) and serves its
// socket in the communication directory; 0 when none does.
int running_starter_of(const string& step_id, const string& comm_dir) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    int found = 0;
    const std::string id(step_id.data());
    while (struct dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || end == e->d_name || *end != '\0') {
            continue;
        }
        std::string base = "/proc/" + std::string(e->d_name);
        struct stat st {};
        if (::stat(base.c_str(), &st) != 0 || st.st_uid != 0) {
            continue;
        }
        std::ifstream in(base + "/cmdline");
        std::vector<std::string> argv;
        for (std::string word; std::getline(in, word, '\0');) {
            argv.push_back(word);
        }
        if (argv.empty() || argv[0] != "Kelda_starter") {
            continue;
        }
        bool runs_it = false;
        for (size_t i = 1; i + 1 < argv.size(); ++i) {
            runs_it = runs_it || (argv[i] == "-s" && argv[i + 1] == id);
        }
        string sock =
            StarterWire::socketPath(comm_dir, static_cast<int>(pid), StarterWire::kStartdSocketSuffix);
        if (runs_it && ::access(sock.data(), F_OK) == 0) {
            found = static_cast<int>(pid);
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// The watch of the starters that are not the daemon's children (they outlived the daemon that started
// them): one thread waits for the end of them all, each through a pidfd (or, where none can be had, by
// looking every second), and hands each that ended to the starter table as the reaper of a child does,
// without an exit status, on a worker of the starters' pool (an end that takes long holds up no other).
class StarterWatcher {
public:
    StarterWatcher() = default;

    void add(int pid) {
        std::lock_guard<std::mutex> lk(lock_);
        if (!started_) {
            started_ = true;
            epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
            wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (epoll_ >= 0 && wake_ >= 0) {
                struct epoll_event ev {};
                ev.events = EPOLLIN;
                ev.data.u64 = kWake;
                ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
            }
            if (Thread::start(Thread::default_attrs, &StarterWatcher::threadMain, this, 0,
                              "StarterTable::watchStarter") < 0) {
                dprintfx(D_ALWAYS, "Cannot start new thread to wait for starter.\n");
                ::exit(1);
            }
        }
        int fd = -1;
#ifdef SYS_pidfd_open
        fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<uint64_t>(static_cast<uint32_t>(pid));
        if (fd >= 0 && epoll_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) {
            pidfds_[pid] = fd;
        } else {
            if (fd >= 0) {
                ::close(fd);
            }
            polled_.insert(pid);
        }
        uint64_t one = 1;
        if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
            // Full counter: the thread is woken anyway.
        }
    }

private:
    static constexpr uint64_t kWake = ~uint64_t{0};

    static void threadMain(void* self) {
        static_cast<StarterWatcher*>(self)->run();
    }

    static void ended(int pid) {
        StartdStep::starterWorkers()->submit([pid] { daemon().starterTableRef().reaper(pid, -1); },
                                             "StarterTable::watchStarter");
    }

    void run() {
        struct epoll_event events[32];
        for (;;) {
            bool polling;
            {
                std::lock_guard<std::mutex> lk(lock_);
                polling = !polled_.empty() || epoll_ < 0;
            }
            int n = epoll_ >= 0 ? ::epoll_wait(epoll_, events, 32, polling ? 1000 : -1) : (::sleep(1), 0);
            std::vector<int> gone;
            {
                std::lock_guard<std::mutex> lk(lock_);
                for (int i = 0; i < n; ++i) {
                    if (events[i].data.u64 == kWake) {
                        uint64_t count = 0;
                        while (::read(wake_, &count, sizeof count) > 0) {
                        }
                        continue;
                    }
                    const int pid = static_cast<int>(events[i].data.u64);
                    auto it = pidfds_.find(pid);
                    if (it != pidfds_.end()) {
                        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second, nullptr);
                        ::close(it->second);
                        pidfds_.erase(it);
                        gone.push_back(pid);
                    }
                }
                for (auto it = polled_.begin(); it != polled_.end();) {
                    if (process_ended(*it)) {
                        gone.push_back(*it);
                        it = polled_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            for (int pid : gone) {
                ended(pid);
            }
        }
    }

    std::mutex lock_;
    bool started_ = false;
    int epoll_ = -1;
    int wake_ = -1;
    std::map<int, int> pidfds_;
    std::set<int> polled_;
};

}  // namespace

// ---- The start-up scan.

TerminatedSteps::TerminatedSteps(StarterTable& table, NetProcess& frame) : table_(table), frame_(frame) {}

void TerminatedSteps::cleanup_execute_dir(const string& execute) {
    directory_ = execute + "/terminated";
    DIR* d = ::opendir(execute.data());
    if (d == nullptr) {
        dprintfx(D_ALWAYS, "Cannot open execute dir, %s, errno = %d. Exiting.\n", execute.data(), errno);
        frame_.exit(1);
    }
    // The terminated directory is the daemon's own: root's, not writable by others.
    if (::mkdir(directory_.data(), 0755) != 0 && errno != EEXIST) {
        dprintfx(D_ALWAYS, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", directory_.data(),
                 errno);
        ::closedir(d);
        frame_.exit(1);
    }
    // Files in it are trusted (their steps are rebuilt and reported): it must be a directory of the daemon's
    // own user, which no one else may write; one that others may write is closed to them.
    struct stat tst {};
    if (::lstat(directory_.data(), &tst) != 0 || !S_ISDIR(tst.st_mode) || tst.st_uid != ::geteuid()) {
        dprintfx(D_ALWAYS, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", directory_.data(),
                 errno != 0 ? errno : EPERM);
        ::closedir(d);
        frame_.exit(1);
    }
    if ((tst.st_mode & 022) != 0 && ::chmod(directory_.data(), 0755) != 0) {
        dprintfx(D_ALWAYS, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", directory_.data(),
                 errno);
        ::closedir(d);
        frame_.exit(1);
    }
    // The live steps the scan handles are not sent again from the terminated directory at this start-up: a
    // step the scan fails sends its final status itself, and its files reach the terminated directory
    // while that status is on its way.
    std::set<std::string> handled;
    // The live steps are rebuilt after the walk, several at a time.
    std::vector<string> live;
    while (struct dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        string path = execute + "/" + name;
        struct stat st {};
        if (::lstat(path.data(), &st) != 0) {
            dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.data(), errno);
            continue;
        }
        if (has_prefix(name, StatusFile::kPrefix) && S_ISREG(st.st_mode)) {
            handled.insert(name);
            live.emplace_back(name);
        } else if (S_ISDIR(st.st_mode)) {
            // A step's directory stays while its step's status file is there.
            if (std::strcmp(name, "terminated") != 0 && !StatusFile(execute, string(name)).fileExists()) {
                Startd::cleanup_dir(path, -1);
            }
        } else {
            string usage_of = step_id_of(name, UsageFile::kPrefix);
            if (usage_of.length() == 0 || !StatusFile(execute, usage_of).fileExists()) {
                cleanup_file(path);
            }
        }
    }
    ::closedir(d);
    table_.reconstruct_steps(live);
    check_terminated_dir(0, true, &handled);
}

void TerminatedSteps::cleanup_file(const string& path) {
    dprintfx(D_ALWAYS, "Cleanup_file: Removing %s.\n", path.data());
    // unlink removes a link itself, never what it points at.
    if (::unlink(path.data()) != 0 && errno != ENOENT) {
        dprintfx(D_ALWAYS, "Cannot remove %s, errno = %d.\n", path.data(), errno);
    }
}

void TerminatedSteps::check_terminated_dir(int minutes, bool at_startup, const std::set<std::string>* skip) {
    DIR* d = ::opendir(directory_.data());
    if (d == nullptr) {
        if (!at_startup) {
            // A passing failure (too many open files) must not end a daemon with running steps.
            dprintfx(D_ALWAYS,
                     "Cannot open terminated dir, %s, errno = %d. It is checked again in an hour.\n",
                     directory_.data(), errno);
            return;
        }
        dprintfx(D_ALWAYS, "Cannot open terminated dir, %s, errno = %d. Exiting.\n", directory_.data(),
                 errno);
        frame_.exit(1);
    }
    time_t now = kz_time();
    std::vector<string> steps;
    while (struct dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        string path = directory_ + "/" + name;
        struct stat st {};
        if (::lstat(path.data(), &st) != 0) {
            dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.data(), errno);
            continue;
        }
        if (has_prefix(name, StatusFile::kPrefix) && S_ISREG(st.st_mode)) {
            if (st.st_mtime <= now - static_cast<time_t>(minutes) * 60 &&
                (skip == nullptr || skip->count(name) == 0)) {
                steps.push_back(path);
            }
            continue;
        }
        string usage_of = step_id_of(name, UsageFile::kPrefix);
        if (usage_of.length() > 0 && StatusFile(directory_, usage_of).fileExists()) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            Startd::cleanup_dir(path, -1);
        } else {
            cleanup_file(path);
        }
    }
    ::closedir(d);
    // Rebuilt after the walk: a status that goes through at once removes the files the walk would see.
    for (const string& path : steps) {
        reconstruct_terminated_step(path, false, nullptr);
    }
}

bool TerminatedSteps::reconstruct_terminated_step(const string& path, bool from_hic, const string* new_host) {
    static const char* fn =
        "bool TerminatedSteps::reconstruct_terminated_step(const string&, bool, const string*)";
    // A step moving from the terminated directory into the HIC table is found by the tree's look-ups in one
    // of the two places.
    NamedReadLock hic(table_.hicLock(), fn, "HIC");
    auto* step = new StartdStep(StartdStep::REBUILT_TERMINATED);
    Ref<Job> job;
    int restored = step->reconstruct(path, directory_, job);
    if (!job) {
        delete step;
        return false;
    }
    StepRef held(step, fn);
    job.reset();
    if (new_host != nullptr) {
        step->job()->scheddHost(*new_host);
        step->setFlag(StartdStep::SCHEDD_REPLACED);
        dprintfx(D_ALWAYS, "%s: Schedd host of job %s is changed to %s.\n", dprintf_command(),
                 step->id().data(), new_host->data());
    }
    if (restored == 1 && step->isTerminated()) {
        step->starterPid(0);
        // Asked for down the tree: the step waits in the HIC table until its status is sent. Otherwise a
        // cycle it had open is collected anew from its subtree.
        bool collecting = false;
        {
            StartdStep::TreeLock lock(*step);
            if (from_hic) {
                step->resetHierarchicalStatus();
                table_.addHicEntry(step);
            } else {
                dprintfx(D_STEP, "%s: Recontruct request is not from HIC .\n", dprintf_command());
                collecting = step->reCollectHierStatus() == 1;
            }
        }
        if (!collecting) {
            dprintfx(D_STEP, "%s: Recontruct request is from HIC or recollection is not required .\n",
                     dprintf_command());
            MutexLock status_guard(step->statusLock());
            step->processStatus();
        }
        return true;
    }
    step->failedRecovery();
    delete_status_files(step->id());
    return false;
}

// ---- A live step rebuilt.

void StarterTable::reconstruct_step(const string& entry_name) {
    StepHost& d = daemon();
    auto* step = new StartdStep(0);
    Ref<Job> job;
    int restored = step->reconstruct(d.executeDirectory() + "/" + entry_name, d.executeDirectory(), job);
    if (!job) {
        // Not even a step id: the file names no step.
        dprintfx(D_ALWAYS, "%s: %s names no step; it is removed.\n", dprintf_command(), entry_name.data());
        delete step;
        TerminatedSteps::cleanup_file(d.executeDirectory() + "/" + entry_name);
        return;
    }
    if (restored != 1) {
        // The file cannot be read back: the step's starter, if one runs, still holds the job.
        int pid = 0;
        if (step->statusFile() == nullptr ||
            step->statusFile()->restore(StatusFile::STARTER_PID, pid) != StatusFile::OK || pid <= 0) {
            pid = running_starter_of(step->id(), d.commDirectory());
        }
        if (pid <= 0) {
            dprintfx(D_ALWAYS,
                     "JOB_RECOVERY: Step %s: its status file cannot be read back and no starter "
                     "of it runs.\n",
                     step->id().data());
            insertReconStep(step);
            return;
        }
        step->starterPid(pid);
        // A starter runs the step: it is a step of this node, and when it cannot be taken back it is
        // reported to the job manager that numbered its job, unless the file named another.
        if (step->scheddHost().length() == 0) {
            step->job()->scheddHost(step->job()->submitHost());
        }
        dprintfx(D_ALWAYS,
                 "JOB_RECOVERY: Step %s: its status file cannot be read back; asking its starter %d for the "
                 "job.\n",
                 step->id().data(), pid);
        step->fetchJob();
        return;
    }
    dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s rebuilt from its status file (status %s, starter %d).\n",
             step->id().data(), step->status()->stateName(), step->starterPid());
    if (addEntry(step) != 1) {
        return;
    }
    // Every step of the table holds a share of the count the shutdown waits for, given back when its
    // final status is sent (a rebuilt step's recovery starter takes none of its own).
    incrShutdownActiveCount();
    // The starter answers or not on the starter queue's thread; the step goes on from there.
    step->unixStreamQueue()->enQueue(new PingOutboundTransaction(step), StartdMachine::local());
}

namespace {

// The steps a restart rebuilds, shared by the threads that rebuild them: each takes the next one not yet
// taken.
struct Rebuild {
    StarterTable* table;
    const std::vector<string>* names;
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::condition_variable ended;
    int helpers = 0;

    void run() {
        for (size_t i = next++; i < names->size(); i = next++) {
            table->reconstruct_step((*names)[i]);
        }
    }
};

void rebuild_helper(void* arg) {
    auto* r = static_cast<Rebuild*>(arg);
    r->run();
    std::lock_guard<std::mutex> lk(r->lock);
    --r->helpers;
    r->ended.notify_all();
}

}  // namespace

void StarterTable::reconstruct_steps(const std::vector<string>& entry_names) {
    Rebuild r;
    r.table = this;
    r.names = &entry_names;
    const int wanted = std::min(kRebuilders - 1, static_cast<int>(entry_names.size()) / kStepsPerRebuilder);
    // Each step takes its own locks (the table's, its own, the shutdown count's), as the re-attachment
    // that the pings run beside the scan does; the control lock is nobody's meanwhile.
    Thread::ControlGap gap;
    for (int i = 0; i < wanted; ++i) {
        {
            std::lock_guard<std::mutex> lk(r.lock);
            ++r.helpers;
        }
        if (Thread::start(Thread::default_attrs, &rebuild_helper, &r, 0, "StarterTable::reconstruct_steps") <
            0) {
            std::lock_guard<std::mutex> lk(r.lock);
            --r.helpers;
            break;
        }
    }
    r.run();
    std::unique_lock<std::mutex> lk(r.lock);
    r.ended.wait(lk, [&] { return r.helpers == 0; });
}

void StarterTable::insertReconStep(StartdStep* step) {
    if (addEntry(step) == 1) {
        incrShutdownActiveCount();
        step->failedRecovery();
    }
}

void StarterTable::insertStep(StartdStep* step) {
    static const char* fn = "void StarterTable::insertStep(StartdStep*)";
    shutdown_.lockShared(fn);
    if (shutdown_.shuttingDown() != 0) {
        shutdown_.unlock(fn);
        return;
    }
    step->initialize();
    if (step->rewriteStatusFile() != 0) {
        dprintfx(D_ALWAYS, "JOB_RECOVERY: %s can't to write status file, errno = %d\n", step->id().data(),
                 errno);
    }
    step->setFlag(StartdStep::STARTER_RUNS);
    step->change_state(step->isTerminated() ? StartdStep::STARTD_JOB_PENDING
                                            : StartdStep::STARTD_JOB_RUNNING);
    bool entered = addEntry(step) == 1;
    if (entered) {
        incrShutdownActiveCount();
    }
    shutdown_.unlock(fn);
    if (!entered) {
        return;
    }
    dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: taken from its starter %d; the step goes on.\n",
             step->id().data(), step->starterPid());
    watchStarter(step->starterPid());
    MutexLock status_guard(step->statusLock());
    step->processStatus();
}

void StarterTable::watchStarter(int pid) {
    starterWatched(pid);
    // One watcher for the process's life (its thread waits on it), made on first use.
    static StarterWatcher* watcher = new StarterWatcher();
    watcher->add(pid);
}

// ---- The step's side.

int StartdStep::reconstruct(const string& path, const string& directory, Ref<Job>& job) {
    static const char* fn = "int StartdStep::reconstruct(const string&, const string&)";
    std::string whole(path.data());
    std::string base = whole.substr(whole.rfind('/') + 1);
    string step_id = step_id_of(base.c_str(), StatusFile::kPrefix);
    if (step_id.length() == 0) {
        return 0;
    }
    // The step id is <host>.<job number>.<step number>: the job is rebuilt around the step from it.
    std::string sid(step_id.data());
    size_t last = sid.rfind('.');
    size_t prev = last == std::string::npos || last == 0 ? std::string::npos : sid.rfind('.', last - 1);
    std::string job_id = last == std::string::npos ? sid : sid.substr(0, last);
    int number = prev == std::string::npos ? 0 : std::atoi(sid.substr(prev + 1, last - prev - 1).c_str());
    std::string host = prev == std::string::npos ? job_id : sid.substr(0, prev);

    job.reset(new Job(), fn);
    job->id(job_id.c_str());
    job->number(number);
    job->name((host + "." + std::to_string(number)).c_str());
    job->submitHost(host.c_str());
    id(step_id);
    auto* vars = new StepVars();
    vars->checkpoint(kCheckpointDisabled);
    stepVars(vars);
    job->addStep(this);

    status_file_ = std::make_unique<StatusFile>(directory, step_id);
    usage_file_ = std::make_unique<UsageFile>(directory, step_id);
    usage_.reset(new DispatchUsage(), fn);
    dprintfx(D_REFCOUNT, "%s: DispatchUsage(%p) reference count incremented to %d\n", fn,
             static_cast<void*>(usage_.get()), 1);
    if (usage_file_->fileExists()) {
        usage_file_->restore(*usage_);
    }
    StartdMachine* local = StartdMachine::local();
    if (local == nullptr) {
        dprintfx(D_ALWAYS,
                 "%s:Reconstruct failed to retrieve machine status for file %s, dir %s, machine %s. No "
                 "machine found "
                 "in the job.\n",
                 dprintf_command(), path.data(), directory.data(), "");
        return 0;
    }
    auto* a = new MachineStatusList::AttributedAssociation(*local);
    MachineStatusList::cursor_t cursor = nullptr;
    machineStatusList().insert_last(a, cursor);
    status_ = machineStatus(*local);
    if (status_ == nullptr) {
        dprintfx(D_ALWAYS,
                 "%s:Reconstruct failed to retrieve machine status for file %s, dir %s, machine %s. No "
                 "machine found "
                 "in the job.\n",
                 dprintf_command(), path.data(), directory.data(), local->name().data());
        return 0;
    }
    status_->dispatchUsage(usage_.get());
    if (restoreFromFile() != 1) {
        return 0;
    }
    // Through the process's account cache: the steps of a restart mostly share a few owners, and a
    // reading of the password database for each was most of the rebuild's time.
    string user;
    int gid = -1;
    lookup_cache::Account account;
    if (lookup_cache::account(static_cast<uid_t>(owner_uid_), account) == 0) {
        user = account.name;
        gid = static_cast<int>(account.gid);
    }
    owner_name_ = user;
    auto* owner = new Credential(owner_uid_, gid, user, string());
    job->credential(*owner);
    return 1;
}

int StartdStep::restoreFromFile() {
    // One reading of the file for every record taken here.
    const StatusFile::Snapshot f(*status_file_);
    string host;
    int uid = -1;
    long long dispatch = 0;
    int state = 0;
    if (f.restore(StatusFile::SCHEDD_HOST, host) != StatusFile::OK) {
        dprintfx(D_ALWAYS, "JOB_RECOVERY: %s holds no job manager host.\n", f.fileName().data());
        return 0;
    }
    job()->scheddHost(host);
    // Kept also when the rest cannot be read: a job fetched from the starter must match it.
    bool dispatched = f.restore(StatusFile::DISPATCH_TIME, dispatch) == StatusFile::OK;
    if (dispatched) {
        dispatchTime(dispatch);
    }
    if (!dispatched || f.restore(StatusFile::OWNER_UID, uid) != StatusFile::OK ||
        f.restore(StatusFile::STATE, state) != StatusFile::OK) {
        dprintfx(D_ALWAYS, "JOB_RECOVERY: %s cannot be read back.\n", f.fileName().data());
        return 0;
    }
    owner_uid_ = uid;
    f.restore(StatusFile::CLASS_NAME, class_name_);
    f.restore(StatusFile::JOB_CPU_SOFT, job_cpu_soft_);
    f.restore(StatusFile::JOB_CPU_HARD, job_cpu_hard_);
    f.restore(StatusFile::INITIATOR_COUNT, initiator_count_);
    int key = -1;
    if (f.restore(StatusFile::JOB_KEY, key) == StatusFile::OK) {
        jobKey(key);
    }
    f.restore(StatusFile::PRIMARY_NODE, primary_node_);
    f.restore(StatusFile::PARENT_NODE, parent_node_);
    f.restore(StatusFile::CHILD_COUNT, child_count_);
    f.restore(StatusFile::TREE_LEVEL, tree_level_);
    f.restore(StatusFile::HIERARCHICAL_STATE, hierarchical_state_);
    string children;
    if (f.restore(StatusFile::CHILD_LIST, children) == StatusFile::OK) {
        std::string all(children.data());
        size_t at = 0;
        while (at < all.size()) {
            size_t blank = all.find(' ', at);
            std::string name = all.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
            if (!name.empty()) {
                dprintfx(D_STEP, "The child host restored is %s.\n", name.c_str());
                all_children_.emplace_back(name.c_str());
            }
            at = blank == std::string::npos ? all.size() : blank + 1;
        }
    }
    int restored_pid = 0;
    f.restore(StatusFile::STARTER_PID, restored_pid);
    starter_pid_ = restored_pid;
    long long started = 0;
    if (f.restore(StatusFile::START_TIME, started) == StatusFile::OK) {
        start_time_ = started;
        status_->startTime(started);
    }
    int ckpt_value = 0;
    if (f.restore(StatusFile::CKPT_START_TIME, ckpt_value) == StatusFile::OK) {
        ckpt_.last_start = ckpt_value;
    }
    if (f.restore(StatusFile::CKPT_END_TIME, ckpt_value) == StatusFile::OK) {
        ckpt_.last_end = ckpt_value;
    }
    if (f.restore(StatusFile::CKPT_RETURN_CODE, ckpt_value) == StatusFile::OK) {
        ckpt_.last_rc = ckpt_value;
    }
    rusage64 ru{};
    if (f.restore(StatusFile::JOB_RUSAGE, ru) == StatusFile::OK) {
        job_rusage_.usage = ru;
    }
    if (f.restore(StatusFile::STARTER_RUSAGE, ru) == StatusFile::OK) {
        starter_rusage_.usage = ru;
    }
    string message;
    if (f.restore(StatusFile::MESSAGE, message) == StatusFile::OK && message.length() > 0) {
        status_->setMessage(message, 2);
    }
    // Restored before the file records the state again: the file already holds it.
    status_->state(state);
    status_->prevState(static_cast<Status::state_code>(state));
    status_->recorder(status_file_.get());
    if (starter_pid_ > 0) {
        flags_word_ |= STARTER_RUNS;
    }
    restoreSmtSetting();
    change_state(state == Status::STATE_RUNNING || state == Status::STATE_SOME_RUNNING ? STARTD_JOB_RUNNING
                                                                                       : STARTD_JOB_PENDING);
    return 1;
}

void StartdStep::reattached() {
    static const char* fn = "void StartdStep::reattached()";
    StepHost& d = daemon();
    d.shutdownControl().lockShared(fn);
    bool stopping = d.isShuttingDown();
    d.shutdownControl().unlock(fn);
    if (stopping) {
        return;
    }
    dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: the starter %d answered; the step goes on.\n", id().data(),
             starter_pid_.load());
    restoreNetworkTablesAfterPing();
    d.starterTableRef().watchStarter(starter_pid_);
    {
        NamedWriteLock lock(stepLock(), fn, kStepLock);
        keepSmtRequest();
    }
    // A cycle of the tree relay that was open when the daemon stopped is collected anew from the subtree;
    // otherwise the step's status is routed now.
    {
        TreeLock lock(*this);
        if (reCollectHierStatus() == 1) {
            return;
        }
    }
    MutexLock status_guard(status_lock_);
    processStatus();
}

void StartdStep::notAnswered() {
    static const char* fn = "void StartdStep::notAnswered()";
    if (isTerminated()) {
        MutexLock status_guard(status_lock_);
        processStatus();
        return;
    }
    restoreNetworkTablesAfterPing();
    if ((flags_word_ & RECOVERY_STARTER) != 0) {
        return;
    }
    StepHost& d = daemon();
    d.shutdownControl().lockShared(fn);
    if (!d.isShuttingDown()) {
        NamedWriteLock lock(stepLock(), fn, kStepLock);
        recover_starter();
    }
    d.shutdownControl().unlock(fn);
}

void StartdStep::recover_starter() {
    StepHost& d = daemon();
    int previous = 0;
    if (status_file_ != nullptr &&
        status_file_->restore(StatusFile::STARTER_PID, previous) == StatusFile::OK && previous > 0) {
        reapplySmtRequest();
        d.clean_starter_log(previous);
    }
    flags_word_ = RECOVERY_STARTER;
    auto* starter = new StarterProcess();
    starter->checkpointEnvironment(0);
    dprintfx(D_ALWAYS, "Step %s: Starting Kelda_starter in recovery mode\n", id().data());
    int pid = starter->exec_starter(id(), true);
    if (pid < 1) {
        delete starter;
        starter_pid_ = pid;
        return;
    }
    starter_pid_ = pid;
    starter_killed_ = false;
    starter_socket_path_ = string();
    dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: Starting in recover mode. Starter process id = %d\n",
             id().data(), pid);
    // The processes tracked for the starter that is gone, and the CPU unit its tasks are bound to, are the
    // new starter's now (a starter that lives on but did not answer keeps its unit).
    if (previous > 0) {
        d.process_tracking_rekey_job(previous, pid);
        StartdLinuxCpuAffinity* cpus = StepHost::bindingCpuAffinity();
        if (cpus != nullptr && process_ended(previous)) {
            cpus->moveAffinity(id().data(), previous, pid);
        }
    }
    flags_word_ |= STARTER_RUNS;
    change_state(STARTD_JOB_RECOVERING);
    if (status_file_ == nullptr || status_file_->save(StatusFile::STARTER_PID, pid) != StatusFile::OK) {
        dprintfx(D_ALWAYS, "JOB_RECOVERY: %s can't to write status file, errno = %d\n", id().data(), errno);
        kill_starter(SIGKILL);
        d.handleIOerror();
    }
}

void StartdStep::failedRecovery() {
    static const char* fn = "void StartdStep::failedRecovery()";
    MutexLock status_guard(status_lock_);
    {
        NamedWriteLock lock(stepLock(), fn, kStepLock);
        if (status_ != nullptr) {
            status_->state(Status::STATE_REQUEUE);
            status_->setMessage(kFailedRecovery, 2);
        }
        if (status_file_ != nullptr) {
            status_file_->save(StatusFile::MESSAGE, string(kFailedRecovery));
        }
    }
    dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: %s\n", id().data(), kFailedRecovery);
    if (scheddHost().length() > 0 && status_ != nullptr) {
        processStatus();
    } else if ((flags_word_ & REBUILT_TERMINATED) == 0) {
        // No job manager to tell: the step leaves the table and its files, which name no step anyone waits
        // for, go.
        daemon().starterTableRef().removeEntry(this);
        daemon().starterTableRef().decrShutdownActiveCount();
        daemon().terminatedSteps().delete_status_files(id());
    }
    if (!daemon().isShuttingDown()) {
        daemon().wakeContextTimer();
    }
}

void StartdStep::restoreNetworkTablesAfterPing() {
    if (isTerminated() || localNetworkTables.size() > 0) {
        return;
    }
    if (restoreLocalNetworkTables() != kTablesDamaged) {
        return;
    }
    {
        NamedWriteLock lock(stepLock(), "void StartdStep::restoreNetworkTablesAfterPing()", kStepLock);
        status_->setMessage(
            id() +
                ": the network tables of the step could not be read back from its status file "
                "after a restart of the execution daemon.",
            2);
    }
    daemon().starterTableRef().vacate_order(this, nullptr);
}

// ---- Ping (75).

PingOutboundTransaction::PingOutboundTransaction(StartdStep* step)
    : OutboundTransAction(75, SOCKET_STREAM), step_(step, "PingOutboundTransaction") {
    source_kind = KIND_STARTD;
    destination_kind = KIND_STARTER;
}

void PingOutboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void PingOutboundTransaction::do_command() {
    stream_->encode();
    if (!(status = stream_->endofrecord(1))) {
        return;
    }
    stream_->decode();
    int answer = -1;
    if (!(status = stream_->skiprecord() && stream_->route(answer))) {
        return;
    }
    answered_ = true;
    if (step_) {
        step_->reattached();
    }
}

int PingOutboundTransaction::reInit(int) {
    if (!answered_ && step_) {
        dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: the starter %d does not answer.\n", step_->id().data(),
                 step_->starterPid());
        step_->notAnswered();
    }
    return 0;
}

// ---- SendJob (88).

void StartdStep::fetchJob() {
    Event done;
    unixStreamQueue()->enQueue(new SendJobOutboundTransaction(this, &done), StartdMachine::local());
    done.wait();
}

void StartdStep::detachFiles() {
    if (status_ != nullptr && status_->recorder() == status_file_.get()) {
        status_->recorder(nullptr);
    }
    status_file_.reset();
    usage_file_.reset();
}

int StartdStep::rewriteStatusFile() {
    if (status_file_ == nullptr || status_ == nullptr) {
        return 2;
    }
    status_file_->remove();
    if (status_file_->create() == StatusFile::ERROR || saveToFile() == 2 ||
        status_file_->save(StatusFile::STARTER_PID, starter_pid_) != StatusFile::OK ||
        status_file_->recordState(status_->state()) != StatusFile::OK) {
        return 2;
    }
    if (status_->startTime() > 0) {
        status_file_->recordStartTime(status_->startTime());
    }
    return 0;
}

SendJobOutboundTransaction::SendJobOutboundTransaction(StartdStep* step, Event* done)
    : OutboundTransAction(StarterWire::SEND_JOB, SOCKET_STREAM),
      step_(step, "SendJobOutboundTransaction"),
      done_(done) {
    source_kind = KIND_STARTD;
    destination_kind = KIND_STARTER;
}

SendJobOutboundTransaction::~SendJobOutboundTransaction() {
    if (done_ != nullptr) {
        done_->post(1);
    }
}

void SendJobOutboundTransaction::do_command() {
    static const char* who = "SendJobOutboundTransaction:";
    stream_->encode();
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s Could not send transaction to starter, errno=%d.\n", who, errno);
        return;
    }
    stream_->decode();
    stream_->set_command(StarterWire::kSendJobWord);
    Element* e = nullptr;
    if (!(status = stream_->skiprecord() && Element::route_decode(*stream_, e) &&
                   dynamic_cast<Job*>(e) != nullptr)) {
        dprintfx(D_ALWAYS, "%s Could not receive job from starter. errno=%d.\n", who, errno);
        kz_discard_received(e);
        return;
    }
    Ref<Job> job(static_cast<Job*>(e), "SendJobOutboundTransaction");
    job->adoptSteps();
    int pid = -1;
    if (!stream_->route(pid)) {
        pid = -1;
    }
    handled_ = true;
    if (step_) {
        replace(job.get(), pid);
    }
}

void SendJobOutboundTransaction::replace(Job* job, int pid) {
    static const char* fn = "void SendJobOutboundTransaction::replace(Job*, int)";
    StartdStep& old = *step_;
    StartdStep* fetched = nullptr;
    JobStep::cursor_t c = nullptr;
    Step* first = job->getFirstStep(c);
    for (Step* s = first; s != nullptr && fetched == nullptr; s = job->getNextStep(c)) {
        if (s->id() == old.id()) {
            fetched = StartdStep::of(s);
        }
    }
    // The answer counts only from the step's own starter, for that step as it was dispatched here.
    std::string refusal;
    auto* net = dynamic_cast<NetRecordStream*>(stream_);
    if (net == nullptr || !from_starter_of(*net, old)) {
        refusal = "it does not come from the step's starter " + std::to_string(old.starterPid()) + " (pid " +
                  std::to_string(net != nullptr ? StarterWire::unixPeerPid(*net) : -1) + ")";
    } else if (fetched == nullptr) {
        refusal = std::string("it holds step ") + (first != nullptr ? first->id().data() : "(none)") +
                  ", not this one";
    } else if (pid != old.starterPid()) {
        refusal = "it names starter " + std::to_string(pid);
    } else if (old.dispatchTime() != 0 && fetched->dispatchTime() != old.dispatchTime()) {
        refusal = std::string("it was dispatched at ") + dispatch_time_text(fetched->dispatchTime()).data() +
                  ", not at " + dispatch_time_text(old.dispatchTime()).data();
    }
    if (!refusal.empty()) {
        dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: the job its starter sent is refused: %s.\n",
                 old.id().data(), refusal.c_str());
        daemon().starterTableRef().insertReconStep(&old);
        return;
    }
    dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: the starter %d sent its job (dispatched at %s).\n",
             old.id().data(), pid, dispatch_time_text(fetched->dispatchTime()).data());
    {
        NamedWriteLock lock(old.stepLock(), fn, kStepLock);
        old.detachFiles();
    }
    fetched->starterPid(pid);
    StepRef held(fetched, fn);
    daemon().starterTableRef().insertStep(fetched);
}

int SendJobOutboundTransaction::reInit(int) {
    if (!handled_ && step_) {
        dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: the starter %d did not send the job.\n",
                 step_->id().data(), step_->starterPid());
        daemon().starterTableRef().insertReconStep(step_.get());
    }
    return 0;
}
