// Finding the running master daemon without a shell: the processes of /proc whose executable
// (/proc/PID/exe) is the configured Kelda_master program, in ascending pid order.
//
// The master program's path is the master configuration file's "KeldaMasterProgram" setting when it has
// one, else "Kelda_master" in the directory of the configurator's own executable (the installed binaries
// stand side by side). The setting comes from the master configuration record the run already read, not
// from another reading of the file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct KzMasterConfig;

namespace configurator {

// The pids of the processes whose executable is program (compared after resolving symbolic links).
std::vector<pid_t> findProcessesOf(const std::string& program);

// The path of the master program: the setting of the master configuration record (when given), else
// Kelda_master beside this process's executable.
std::string masterProgramPath(const KzMasterConfig* master);

}  // namespace configurator
