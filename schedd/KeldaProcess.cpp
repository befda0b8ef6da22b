/*
 * Runs a program as the administrator account, with the work split around the fork. The
 * constructor resolves the account and start() builds the shell line, both kept in the object; in
 * the child, initialize() switches identity and execIt() hands the stored line to the shell.
 * start() must therefore run before execIt() reads command_.
 */
#include "schedd/KeldaProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MasterConfig.h"

namespace {

constexpr const char* kDefaultAdmin = "kelda";
constexpr int kChildFailure = 255;

// Writes a line in the child (no allocation).
void child_line(int fd, const char* format, const char* text, int number) {
    char line[512];
    // The format must match the branch: a string then an int with text, a lone int when text is
    // null.
    int n = text != nullptr ? std::snprintf(line, sizeof line, format, text, number)
                            : std::snprintf(line, sizeof line, format, number);
    // snprintf returns the untruncated length, so a 600-character result is written as the 511
    // characters that fit.
    if (n > 0) {
        (void)!::write(fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
    }
}

}  // namespace

std::string KeldaProcess::administratorAccount() {
    KzMasterConfig* m = KzConfig::masterConfig();
    // An empty user_id counts as unset and gives the default name.
    if (m != nullptr && m->user_id.length() > 0) {
        return std::string(m->user_id.data(), m->user_id.length());
    }
    return kDefaultAdmin;
}

KeldaProcess::KeldaProcess() : account_(administratorAccount()) {
    if (identity_.lookup(account_.c_str()) == 0) {
        uid_ = static_cast<int>(identity_.uid());
        gid_ = static_cast<int>(identity_.gid());
    }
}

int KeldaProcess::initialize() {
    // A group of its own, so that a run killed at its time limit takes what it started with it.
    ::setpgid(0, 0);
    if (::geteuid() != 0 && ::seteuid(0) != 0) {
        child_line(2, "Error: cannot set uid to %d. errno = %d\n", nullptr, 0);
        ::_exit(kChildFailure);
    }
    if (identity_.apply() == 0) {
        return 0;
    }
    // Saved at once, since the calls below can overwrite errno before it is logged.
    const int error = errno;
    if (dprintf_flag_is_set(D_CREDENTIAL)) {
        int fd =
            ::open("/tmp/setpcred_failure", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            child_line(fd, "DANGER, setpcred(%s, HarrierCredOverride), FAILED with errno = %d.\n",
                       account_.c_str(), error);
            ::fsync(fd);
            ::close(fd);
        }
    }
    ::_exit(kChildFailure);
}

std::string ZidoraKeldaProcess::shellCommand(char* const* argv) {
    // The shell gives way to the program: its status and its signals are the program's own.
    std::string line = "exec";
    // A null argv yields just "exec"; an empty word still yields '' and keeps its place.
    for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
        line += " '";
        for (const char* p = argv[i]; *p != '\0'; ++p) {
            if (*p == '\'') {
                // Closes the quotes, adds an escaped quote and reopens them: it's becomes
                // 'it'\''s'.
                line += "'\\''";
            } else {
                line += *p;
            }
        }
        line += '\'';
    }
    return line;
}

int ZidoraKeldaProcess::start(SynchronizationEvent* event, FileDesc** fds, const char* path,
                              char* const* argv) {
    command_ = shellCommand(argv);
    return Process::open(event, fds, path, argv);
}

int ZidoraKeldaProcess::execIt() {
    ::execl("/bin/sh", "sh", "-c", command_.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails.
    return -1;
}
