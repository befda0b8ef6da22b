/*
 * Turns a job step and its owner into a plan for one task, then starts the task under the owner's
 * account. plan_task() checks the account and fills the plan, class_limits() supplies resource
 * limits for it, and start() spawns the child and waits for its verdict. In the child,
 * initialize() makes the session and, when a keeper directory is set, forks so that the parent
 * stays as keeper while the task goes on to execIt(). A pipe ties both sides together: text on it
 * is the reason the start failed, and end of file without text means no failure was reported
 * through it.
 */
#include "peers/starter/OwnerTask.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/TaskVars.h"
#include "kzrapi/process/LookupCache.h"
#include "kzrapi/stream/FileDesc.h"
#include "peers/proctrk/TaskKeeper.h"

namespace {

std::string text(const string& s) {
    return std::string(s.data(), s.length());
}

// The name's value in an environment list, or null.
const std::string* env_find(const std::vector<std::string>& env, const char* name) {
    // The pointer returned is to the whole NAME=value entry. Testing for '=' right after the name
    // keeps HOME from matching HOMEDIR=/x, and the size test keeps e[len] inside the string.
    size_t len = std::strlen(name);
    for (const std::string& e : env) {
        if (e.size() > len && e.compare(0, len, name) == 0 && e[len] == '=') {
            return &e;
        }
    }
    return nullptr;
}

void env_default(std::vector<std::string>& env, const char* name, const std::string& value) {
    // An entry with an empty value, such as "PATH=", counts as set and is left alone.
    if (env_find(env, name) == nullptr) {
        env.push_back(std::string(name) + "=" + value);
    }
}

}  // namespace

// Splits at blanks, tabs and newlines outside double quotes. The line x "b c" "" gives three
// words: x, then b c, then an empty one. A quote left open runs to the end of the line.
std::vector<std::string> split_arguments(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            in_word = true;
        } else if (c == '"') {
            quoted = !quoted;
            // Set for the quote itself, so that "" yields an empty argument instead of nothing.
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
            if (in_word) {
                out.push_back(word);
                word.clear();
                in_word = false;
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) {
        out.push_back(word);
    }
    return out;
}

