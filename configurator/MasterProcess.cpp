/*
 * Identifies processes by the executable they run, not by a command name. masterProgramPath()
 * supplies the path to look for and findProcessesOf() compares it with the link of each process in
 * /proc; both read such links through exeOf(). Failures come back as empty strings or lists, not
 * as errors.
 */
#include "configurator/MasterProcess.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kzrapi/config/MasterConfig.h"

namespace configurator {

namespace {

// The /proc links name the real file, so a path through a symbolic link would not match
// unresolved. A path that cannot be resolved is compared as given.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) != nullptr) {
        return buffer;
    }
    return path;
}

std::string exeOf(const char* pid_text) {
    std::string link = std::string("/proc/") + pid_text + "/exe";
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    // readlink() adds no terminator, hence the byte kept free above. A process that has ended
    // gives an empty string.
    if (n <= 0) {
        return {};
    }
    buffer[n] = '\0';
    return buffer;
}

}  // namespace

std::vector<pid_t> findProcessesOf(const std::string& program) {
    std::vector<pid_t> pids;
    if (program.empty()) {
        return pids;
    }
    std::string wanted = resolved(program);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (struct dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9' || std::strspn(name, "0123456789") != std::strlen(name)) {
            continue;
        }
        // A replaced or deleted binary reads as "path (deleted)" and does not match.
        if (exeOf(name) == wanted) {
            pids.push_back(static_cast<pid_t>(std::atol(name)));
        }
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string masterProgramPath(const KzMasterConfig* master) {
    if (master != nullptr && !master->master_program.empty()) {
        return master->master_program.data();
    }
    std::string self = exeOf("self");
    std::string::size_type slash = self.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    // The slash is kept: for /usr/sbin/prog it is at 9, so the first 10 characters, /usr/sbin/,
    // precede the name.
    return self.substr(0, slash + 1) + "Kelda_master";
}

}  // namespace configurator
