// Process tracking of the steps' process trees through the node's process-tracking module, our program
// Kelda_proctrk (peers/proctrk), which follows every process descended from a registered starter on cgroup
// v2 (or on the process tree where cgroups cannot be written).
//
// The daemon writes one text command per write to the module's command file and reads its list file; both
// are in the process-tracking directory, <system root>/run/kelda/processtracking. The module is "loaded"
// while its pt_module file names a running tracker; loading it runs <PROCESS_TRACKING_EXTENSION>/
// Kelda_proctrk directly (no shell), as root. With PROCESS_TRACKING off every operation does nothing and
// succeeds; the starter's end then kills what is left of its process group and its children.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "kzrapi/base/SystemRoot.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/mail/AdminMail.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/process/UserIdentity.h"
#include "startd/Startd.h"

namespace {

constexpr int kInterfaceVersion = 1000;
constexpr const char* kModuleName = "proctrk";
// Longer than the tracker's own wait for the last process of a job it kills.
constexpr int kTrackerKillWaitMs = 15000;

bool tracking_on() {
    const auto* record = dynamic_cast<KzConfigStartd*>(KzNetProcess::theConfig);
    return record != nullptr && record->process_tracking;
}

string tracking_dir() {
    return kz_system_path("/run/kelda/processtracking");
}
string command_file() {
    return tracking_dir() + "/pt_cmd";
}
string list_file() {
    return tracking_dir() + "/pt_jobs";
}
string module_file() {
    return tracking_dir() + "/pt_module";
}

// The tracked starters of the list file with their state words; false when it cannot be read.
bool read_list(std::vector<std::pair<int, int>>& out) {
    out.clear();
    std::ifstream in(list_file().data());
    int count = 0;
    if (!(in >> count)) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        int pid = 0;
        int state = 0;
        if (!(in >> pid >> state)) {
            return false;
        }
        out.emplace_back(pid, state);
    }
    return true;
}

bool listed(int pid) {
    std::vector<std::pair<int, int>> jobs;
    if (!read_list(jobs)) {
        return false;
    }
    for (auto& j : jobs) {
        if (j.first == pid) {
            return true;
        }
    }
    return false;
}

// Waits up to ms for the list to show (or no longer show) the pid.
bool wait_listed(int pid, bool present, int ms) {
    for (int waited = 0; waited <= ms; waited += 2) {
        if (listed(pid) == present) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The module's served version and pid from pt_module; false when it does not name a running tracker.
bool module_running(int& version, int* pid_out = nullptr) {
    std::ifstream in(module_file().data());
    std::string name;
    int pid = 0;
    if (!(in >> name >> version >> pid) || name != kModuleName || pid <= 0) {
        return false;
    }
    if (pid_out != nullptr) {
        *pid_out = pid;
    }
    return ::kill(pid, 0) == 0;
}

}  // namespace

int Startd::send_process_tracking_cmd(const char* text, int retries) {
    static const char* fn = "int Startd::send_process_tracking_cmd(const char*, int)";
    string path = command_file();
    setEuid(0);
    // Non-blocking: a module that is not running is a failed open, not a daemon that waits for a reader.
    int fd = ::open(path.data(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", fn, path.data(), err,
                 std::strerror(err));
        cfgErrno(err);
        unsetEuid();
        return -1;
    }
    string line = string(text) + "\n";
    ssize_t rc = 0;
    for (int attempt = 0; attempt <= retries; ++attempt) {
        rc = ::write(fd, line.data(), static_cast<size_t>(line.length()));
        if (rc >= 1) {
            break;
        }
    }
    if (rc < 1) {
        int err = errno;
        dprintfx(D_ALWAYS, "%s: Process tracking command \"%s\" failed, rc = %d, errno=%d [%s]\n", fn, text,
                 static_cast<int>(rc), err, std::strerror(err));
        cfgErrno(err);
    }
    ::close(fd);
    unsetEuid();
    return static_cast<int>(rc);
}

int Startd::process_tracking_query_load() {
    static const char* fn = "int Startd::process_tracking_query_load()";
    process_tracking_loaded_ = false;
    int version = 0;
    struct stat st {};
    if (::stat(tracking_dir().data(), &st) != 0 && errno != ENOENT) {
        int err = errno;
        dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", fn, tracking_dir().data(), err,
                 std::strerror(err));
        cfgErrno(err);
        return -1;
    }
    process_tracking_loaded_ = module_running(version);
    if (!process_tracking_loaded_) {
        dprintfx(D_ALWAYS, "%s: Process tracking program %s is not running\n", fn, kModuleName);
    }
    cfgErrno(0);
    return 0;
}