// On false, why holds the reason and the plan may be partly filled, so it must not be used. The
// class limits, the connection and the keeper's fields are not touched here; the caller sets them.
bool plan_task(const Credential& owner, const StepVars& step, const TaskVars& task,
               const std::string& program, TaskPlan& plan, std::string& why) {
    const std::string user = text(owner.userName());
    if (user.empty()) {
        why = "the job names no owner";
        return false;
    }
    // The account and its groups as the databases give them (through the process's look-up cache, which
    // the starter's other look-ups of the owner share); the job's own list is not trusted.
    lookup_cache::Account account;
    if (lookup_cache::account(user.c_str(), account) != 0) {
        why = errno == ESRCH ? "the user " + user + " is not known on this machine"
                             : "the account or the groups of the user " + user + " cannot be read";
        return false;
    }
    // Both uids are tested: the one this machine gives the name and the one the credential
    // carries.
    if (account.uid == 0 || owner.uid() == 0) {
        why = "the user " + user + " has uid 0; no job runs as root";
        return false;
    }
    // A negative uid in the credential means none was given, and the machine's own is taken
    // unchecked. Otherwise the two must agree, or the task would run as a different account than
    // the one the job was made for.
    if (owner.uid() >= 0 && static_cast<uid_t>(owner.uid()) != account.uid) {
        why = "the user " + user + " has uid " + std::to_string(account.uid) + " on this machine, not " +
              std::to_string(owner.uid());
        return false;
    }
    plan.user = user;
    plan.uid = account.uid;
    plan.home = account.home.empty() ? "/" : text(account.home);
    plan.shell = account.shell.empty() ? "/bin/sh" : text(account.shell);
    plan.groups = account.groups;
    // The credential's group when the account has it, else the account's primary group.
    gid_t gid = account.gid;
    // The primary group is used only when the credential gives no group (a negative gid). A given
    // group missing from the account's list refuses the job; it does not fall back to the primary
    // one.
    if (owner.gid() >= 0) {
        gid_t wanted = static_cast<gid_t>(owner.gid());
        if (std::find(plan.groups.begin(), plan.groups.end(), wanted) == plan.groups.end()) {
            why = "the user " + user + " is not a member of the group " + std::to_string(wanted) +
                  " on this machine";
            return false;
        }
        gid = wanted;
    }
    plan.gid = gid;

    plan.program = program;
    plan.argv.clear();
    // argv[0] is the executable as the step names it, while the file that is executed is
    // plan.program; the two may differ.
    plan.argv.push_back(text(task.executable()).empty() ? program : text(task.executable()));
    for (std::string& a : split_arguments(text(task.arguments()))) {
        plan.argv.push_back(std::move(a));
    }
    plan.environment.clear();
    const Vector<string>& env = step.environment();
    for (int i = 0; i < env.size(); ++i) {
        std::string e = text(env[i]);
        // Entries without '=' or with an empty name are dropped. The find() comes first, so e[0]
        // is read only from a string that is not empty.
        if (e.find('=') != std::string::npos && e[0] != '=') {
            plan.environment.push_back(std::move(e));
        }
    }
    // The defaults come after the step's own entries, so a HOME or PATH set by the step wins.
    env_default(plan.environment, "HOME", plan.home);
    env_default(plan.environment, "USER", user);
    env_default(plan.environment, "LOGNAME", user);
    env_default(plan.environment, "SHELL", plan.shell);
    env_default(plan.environment, "PATH", "/usr/local/bin:/usr/bin:/bin");

    plan.initial_dir = text(step.initialDir()).empty() ? plan.home : text(step.initialDir());
    plan.input = text(step.input());
    plan.output = text(step.output());
    plan.error = text(step.error());
    plan.cpu_soft = step.jobCpuSoft();
    plan.cpu_hard = step.jobCpuHard();
    return true;
}

std::vector<TaskPlan::Limit> class_limits(const std::string& class_name) {
    static const struct {
        KzKw keyword;
        int resource;
    } kLimits[] = {
        {KW_CPU_LIMIT, RLIMIT_CPU},    {KW_DATA_LIMIT, RLIMIT_DATA},   {KW_CORE_LIMIT, RLIMIT_CORE},
        {KW_FILE_LIMIT, RLIMIT_FSIZE}, {KW_RSS_LIMIT, RLIMIT_RSS},     {KW_STACK_LIMIT, RLIMIT_STACK},
        {KW_AS_LIMIT, RLIMIT_AS},      {KW_NPROC_LIMIT, RLIMIT_NPROC}, {KW_NOFILE_LIMIT, RLIMIT_NOFILE},
    };
    std::vector<TaskPlan::Limit> out;
    // A step without a class runs in No_Class; a class without a stanza of its own has the default one's.
    const KzStanza* stanza =
        KzConfig::get_stanza(string(class_name.empty() ? "No_Class" : class_name.c_str()), KZ_CLASS_STANZA);
    if (stanza == nullptr) {
        stanza = KzConfig::get_stanza(string("default"), KZ_CLASS_STANZA);
    }
    if (stanza == nullptr) {
        return out;
    }
    for (const auto& k : kLimits) {
        // -1 stands for a side that is not set; execIt() reads it the same way.
        long long hard = -1;
        long long soft = -1;
        // One given side is enough for an entry. Note the order: get_limit() takes hard before
        // soft, the entry is built soft before hard.
        if (stanza->get_limit(k.keyword, hard, soft) == 1 && (hard >= 0 || soft >= 0)) {
            out.push_back({k.resource, soft, hard});
        }
    }
    return out;
}

