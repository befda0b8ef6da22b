#include "peers/proctrk/ProcessTracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

bool write_text(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The state letter of pid from /proc/<pid>/stat (after the last ')' of the name), with its parent and its
// session; 0 when it is gone.
char stat_of(pid_t pid, pid_t* ppid, pid_t* sid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return 0;
    }
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) {
        return 0;
    }
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    pid_t group = -1;
    pid_t session = -1;
    rest >> state >> parent >> group >> session;
    if (ppid != nullptr) {
        *ppid = parent;
    }
    if (sid != nullptr) {
        *sid = session;
    }
    return state;
}

// The parent of pid; -1 when it is gone (a zombie has ended).
pid_t parent_of(pid_t pid) {
    pid_t ppid = -1;
    char state = stat_of(pid, &ppid, nullptr);
    return state == 0 || state == 'Z' || state == 'X' ? -1 : ppid;
}

bool alive(pid_t pid) {
    return parent_of(pid) >= 0;
}

// Calls f with the pid of every process of /proc; false when /proc cannot be read.
template <typename F>
bool each_process(F f) {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) {
        return false;
    }
    while (struct dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid > 0 && *end == '\0') {
            f(static_cast<pid_t>(pid));
        }
    }
    ::closedir(d);
    return true;
}

// The living processes of /proc whose session is one of sessions.
std::vector<pid_t> session_members(const std::set<pid_t>& sessions) {
    std::vector<pid_t> out;
    each_process([&](pid_t pid) {
        pid_t sid = -1;
        char state = stat_of(pid, nullptr, &sid);
        if (state != 0 && state != 'Z' && state != 'X' && sessions.count(sid) != 0) {
            out.push_back(pid);
        }
    });
    return out;
}

// Whether the cgroup whose cgroup.events file is open on fd still holds a living process: 1 it does, 0 it
// does not ("populated 0"), -1 when the file cannot be read.
int populated(int fd) {
    char buf[256];
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) {
        return -1;
    }
    buf[n] = '\0';
    const char* at = std::strstr(buf, "populated ");
    return at == nullptr ? -1 : (at[10] == '0' ? 0 : 1);
}

// The pids of a cgroup's cgroup.procs (ended processes included).
std::vector<pid_t> cgroup_procs(const std::string& cg) {
    std::vector<pid_t> out;
    std::ifstream in(cg + "/cgroup.procs");
    for (pid_t p; in >> p;) {
        out.push_back(p);
    }
    return out;
}

}  // namespace

namespace {

// The children the kernel lists for every thread of pid (/proc/<pid>/task/<tid>/children: a child is
// listed under the thread that forked it), zombies included; false when the kernel keeps no such lists.
// A process that has ended has none.
bool children_of(pid_t pid, std::vector<pid_t>& out) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(task.c_str());
    if (d == nullptr) {
        return true;
    }
    bool listed = true;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        const std::string dir = task + "/" + e->d_name;
        std::ifstream in(dir + "/children");
        if (!in) {
            struct stat st {};
            // The list is missing where the thread is still there: a kernel without the lists.
            listed = listed && ::stat(dir.c_str(), &st) != 0;
            continue;
        }
        for (pid_t c; in >> c;) {
            out.push_back(c);
        }
    }
    ::closedir(d);
    return listed;
}

}  // namespace

void add_descendants(std::set<pid_t>& tree) {
    // Down from the tree's processes through the kernel's children lists: only the tree's own processes
    // are read, not every process of the host.
    std::vector<pid_t> queue(tree.begin(), tree.end());
    bool listed = true;
    while (!queue.empty() && listed) {
        pid_t pid = queue.back();
        queue.pop_back();
        std::vector<pid_t> children;
        listed = children_of(pid, children);
        for (pid_t c : children) {
            if (tree.count(c) == 0 && alive(c)) {
                tree.insert(c);
                queue.push_back(c);
            }
        }
    }
    // Without the lists: every process of /proc whose parent is in the tree, until nothing new is found.
    for (bool grew = !listed; grew;) {
        grew = false;
        bool read = each_process([&](pid_t pid) {
            if (tree.count(pid) != 0) {
                return;
            }
            pid_t ppid = parent_of(pid);
            if (ppid > 0 && tree.count(ppid) != 0) {
                tree.insert(pid);
                grew = true;
            }
        });
        if (!read) {
            return;
        }
    }
}

std::vector<pid_t> ended_children(pid_t parent) {
    std::vector<pid_t> out;
    std::vector<pid_t> children;
    if (children_of(parent, children)) {
        for (pid_t c : children) {
            pid_t ppid = -1;
            if (stat_of(c, &ppid, nullptr) == 'Z' && ppid == parent) {
                out.push_back(c);
            }
        }
        return out;
    }
    each_process([&](pid_t pid) {
        pid_t ppid = -1;
        if (stat_of(pid, &ppid, nullptr) == 'Z' && ppid == parent) {
            out.push_back(pid);
        }
    });
    return out;
}