int Startd::process_tracking_load() {
    set_process_tracking_path();
    setEuid(0);
    int access_rc = ::access(process_tracking_path_.data(), R_OK | X_OK);
    int err = errno;
    unsetEuid();
    if (access_rc != 0) {
        dprintfx(D_ALWAYS, "Unable to access process tracking program %s, errno=%d [%s]\n",
                 process_tracking_path_.data(), err, std::strerror(err));
        exit(1);
    }
    // The module program is run directly, never through a shell: its path is a setting.
    string dir_arg = "--dir=" + tracking_dir();
    Process module;
    int pid = module.spawnl(nullptr, -1, nullptr, process_tracking_path_.data(), "Kelda_proctrk",
                            dir_arg.data(), static_cast<const char*>(nullptr));
    int status = pid > 0 ? module.wait() : -1;
    int rc = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Failed to start process tracking program %s, rc=%i. Startd exiting!\n",
                 process_tracking_path_.data(), rc);
        exit(1);
    }
    // The program detaches its tracker and exits: the tracker's pid is in its pt_module file.
    int version = 0;
    int tracker = 0;
    module_running(version, &tracker);
    dprintfx(D_ALWAYS, "Successfully started process tracking program %s, pid %d.\n",
             process_tracking_path_.data(), tracker);
    process_tracking_loaded_ = true;
    return 0;
}

int Startd::process_tracking_version_check() {
    string text = kz_format("%d,%d", 3, kInterfaceVersion);
    if (send_process_tracking_cmd(text.data(), 0) < 1) {
        return -1;
    }
    // The module refuses another interface version by serving its own: the version it names must be ours.
    int version = 0;
    if (!module_running(version) || version != kInterfaceVersion) {
        cfgErrno(EPROTO);
        return -1;
    }
    return 0;
}

int Startd::process_tracking_register_startd() {
    static const char* fn = "int Startd::process_tracking_register_startd()";
    string text = kz_format("%d,%d", 0, static_cast<int>(::getpid()));
    if (send_process_tracking_cmd(text.data(), 0) < 1) {
        dprintfx(D_ALWAYS,
                 "%s: Failed to register startd pid %d with process tracking module. Startd exiting!\n", fn,
                 static_cast<int>(::getpid()));
        exit(1);
    }
    dprintfx(D_ALWAYS, "%s: Startd pid %d has been registered with process tracking module.\n", fn,
             static_cast<int>(::getpid()));
    return 0;
}

void Startd::KE_ErrorMail() {
    dprintfx(D_FULLDEBUG, "Reporting Kernel Extension failure to administrators.\n");
    dprintfx(D_FULLDEBUG, "A different version of the Kernel Extension was detected.  Reboot node. \n");
    string host = StartdMachine::localName();
    std::vector<string> lines;
    lines.push_back(
        kz_format("A different version of the Kernel Extension was detected.  You will need to reboot "
                  "the node,\"%s\", to get the correct Kernel Extension into effect.\n\n",
                  host.data()));
    mail_administrators("Keldane KE Problem\n", lines);
}

void Startd::process_tracking_start() {
    if (!tracking_on()) {
        return;
    }
    set_process_tracking_path();
    int rc = process_tracking_query_load();
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "Unable to start processing tracking. process_tracking_query_load failed with rc=%i "
                 "errno=%i. Startd "
                 "exiting!\n",
                 rc, cfgErrno());
        exit(1);
    }
    if (!process_tracking_loaded_) {
        process_tracking_load();
    }
    rc = process_tracking_version_check();
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "%s Unable to start process tracking. Process tracking version check failed, rc=%i "
                 "errno=%i. Startd "
                 "exiting!\n",
                 dprintf_command(), rc, cfgErrno());
        KE_ErrorMail();
        exit(1);
    }
    process_tracking_register_startd();
}

int Startd::process_tracking_register_job(int starter_pid) {
    static const char* fn = "int Startd::process_tracking_register_job(int)";
    if (!tracking_on()) {
        return 0;
    }
    dprintfx(D_STEP, "%s: Registering job with starter pid = %d with process tracking.\n", fn, starter_pid);
    string text = kz_format("%d,%d", 2, starter_pid);
    // The module acts on the command when it reads it: the starter counts as tracked once it is listed.
    if (send_process_tracking_cmd(text.data(), 0) < 1 || !wait_listed(starter_pid, true, 2000)) {
        dprintfx(D_ALWAYS, "%s: Failed to register starter pid %d with process tracking module.\n", fn,
                 starter_pid);
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: Starter pid %d has been registered with process tracking module.\n", fn,
             starter_pid);
    return 0;
}

int Startd::process_tracking_rekey_job(int old_starter_pid, int new_starter_pid) {
    static const char* fn = "int Startd::process_tracking_rekey_job(int, int)";
    if (!tracking_on() || !listed(old_starter_pid)) {
        return 0;
    }
    string text = kz_format("%d,%d,%d", 8, old_starter_pid, new_starter_pid);
    if (send_process_tracking_cmd(text.data(), 0) < 1 || !wait_listed(new_starter_pid, true, 2000)) {
        dprintfx(D_ALWAYS,
                 "%s: Failed to move the job of starter pid %d to starter pid %d in process tracking.\n", fn,
                 old_starter_pid, new_starter_pid);
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: The job of starter pid %d is tracked under starter pid %d.\n", fn,
             old_starter_pid, new_starter_pid);
    return 0;
}