// The pointer arrays refer to the strings of plan_, the object's own copy, not of the caller's
// plan. Those strings must not be changed or moved afterwards, or execve() would get dangling
// pointers.
OwnerTask::OwnerTask(const TaskPlan& plan) : plan_(plan) {
    for (std::string& a : plan_.argv) {
        argv_.push_back(a.data());
    }
    argv_.push_back(nullptr);
    for (std::string& e : plan_.environment) {
        envp_.push_back(e.data());
    }
    envp_.push_back(nullptr);
    // The record's paths are built here, before the fork, so that keep() only has to pass finished
    // strings. An empty record_path_ is also the sign that the task has no keeper.
    if (!plan_.keeper_step_dir.empty()) {
        record_path_ = keeper::recordPath(plan_.keeper_step_dir, plan_.keeper_index);
        record_temp_ = record_path_ + ".new";
    }
}

OwnerTask::~OwnerTask() = default;

// Returns 0 once the start has gone through, or -1 with the reason in why. It blocks on the pipe
// until the child side has closed its end or the read gives up.
int OwnerTask::start(std::string& why) {
    if (set_identity(plan_.uid, plan_.gid, plan_.groups.data(), static_cast<int>(plan_.groups.size())) != 0) {
        why = "cannot take the identity of the user " + plan_.user + ": " + std::strerror(errno);
        return -1;
    }
    FileDesc* ends[2] = {nullptr, nullptr};
    if (FileDesc::pipe(ends) != 0) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return -1;
    }
    FileDesc* fds[4] = {nullptr, nullptr, nullptr, ends[1]};
    // Each standard descriptor gets a copy of its own, because each FileDesc is deleted separately
    // below. The copies are numbered 3 or higher, clear of 0, 1 and 2. Without connection_input
    // slot 0 stays null.
    if (plan_.connection >= 0) {
        for (int i = plan_.connection_input ? 0 : 1; i < 3; ++i) {
            int copy = ::fcntl(plan_.connection, F_DUPFD_CLOEXEC, 3);
            fds[i] = copy >= 0 ? new FileDesc(copy) : nullptr;
        }
    }
    int pid = spawnv(&ended_, 4, fds, plan_.program.c_str(), argv_.data());
    // Saved at once, since the deletes below may change errno.
    int spawn_errno = errno;
    for (int i = 0; i < 3; ++i) {
        delete fds[i];
    }
    // The parent's write end has to be closed before the loop: while it is open, the read would
    // not see end of file.
    delete ends[1];
    char line[1024];
    size_t got = 0;
    while (got < sizeof line - 1) {
        ssize_t n = ends[0]->read(line + got, sizeof line - 1 - got, 30);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    delete ends[0];
    line[got] = '\0';
    // The child's own words are looked at first, as they name the path and the step that failed,
    // which the checks below cannot.
    if (got > 0) {
        why.assign(line, got);
        while (!why.empty() && why.back() == '\n') {
            why.pop_back();
        }
        return -1;
    }
    if (pid < 0) {
        why = "cannot start " + plan_.program + ": " + std::strerror(spawn_errno);
        return -1;
    }
    if (start_failure() == StartIdentityFailed) {
        why = "cannot run as the user " + plan_.user + ": " + std::strerror(start_errno());
        return -1;
    }
    if (start_failure() != StartOk) {
        why = "cannot start " + plan_.program + ": " + std::strerror(start_errno());
        return -1;
    }
    // The keeper wrote its first record before it let the start go on.
    if (!record_path_.empty()) {
        keeper::Record r;
        const std::string name = record_path_.substr(record_path_.rfind('/') + 1);
        // The record counts only if it names the process just spawned as keeper, so one left by an
        // earlier start is not taken for this one. The spawned pid is the keeper's; the task's own
        // comes from the record.
        if (keeper::read(plan_.keeper_step_dir, name, r) && r.keeper == pid) {
            task_pid_ = r.task;
        }
    }
    return 0;
}

