/*
 * Runs one daemon through its life: configuration and check, start, wait for its end, restart or
 * giving up. startDaemonThread takes a reference and starts startDaemon, which runs the loop in
 * runDaemon, reports the result through the host and drops the reference. Other threads steer the
 * loop only through the state lock: terminateDaemon clears the keep-running flag,
 * decrementRestartCount lowers the count the loop raises. validate has to come before the thread,
 * since it loads the name, program and limit that the loop uses.
 */
#include "master/daemons/DaemonProcess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kzrapi/base/ErrorLog.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/net/SemaphoreConfig.h"
#include "kzrapi/process/UserIdentity.h"
#include "kzrapi/thread/Thread.h"

namespace {

constexpr unsigned int kConfigRecord = 0x7e329831;
constexpr unsigned int kStartedRecord = 0xaf2764d6;
constexpr unsigned int kDiedRecord = 0xfdd5fa3a;

// Execute permission for the master's real user, as kz_accessx(path, 1, 0) checks it.
int can_execute(const string& path, int& err) {
    // errno is saved at once, before another call can change it; it means something only when rc
    // is not 0.
    int rc = ::access(path.data(), X_OK);
    err = rc == 0 ? 0 : errno;
    return rc;
}

}  // namespace

DaemonProcess::DaemonProcess(DaemonHost& host) : host_(host) {
    // No child yet: the exit event stands posted.
    exit_event_.post(0);
}

DaemonProcess::~DaemonProcess() = default;

int DaemonProcess::get_ref(const char*) {
    ref_lock_.p();
    int n = ++ref_count_;
    ref_lock_.v();
    return n;
}

// The lock is a member, so it is released before the object may delete itself. The count is
// returned from a local copy, which stays valid after the delete; at 0 the caller must not touch
// the object again.
int DaemonProcess::rel_ref(const char* who) {
    ref_lock_.p();
    int n = --ref_count_;
    ref_lock_.v();
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s: %s: the reference count of %s fell below 0 (%s).\n", dprintf_command(),
                 "int DaemonProcess::rel_ref(const char*)", name_.data(), who != nullptr ? who : "");
        std::abort();
    }
    if (n == 0) {
        delete this;
    }
    return n;
}

int DaemonProcess::display_ref() const {
    return ref_count_;
}

void DaemonProcess::configParms() {
    comm_dir_ = host_.daemonCommDirectory();
    restart_limit_ = host_.restartsPerHour();
}

void DaemonProcess::configFrom(const char* name, KzKw program, KzKw log, KzKw core) {
    // The qualified call is needed: a plain configParms() would go to the subclass, which calls
    // configFrom again, without end.
    DaemonProcess::configParms();
    name_ = name;
    const KzStanza* v = KzConfig::local_values();
    // Without a stanza the program, log and directory keep their earlier values; on a new object
    // the program is then empty and validate answers -1.
    if (v == nullptr) {
        return;
    }
    program_ = v->get_string(program);
    log_file_ = v->get_string(log);
    core_dir_ = v->get_string(core);
}

// Stops at the first fault, so one call reports one reason. The log file only has to be named;
// whether it can be written is not tested here.
int DaemonProcess::checkProgram(const string& name, const string& program, const string& log) {
    if (program.empty()) {
        ZorixErrorLog(kConfigRecord, __FILE__, __LINE__, "%s not specified in config file.", name.data());
        dprintfx(D_ALWAYS, "%s not specified in config file.\n", name.data());
        return -1;
    }
    int err = 0;
    int rc = can_execute(program, err);
    if (rc != 0) {
        ZorixErrorLog(kConfigRecord, __FILE__, __LINE__, "%s=%s: cannot execute.", name.data(),
                      program.data());
        dprintfx(D_ALWAYS, "%s=%s: cannot execute. accessx rc = %d, errno = %d\n", name.data(),
                 program.data(), rc, err);
        return -1;
    }
    if (log.empty()) {
        ZorixErrorLog(kConfigRecord, __FILE__, __LINE__, "%s log not specified in config file.", name.data());
        dprintfx(D_ALWAYS, "%s log not specified in config file.\n", name.data());
        return -1;
    }
    return 1;
}

int DaemonProcess::validate() {
    configParms();
    return checkProgram(name_, program_, log_file_);
}

