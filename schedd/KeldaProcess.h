// KeldaProcess: a child program that the job manager runs under the administrator account (the master
// configuration file's KeldaUserid): the checkpoint clean-up program, the cluster_metric and
// cluster_user_mapper installation exits and kzrq -s.
//
// The account is resolved when the object is made (in the parent: nothing is looked up between fork and
// exec); uid() and gid() are -1 when it does not exist. In the child, initialize() regains root when only
// the effective uid was switched away from it, then takes the account (groups, gid, uid, checked). When
// either fails the child ends with exit status 255 (exit code -1 to the installation exits) before the
// program runs; a failure to take the account is also appended to /tmp/setpcred_failure (never through a
// symbolic link) when credential debugging (D_CREDENTIAL) is on.
//
// Each child leads a process group of its own (ExitRun kills the group of a run past its time limit).
//
// ZidoraKeldaProcess runs the program through the shell: start() builds, in the parent, the command line
// "sh -c" is given, "exec" and every word (the program path included) in single quotes, so that a word
// with blanks or shell characters reaches the program as one unchanged argument and nothing in it is run.
#pragma once

#include <sys/types.h>

#include <string>

#include "kzrapi/process/Process.h"
#include "kzrapi/process/UserIdentity.h"

class KeldaProcess : public Process {
public:
    KeldaProcess();
    ~KeldaProcess() override = default;

    // The administrator account's name: KeldaUserid of the master configuration file, "kelda" without it.
    static std::string administratorAccount();

    int uid() const { return uid_; }
    int gid() const { return gid_; }

    // Process::open with three pipes (the way each class starts its program).
    virtual int start(SynchronizationEvent* event, FileDesc** fds, const char* path, char* const* argv) {
        return open(event, fds, path, argv);
    }

    int initialize() override;

private:
    int uid_ = -1;
    int gid_ = -1;
    UserIdentity identity_;
    std::string account_;
};

class ZidoraKeldaProcess : public KeldaProcess {
public:
    // Process::open with the command line of argv built first (the argument vector is only used for it).
    int start(SynchronizationEvent* event, FileDesc** fds, const char* path, char* const* argv) override;

    // "exec 'word' 'word' ...": every word in single quotes, a quote inside a word as '\''.
    static std::string shellCommand(char* const* argv);

    int execIt() override;

private:
    std::string command_;
};