ProcessTracker::ProcessTracker(std::string dir, std::string cgroup_root)
    : dir_(std::move(dir)), cgroup_root_(std::move(cgroup_root)) {}

std::string ProcessTracker::cgroup2_mount() {
    std::ifstream in("/proc/self/mounts");
    std::string device, mount, type;
    std::string rest;
    while (in >> device >> mount >> type && std::getline(in, rest)) {
        if (type == "cgroup2") {
            return mount;
        }
    }
    return std::string();
}

bool ProcessTracker::prepare_cgroups() {
    if (cgroup_root_.empty()) {
        return false;
    }
    if (::mkdir(cgroup_root_.c_str(), 0755) != 0 && errno != EEXIST) {
        cgroup_root_.clear();
        return false;
    }
    // A probe: a job cgroup must be makeable here.
    std::string probe = cgroup_root_ + "/probe." + std::to_string(::getpid());
    if (::mkdir(probe.c_str(), 0755) != 0) {
        cgroup_root_.clear();
        return false;
    }
    ::rmdir(probe.c_str());
    return true;
}

std::string ProcessTracker::job_cgroup(pid_t starter) const {
    return cgroup_root_ + "/job." + std::to_string(starter);
}

bool ProcessTracker::track(pid_t starter) {
    if (!alive(starter)) {
        return false;
    }
    Job& job = jobs_[starter];
    stat_of(starter, nullptr, &job.starter_session);
    job.known.insert(starter);
    follow(job);
    if (!using_cgroups()) {
        return true;
    }
    std::string cg = job_cgroup(starter);
    if (::mkdir(cg.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    // The starter first: whatever it forks from now on is born in the cgroup; then what it forked already.
    bool ok = write_text(cg + "/cgroup.procs", std::to_string(starter));
    for (pid_t p : job.known) {
        if (p != starter) {
            write_text(cg + "/cgroup.procs", std::to_string(p));
        }
    }
    return ok;
}

void ProcessTracker::follow(Job& job) {
    add_descendants(job.known);
    const pid_t own = ::getsid(0);
    for (auto p = job.known.begin(); p != job.known.end();) {
        pid_t sid = -1;
        char state = stat_of(*p, nullptr, &sid);
        if (state == 0 || state == 'Z' || state == 'X') {
            // Its children were recorded while it lived; a pid that is gone may be reused by anyone.
            p = job.known.erase(p);
            continue;
        }
        // The sessions the step's processes made (a task's own, one that setsid made): never the starter's,
        // which is the execution daemon's, nor the tracker's.
        if (sid > 1 && sid != job.starter_session && sid != own) {
            job.sessions.insert(sid);
        }
        ++p;
    }
}

std::vector<pid_t> ProcessTracker::members(pid_t starter) {
    std::vector<pid_t> out;
    if (using_cgroups()) {
        // A process that has ended (a zombie waiting for its parent) is no longer one of the job's.
        std::ifstream in(job_cgroup(starter) + "/cgroup.procs");
        pid_t p;
        while (in >> p) {
            if (alive(p)) {
                out.push_back(p);
            }
        }
        return out;
    }
    auto it = jobs_.find(starter);
    if (it != jobs_.end()) {
        for (pid_t p : it->second.known) {
            if (alive(p)) {
                out.push_back(p);
            }
        }
    }
    return out;
}

std::vector<pid_t> ProcessTracker::kill_targets(pid_t starter, Job& job) {
    if (using_cgroups()) {
        return members(starter);
    }
    follow(job);
    std::set<pid_t> all(job.known.begin(), job.known.end());
    for (pid_t p : session_members(job.sessions)) {
        all.insert(p);
    }
    std::vector<pid_t> out;
    for (pid_t p : all) {
        if (p > 1 && p != ::getpid() && alive(p)) {
            out.push_back(p);
        }
    }
    return out;
}

bool ProcessTracker::freeze(pid_t starter, bool on) {
    if (jobs_.count(starter) == 0) {
        return false;
    }
    // Every process of the job but the starter: the starter stays awake to take the execution daemon's
    // orders for the stopped step and to report its state. Two passes catch a child forked during the
    // first.
    for (int pass = 0; pass < (on ? 2 : 1); ++pass) {
        for (pid_t p : members(starter)) {
            if (p != starter) {
                ::kill(p, on ? SIGSTOP : SIGCONT);
            }
        }
    }
    return true;
}

bool ProcessTracker::kill_job(pid_t starter) {
    auto it = jobs_.find(starter);
    if (it == jobs_.end()) {
        return false;
    }
    Job& job = it->second;
    const std::string cg = job_cgroup(starter);
    // Killed again and again until no process of the job is left: the job leaves the list only then, so
    // that the execution daemon, which waits for that, ends a step only when every process of it is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKillWaitMs);
    // With cgroups the kernel says when the last process has ended: the cgroup's events file turns to
    // "populated 0" and wakes a poll for it, so the job's processes are not looked at one by one.
    int events = using_cgroups() ? ::open((cg + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    int left_now = events >= 0 ? populated(events) : -1;
    while (left_now == 1) {
        write_text(cg + "/cgroup.kill", "1");
        // Kernels without cgroup.kill: every process by itself.
        for (pid_t p : cgroup_procs(cg)) {
            ::kill(p, SIGKILL);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(events);
            return false;
        }
        struct pollfd p {
            events, POLLPRI, 0
        };
        ::poll(&p, 1, 10);
        left_now = populated(events);
    }
    if (events >= 0) {
        ::close(events);
    }
    // Without an events file (no cgroups, an older kernel): until no process of the job is left.
    for (; left_now != 0;) {
        std::vector<pid_t> left = kill_targets(starter, job);
        if (using_cgroups()) {
            write_text(cg + "/cgroup.kill", "1");
        }
        // Kernels without cgroup.kill, and the process tree: every process by itself.
        for (pid_t p : left) {
            ::kill(p, SIGKILL);
        }
        if (left.empty()) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (using_cgroups()) {
        for (int i = 0; i < 200 && ::rmdir(cg.c_str()) != 0 && errno == EBUSY; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    jobs_.erase(it);
    return true;
}

bool ProcessTracker::rekey(pid_t old_starter, pid_t new_starter) {
    auto it = jobs_.find(old_starter);
    if (it == jobs_.end() || new_starter <= 1 || jobs_.count(new_starter) != 0 || !alive(new_starter)) {
        return false;
    }
    Job job = it->second;
    job.known.erase(old_starter);
    job.known.insert(new_starter);
    stat_of(new_starter, nullptr, &job.starter_session);
    if (using_cgroups()) {
        // Cgroup v2 renames no cgroup: the job's processes move into a cgroup named after the new starter
        // (the new starter first, then the old members until none is left: one may fork meanwhile), and
        // the old cgroup goes.
        const std::string from = job_cgroup(old_starter);
        const std::string to = job_cgroup(new_starter);
        if ((::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) ||
            !write_text(to + "/cgroup.procs", std::to_string(new_starter))) {
            return false;
        }
        for (int round = 0; round < 100; ++round) {
            std::ifstream in(from + "/cgroup.procs");
            bool moved = false;
            for (pid_t p; in >> p;) {
                moved = write_text(to + "/cgroup.procs", std::to_string(p)) || moved;
            }
            if (!moved) {
                break;
            }
        }
        ::rmdir(from.c_str());
    } else {
        follow(job);
    }
    jobs_.erase(it);
    jobs_[new_starter] = std::move(job);
    return true;
}

bool ProcessTracker::command(const std::string& line) {
    int code = -1;
    long a = 0;
    long b = 0;
    int n = std::sscanf(line.c_str(), "%d,%ld,%ld", &code, &a, &b);
    if (n < 2) {
        return false;
    }
    std::lock_guard<std::mutex> lk(m_);
    bool ok = true;
    switch (code) {
        case 0:
            break;
        case 2:
            ok = track(static_cast<pid_t>(a));
            break;
        case 3:
            version_refused_ = a == kVersion ? 0 : 1;
            ok = version_refused_ == 0;
            break;
        case 4:
            ok = freeze(static_cast<pid_t>(a), true);
            break;
        case 5:
            ok = freeze(static_cast<pid_t>(a), false);
            break;
        case 6:
            if (jobs_.count(static_cast<pid_t>(a)) != 0) {
                jobs_[static_cast<pid_t>(a)].state = static_cast<int>(b);
            }
            break;
        case 7:
            ok = kill_job(static_cast<pid_t>(a));
            break;
        case 8:
            ok = n == 3 && rekey(static_cast<pid_t>(a), static_cast<pid_t>(b));
            break;
        default:
            return false;
    }
    write_list();
    return ok;
}

void ProcessTracker::rescan() {
    std::lock_guard<std::mutex> lk(m_);
    if (using_cgroups()) {
        return;
    }
    for (auto& entry : jobs_) {
        follow(entry.second);
    }
}

void ProcessTracker::write_list() {
    std::string text = std::to_string(jobs_.size()) + "\n";
    for (auto& [starter, job] : jobs_) {
        text += std::to_string(starter) + " " + std::to_string(job.state) + "\n";
    }
    std::string tmp = dir_ + "/pt_jobs.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (ok) {
        ::rename(tmp.c_str(), (dir_ + "/pt_jobs").c_str());
    }
}