void DaemonProcess::commandLine(std::vector<string>& argv) {
    argv = {name_, "-f", "-c", comm_dir_};
    if (!core_dir_.empty()) {
        argv.push_back("-C");
        argv.push_back(core_dir_);
    }
}

// The argv entries point into the strings of words, so words must stay unchanged and alive until
// spawnv returns.
int DaemonProcess::spawn() {
    std::vector<string> words;
    commandLine(words);
    string program = program_;
    std::vector<char*> argv;
    for (string& w : words) {
        argv.push_back(const_cast<char*>(w.data()));
    }
    argv.push_back(nullptr);
    // Set before the fork so that the child inherits the value for its check in initialize.
    parent_ = ::getpid();
    return spawnv(&exit_event_, -1, nullptr, program.data(), argv.data());
}

// The order matters: the signal is requested first, then the parent is compared. A parent that
// dies after the request triggers the signal; one that died earlier shows up as a different
// getppid().
int DaemonProcess::initialize() {
    // In the child: nothing but system calls. A parent that ended between the fork and this call is
    // seen as a parent other than the one that forked: the daemon is not started then.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent_) {
        return -1;
    }
    return 0;
}

void DaemonProcess::exec_failure() {
    // In the child: nothing but write(2).
    int err = errno;
    char text[600];
    // snprintf returns the full length even when it cuts the text: for n = 700 only the 599 bytes
    // in the buffer are written.
    int n = std::snprintf(text, sizeof text, "Error: exec of %s process failed, errno = %d.\n", name_.data(),
                          err);
    if (n > 0) {
        ssize_t ignored =
            ::write(2, text, static_cast<size_t>(n < static_cast<int>(sizeof text) ? n : sizeof text - 1));
        (void)ignored;
    }
}

// The flag is cleared even when no child runs, which stops a thread that is about to start or
// restart one. The thread needs the same lock before it looks at the flag, so it cannot take this
// death for a crash. Nothing here sets the flag back to 1.
void DaemonProcess::terminateDaemon() {
    static const char* fn = "void DaemonProcess::terminateDaemon()";
    state_lock_.lock_write(fn, name_.data());
    keep_running_ = 0;
    if (running()) {
        kill(SIGTERM);
    }
    state_lock_.release(fn, name_.data());
}

// The restart count and the values held by this object stay as they are; with no child running the
// call does nothing.
void DaemonProcess::reconfigDaemon() {
    static const char* fn = "void DaemonProcess::reconfigDaemon()";
    state_lock_.lock_write(fn, name_.data());
    if (running()) {
        kill(SIGHUP);
    }
    state_lock_.release(fn, name_.data());
}

// When this brings the count from 1 to 0, the next death is mailed again.
void DaemonProcess::decrementRestartCount() {
    static const char* fn = "void DaemonProcess::decrementRestartCount()";
    state_lock_.lock_write(fn, name_.data());
    if (restart_count_ > 0) {
        --restart_count_;
    }
    state_lock_.release(fn, name_.data());
}

// The answer is a copy taken under the lock and may be out of date once the caller has it.
int DaemonProcess::restartCount() {
    state_lock_.pr();
    int n = restart_count_;
    state_lock_.v();
    return n;
}

bool DaemonProcess::keepRunning() {
    state_lock_.pr();
    bool on = keep_running_ != 0;
    state_lock_.v();
    return on;
}

int DaemonProcess::startDaemonThread() {
    static const char* fn = "int DaemonProcess::startDaemonThread()";
    if (host_.noDaemons()) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", program_.data());
        return 0;
    }
    // Taken on behalf of the new thread before it exists, so the object cannot vanish before the
    // thread first uses it.
    int n = get_ref(fn);
    dprintfx(D_LOCKING, "%s : %s reference count incremented to %d\n", fn, name_.data(), n);
    int rc = Thread::start(Thread::default_attrs, &DaemonProcess::startDaemon, this, 0, name_.data());
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", name_.data(), rc);
        rel_ref(fn);
        host_.threadStartFailed(name_, rc);
        return rc;
    }
    return 0;
}