// Returns 0 in the process that is to become the task, -1 on failure. The reason pipe is made
// close-on-exec so that a successful execve() closes it, which start() sees as end of file.
int OwnerTask::initialize() {
    // A session of its own: the task's process group is the whole tree the starter signals.
    ::setsid();
    ::fcntl(reason_fd_, F_SETFD, FD_CLOEXEC);
    if (record_path_.empty()) {
        return 0;
    }
    // Under a keeper: the task is the keeper's child, in the keeper's session and process group; the keeper
    // stays here, as root.
    pid_t task = ::fork();
    if (task < 0) {
        return -1;
    }
    if (task == 0) {
        return 0;
    }
    // Does not return: each path through keep() ends the process.
    keep(task);
}

void OwnerTask::keep(pid_t task) {
    // The step's orders reach the task's whole process group: the keeper takes none of them but SIGKILL
    // (and is stopped and continued with the task).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        // SIGCHLD is left out because ignoring it would let the kernel reap the task, and wait4()
        // would lose its status. The task was forked before this loop, so it does not inherit the
        // ignored signals, which would outlast its execve().
        if (s != SIGKILL && s != SIGSTOP && s != SIGCHLD && s != SIGCONT) {
            ::sigaction(s, &ignore, nullptr);
        }
    }
    const pid_t self = ::getpid();
    // Must come before the descriptors are closed: the keeper's copy of the reason pipe keeps
    // start() waiting, so the record is there when start() reads it.
    keeper::writeRecord(record_path_.c_str(), record_temp_.c_str(), false, self, task, 0, nullptr);
    // Nothing of the starter's is held (its connections, the task's files, the start's pipes): the start
    // goes on once the task has executed its program.
    if (::close_range(0, ~0U, 0) != 0) {
        for (int fd = 0; fd < 1024; ++fd) {
            ::close(fd);
        }
    }
    int status = 0;
    struct rusage usage {};
    // A signal may interrupt the wait, which is then repeated; other errors end the keeper with
    // 127.
    while (::wait4(task, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            ::_exit(127);
        }
    }
    // Written before the keeper ends, so whoever notices its end finds the task's status and usage
    // already recorded.
    keeper::writeRecord(record_path_.c_str(), record_temp_.c_str(), true, self, task, status, &usage);
    if (WIFSIGNALED(status)) {
        // The keeper ends of the task's signal (no core of its own).
        struct rlimit none {};
        ::setrlimit(RLIMIT_CORE, &none);
        const int sig = WTERMSIG(status);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
        // A blocked signal would stay pending and not end the keeper. If the signal does not end
        // it after all, the exit code tells: 128 + 15 = 143 for SIGTERM.
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(self, sig);
        ::_exit(128 + sig);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

void OwnerTask::report(const char* what, const char* path, int err) {
    char line[1024];
    // snprintf() returns the full length even when it cuts the text, so a message of 2000
    // characters is sent as the 1023 that fit.
    int n = std::snprintf(line, sizeof line, "%s %s: %s", what, path, ::strerrordesc_np(err));
    if (n > 0) {
        (void)!::write(reason_fd_, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
    }
}

namespace {

// Opens path onto descriptor target (in the child, as the owner): 0, or -1 with errno.
int open_onto(const char* path, int flags, int target) {
    int fd = ::open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    // dup3() with no flags leaves the target open across execve(), while fd itself is
    // close-on-exec.
    if (::dup3(fd, target, 0) < 0) {
        // close() may change errno, and the caller reports it.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    ::close(fd);
    return 0;
}

}  // namespace

// Returns only on failure, after report() has sent the reason up the pipe.
int OwnerTask::execIt() {
    // From here on the process is the owner: every path below is reached with the owner's rights.
    const char* iwd = plan_.initial_dir.c_str();
    // Done first, because relative paths of the program and of the input, output and error files
    // are resolved from here.
    if (::chdir(iwd) != 0) {
        report("cannot change to the initial directory", iwd, errno);
        return -1;
    }
    // A program the owner cannot read or run never runs, and its output files are left as they are.
    const char* prog = plan_.program.c_str();
    if (::access(prog, R_OK) != 0) {
        report("cannot read the executable", prog, errno);
        return -1;
    }
    if (::access(prog, X_OK) != 0) {
        report("cannot run the executable", prog, errno);
        return -1;
    }
    const char* in = plan_.input.empty() ? "/dev/null" : plan_.input.c_str();
    if (plan_.connection >= 0) {
        // Its descriptors 0, 1 and 2 are set already (the connection, or /dev/null for the input).
    } else if (open_onto(in, O_RDONLY, 0) != 0) {
        report("cannot open the input file", in, errno);
        return -1;
    }
    const char* out = plan_.output.empty() ? "/dev/null" : plan_.output.c_str();
    if (plan_.connection >= 0) {
    } else if (open_onto(out, O_WRONLY | O_CREAT | O_TRUNC, 1) != 0) {
        report("cannot open the output file", out, errno);
        return -1;
    }
    const char* err = plan_.error.empty() ? "/dev/null" : plan_.error.c_str();
    // With the same name for both, error shares the descriptor of output and so its file offset.
    // Opening the file twice would truncate it again and let the two streams overwrite each other.
    if (plan_.connection >= 0) {
    } else if (!plan_.error.empty() && plan_.error == plan_.output) {
        ::dup2(1, 2);
    } else if (open_onto(err, O_WRONLY | O_CREAT | O_TRUNC, 2) != 0) {
        report("cannot open the error file", err, errno);
        return -1;
    }
    for (const TaskPlan::Limit& l : plan_.limits) {
        struct rlimit now {};
        if (::getrlimit(l.resource, &now) != 0) {
            continue;
        }
        struct rlimit lim = now;
        // A class may lower the hard limit but not raise it: with 4096 in force, a class value of
        // 8192 leaves 4096, and 1024 sets 1024.
        if (l.hard >= 0 && (now.rlim_max == RLIM_INFINITY || static_cast<rlim_t>(l.hard) < now.rlim_max)) {
            lim.rlim_max = static_cast<rlim_t>(l.hard);
        }
        lim.rlim_cur = l.soft >= 0 ? static_cast<rlim_t>(l.soft) : lim.rlim_max;
        // setrlimit() refuses a soft limit above the hard one, so a soft 2048 with a hard 1024
        // becomes 1024.
        if (lim.rlim_max != RLIM_INFINITY && (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > lim.rlim_max)) {
            lim.rlim_cur = lim.rlim_max;
        }
        if (::setrlimit(l.resource, &lim) != 0) {
            report("cannot set a limit of its class for", plan_.program.c_str(), errno);
            return -1;
        }
    }
    // Applied after the class limits, so the step's own CPU limit takes the place of the class's.
    // A hard 100 with a soft 200 gives 100 for both.
    if (plan_.cpu_hard >= 0 || plan_.cpu_soft >= 0) {
        struct rlimit lim {};
        lim.rlim_max = plan_.cpu_hard >= 0 ? static_cast<rlim_t>(plan_.cpu_hard) : RLIM_INFINITY;
        lim.rlim_cur = plan_.cpu_soft >= 0 ? static_cast<rlim_t>(plan_.cpu_soft) : lim.rlim_max;
        if (lim.rlim_cur > lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
        }
        if (::setrlimit(RLIMIT_CPU, &lim) != 0) {
            report("cannot set the CPU limit for", plan_.program.c_str(), errno);
            return -1;
        }
    }
    ::execve(prog, argv_.data(), envp_.data());
    // Reached only when execve() failed, since on success it does not come back.
    report("cannot run the executable", prog, errno);
    return -1;
}
