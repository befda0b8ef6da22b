// The switch-table error command: split into words, resolved against a fixed search path, started as
// root with a clean environment, and killed at its time limit.
#include "startd/SwitchTableErrorAction.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <sstream>
#include <string>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/process/ArgList.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/process/ProcessMgr.h"
#include "kzrapi/thread/Thread.h"

namespace {

constexpr int kDefaultLimit = 60;

// The child's environment: nothing of the daemon's.
char kPathEntry[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char kHomeEntry[] = "HOME=/";
// The entries are writable arrays because execve() takes pointers to non-const char; the null ends
// the list. The PATH entry repeats kSearchPath, so a change to one must be made to the other.
char* const kCleanEnvironment[] = {kPathEntry, kHomeEntry, nullptr};

class ActionProcess : public Process {
public:
    // Takes the place of the normal exec so that the child gets the clean environment. execve()
    // searches no PATH, so the path must be resolved before the spawn.
    int execIt() override { return ::execve(request()->path, request()->argv, kCleanEnvironment); }
};

// The program a first word names: itself when it holds a "/", else the first executable file of that
// name in the search path; empty when there is none.
string resolve(const char* word) {
    // Such a word is taken as it stands, without the checks made below.
    if (std::strchr(word, '/') != nullptr) {
        return string(word);
    }
    std::istringstream dirs(SwitchTableErrorAction::kSearchPath);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + word;
        struct stat st {};
        // A directory can pass the X_OK test too, so the regular file test is needed. For "ls",
        // /usr/sbin/ls is tried before /usr/bin/ls, and the first match wins.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return string(candidate.c_str());
        }
    }
    return string();
}

// Carries the arguments to the new thread, by value, so that the caller's string may go away
// meanwhile.
struct ActionRun {
    string command_line;
    int limit;
};

void run_on_thread(void* arg) {
    ActionRun* run = static_cast<ActionRun*>(arg);
    SwitchTableErrorAction::run(run->command_line, run->limit);
    delete run;
}

}  // namespace

int SwitchTableErrorAction::run(const string& command_line, int limit_seconds) {
    const int limit = limit_seconds > 0 ? limit_seconds : kDefaultLimit;
    ArgList args;
    if (args.make(command_line.data()) != 0) {
        dprintfx(D_ALWAYS, "action_on_switch_table_error \"%s\" holds no command.\n", command_line.data());
        return -1;
    }
    string path = resolve(args[0]);
    if (path.empty()) {
        dprintfx(D_ALWAYS, "action_on_switch_table_error \"%s\": no program %s in %s.\n", command_line.data(),
                 args[0], kSearchPath);
        return -1;
    }
    ProcessMgr::install();
    ActionProcess child;
    // Root whatever effective user the calling thread has switched to.
    if (child.set_identity(0, 0, nullptr, 0) != 0 ||
        child.spawnv(nullptr, 0, nullptr, path.data(), args.argv()) < 0) {
        // Saved before logging, since the log call may itself change errno.
        int err = errno;
        dprintfx(D_ALWAYS, "action_on_switch_table_error \"%s\" could not be started: %s\n",
                 command_line.data(), std::strerror(err));
        return -1;
    }
    bool killed = false;
    // wait_for() takes milliseconds: the default of 60 seconds becomes 60000.
    if (!child.wait_for(limit * 1000)) {
        // True just when the signal could be sent. If it could not, for instance because the child
        // had already ended, the end is logged from the wait status instead.
        killed = child.kill(SIGKILL) == 0;
    }
    // Needed after a kill as well: it collects the child and gives the status that the messages
    // below are chosen by.
    int status = child.wait();
    if (killed) {
        dprintfx(D_ALWAYS,
                 "action_on_switch_table_error \"%s\" ran past its limit of %d seconds and was killed.\n",
                 command_line.data(), limit);
    } else if (WIFSIGNALED(status)) {
        dprintfx(D_ALWAYS, "action_on_switch_table_error \"%s\" ended by signal %d.\n", command_line.data(),
                 WTERMSIG(status));
    } else {
        dprintfx(D_ALWAYS, "action_on_switch_table_error \"%s\" ended with exit status %d.\n",
                 command_line.data(), child.exit_code());
    }
    // This is the raw wait status, not the exit code: on Linux, exit code 3 comes back as 768.
    // Callers need the WIFEXITED family of macros to read it.
    return status;
}

int SwitchTableErrorAction::start(const string& command_line, int limit_seconds) {
    ActionRun* run = new ActionRun{command_line, limit_seconds};
    int rc = Thread::start(Thread::default_attrs, &run_on_thread, run, 0, "action_on_switch_table_error");
    // Once the thread has started, run_on_thread() owns the ActionRun and deletes it. When the
    // start fails nobody else will, so it is deleted here.
    if (rc < 0) {
        delete run;
        dprintfx(D_ALWAYS, "Can't start a thread for action_on_switch_table_error \"%s\". rc = %d\n",
                 command_line.data(), rc);
        return -1;
    }
    return 0;
}