void DaemonProcess::startDaemon(void* arg) {
    static const char* fn = "static void DaemonProcess::startDaemon(void*)";
    auto* d = static_cast<DaemonProcess*>(arg);
    int rc = d->runDaemon();
    if (rc == LIMIT_EXCEEDED) {
        d->host_.mailExceededRestarts(d->name_);
    }
    // The mail about the limit goes out before this call, because endDaemon may make the master
    // shut down.
    d->endDaemon(rc);
    // Copied because rel_ref may delete the object, and the name is still needed for the log line.
    string name = d->name_;
    int n = d->rel_ref(fn);
    dprintfx(D_LOCKING, "%s : %s reference count decremented to %d\n", fn, name.data(), n);
}

// The state lock is held for writing at the top of each round and at every break, so the one
// release after the loop serves all ways out. A new exit from the loop must keep to this.
int DaemonProcess::runDaemon() {
    static const char* fn = "int DaemonProcess::runDaemon()";
    dprintfx(D_SCHEDULER, "Entering %s\n", fn);
    const string machine = host_.hostName();
    state_lock_.lock_write(fn, name_.data());
    int result = STOPPED;
    for (;;) {
        // Catches a stop that came before the first start: no child is spawned, and the event is
        // left posted for whoever waits on it.
        if (!keep_running_) {
            if (!exit_event_.posted()) {
                exit_event_.post(0);
            }
            result = STOPPED;
            break;
        }
        if (!exit_event_.posted()) {
            exit_event_.post(0);
        }
        // The reset must come before the spawn. A child that ends at once would otherwise have its
        // post wiped out, and the wait below would never return.
        exit_event_.reset();
        // The effective user is 0 only around the spawn and is put back before the result is
        // looked at, so the failure path is covered too.
        setEuid(0);
        int pid = spawn();
        unsetEuid();
        if (pid < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", name_.data());
            // No child exists to cause the post, so the thread does it itself.
            if (!exit_event_.posted()) {
                exit_event_.post(0);
            }
            result = SPAWN_FAILED;
            break;
        }
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", name_.data(), pid);
        ZorixErrorLog(kStartedRecord, __FILE__, __LINE__, "Started %s, pid and pgroup = %d", name_.data(),
                      pid);
        // Released for the whole life of the child, so that terminateDaemon and reconfigDaemon can
        // get the lock and signal it.
        state_lock_.release(fn, name_.data());

        exit_event_.wait();
        const int wait_status = status();

        state_lock_.lock_read(fn, name_.data());
        // Decided before the count is raised: the first death finds 0 and mails, the next finds 1
        // and does not, unless the count was lowered in between.
        bool mail = keep_running_ && !(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL) &&
                    restart_count_ == 0;
        state_lock_.release(fn, name_.data());
        if (mail) {
            // Taken only after the state lock is released, so the thread does not hold both. It
            // covers the obituary alone.
            SemaphoreConfig& config = host_.configurationLock();
            config.lockRead(fn);
            host_.obituary(wait_status, name_, program_, log_file_);
            config.unlock(fn);
        }

        state_lock_.lock_write(fn, name_.data());
        // Looked at again because a stop may have come during the mail; such a death is neither
        // logged nor counted.
        if (!keep_running_) {
            result = STOPPED;
            break;
        }
        if (WIFSIGNALED(wait_status)) {
            dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n",
                     name_.data(), machine.data(), WTERMSIG(wait_status));
        } else {
            // An exit with status 0 also comes here and counts as a death like any other.
            dprintfx(D_ALWAYS,
                     "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     name_.data(), program_.data(), machine.data(), WEXITSTATUS(wait_status));
        }
        ZorixErrorLog(kDiedRecord, __FILE__, __LINE__, "The %s (process %d) died.\n", name_.data(), pid);
        ++restart_count_;
        // With a limit of 3 and no decrements, deaths 1 to 3 lead to a restart and the fourth
        // makes 4 > 3 and ends the loop. With a limit of 0 the first death ends it.
        if (restart_count_ > restart_limit_) {
            result = LIMIT_EXCEEDED;
            break;
        }
    }
    state_lock_.release(fn, name_.data());
    dprintfx(D_SCHEDULER, "Leaving %s\n", fn);
    return result;
}

// STOPPED passes without a word to the host, since it follows from a requested stop.
void DaemonProcess::endDaemon(int rc) {
    if (rc == SPAWN_FAILED || rc == LIMIT_EXCEEDED) {
        host_.daemonFailed(name_, rc);
    }
}