int Startd::process_tracking_kill_job(int starter_pid) {
    static const char* fn = "int Startd::process_tracking_kill_job(int)";
    if (!tracking_on() || !listed(starter_pid)) {
        return 0;
    }
    string text = kz_format("%d,%d", 7, starter_pid);
    // The tracker takes the job off its list once every process of it has ended.
    if (send_process_tracking_cmd(text.data(), 3) < 1 ||
        !wait_listed(starter_pid, false, kTrackerKillWaitMs)) {
        dprintfx(D_ALWAYS, "%s: Failed to kill the job with starter pid %d through process tracking.\n", fn,
                 starter_pid);
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: Killed every process of the job with starter pid %d.\n", fn, starter_pid);
    return 0;
}

int Startd::process_tracking_suspend_job(int pid, int ignore_state) {
    static const char* fn = "int Startd::process_tracking_suspend_job(int, int)";
    if (!tracking_on()) {
        return 0;
    }
    string text = kz_format("%d,%d,%d", 4, pid, ignore_state);
    if (send_process_tracking_cmd(text.data(), 3) < 1) {
        dprintfx(D_ALWAYS, "%s: Failed to suspend job with starter pid %d ignore_state %d.\n", fn, pid,
                 ignore_state);
        return -1;
    }
    dprintfx(D_STEP, "%s: Suspended job with starter pid %d and ignore_state %d.\n", fn, pid, ignore_state);
    return 0;
}

int Startd::process_tracking_resume_job(int pid, int ignore_state) {
    static const char* fn = "int Startd::process_tracking_resume_job(int, int)";
    if (!tracking_on()) {
        return 0;
    }
    string text = kz_format("%d,%d,%d", 5, pid, ignore_state);
    if (send_process_tracking_cmd(text.data(), 3) < 1) {
        dprintfx(D_ALWAYS, "%s: Failed to resume job with starter pid %d ignore_state %d.\n", fn, pid,
                 ignore_state);
        return -1;
    }
    dprintfx(D_STEP, "%s: Resumed job with starter pid %d and ignore_state %d.\n", fn, pid, ignore_state);
    return 0;
}

int Startd::process_tracking_set_state(int pid, int state) {
    static const char* fn = "int Startd::process_tracking_set_state(int, int)";
    if (!tracking_on()) {
        return 0;
    }
    string text = kz_format("%d,%d,%d", 6, pid, state);
    if (send_process_tracking_cmd(text.data(), 0) < 1) {
        dprintfx(D_ALWAYS, "%s: Failed to change state to %08x for job with starter pid %d.\n", fn, state,
                 pid);
        return -1;
    }
    dprintfx(D_STEP, "%s: State for job with starter pid %d was set to %08x.\n", fn, pid, state);
    return 0;
}

void Startd::process_tracking_get_starter_list() {
    static const char* fn = "void Startd::process_tracking_get_starter_list()";
    if (!tracking_on()) {
        return;
    }
    std::vector<std::pair<int, int>> jobs;
    if (!read_list(jobs)) {
        dprintfx(D_ALWAYS, "%s: Failed to read starter count from %s, errno=%d [%s]\n", fn,
                 list_file().data(), errno, std::strerror(errno));
        return;
    }
    for (auto& [pid, state] : jobs) {
        dprintfx(D_STEP, "%s: process tracking reports starter with pid=%d,st=%08x\n", fn, pid, state);
        StepRef step = starter_table_->getEntryByPid(pid, fn);
        if (!step) {
            dprintfx(D_ALWAYS, "%s: step with starter pid %d not found in StarterTable\n", fn, pid);
            continue;
        }
        if ((state & ~0xff) == 0x200) {
            dprintfx(D_ALWAYS, "%s: the job of starter pid %d is stopped.\n", fn, pid);
        }
    }
}

void Startd::kill_starter_tree(int starter_pid) {
    if (starter_pid <= 0) {
        return;
    }
    setEuid(0);
    if (!tracking_on()) {
        // A process killed cannot fork any more: each round finds only what was forked during the last.
        for (int round = 0; round < 100; ++round) {
            ProcessTable now;
            if (now.walk_trees({starter_pid}) == 0) {
                break;
            }
            int killed = 0;
            for (int pid : now.descendants(starter_pid)) {
                const ProcessTableEntry* e = now.find(pid);
                if (e != nullptr && e->info.state != 'Z' && e->info.state != 'X') {
                    dprintfx(D_ALWAYS, "Sending SIGKILL to %d, a process of the step of starter %d\n", pid,
                             starter_pid);
                    ::kill(pid, SIGKILL);
                    ++killed;
                }
            }
            if (killed == 0) {
                break;
            }
        }
    }
    ::kill(starter_pid, SIGKILL);
    unsetEuid();
}
