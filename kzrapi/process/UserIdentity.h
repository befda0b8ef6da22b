// Switching identity: the account a child program runs as, and the effective-uid switch that daemon
// threads make around file access.
//
// UserIdentity is resolved in the parent (the password and group files are read there, never in a child
// between fork and exec) and applied in the child: supplementary groups, then the group id, then the user
// id, each checked, and then checked again as a whole (real, effective and saved ids, the group list, and
// that root cannot be taken back). A failure at any step is an error; the caller must not run the program.
//
// setEuid / unsetEuid switch the effective uid of the calling thread only (the kernel keeps credentials per
// thread; the switch is made with the raw system call, so the other threads of the daemon keep theirs). The
// file-system uid follows the effective uid, so files are opened, created and checked as that user.
#pragma once

#include <sys/types.h>

#include <vector>

#include "kzrapi/base/kzstring.h"

class UserIdentity {
public:
    UserIdentity() = default;

    // A command that runs as its user and must never borrow rights (kzsubmit, kzjob): started set-user-ID
    // or set-group-ID by mistake, it gives them up for good (real, effective and saved ids become the real
    // ones) before it reads anything or proves itself to a daemon. False when that failed.
    static bool keepOnlyRealIds();

    // The account of that name or uid: its uid, primary gid and every group it belongs to (the primary one
    // included), through the process's look-up cache (LookupCache.h: what it read up to a minute ago). 0, or
    // -1 with errno ESRCH when there is no such account (or another errno when the lookup itself failed); on
    // failure the identity is left invalid.
    int lookup(const char* name);
    int lookup(uid_t uid);
    // An identity given outright (a credential that carries its own groups); no account is needed. The list
    // may be empty (count 0). 0, or -1 with errno EINVAL (identity invalid) for uid or gid -1 or a negative
    // count.
    int set(uid_t uid, gid_t gid, const gid_t* groups, int count, const char* name = nullptr);

    bool valid() const { return valid_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // The account name (empty for an identity given by ids without a name).
    const string& name() const { return name_; }
    const std::vector<gid_t>& groups() const { return groups_; }

    // Takes this identity in the calling process: regains root first when only the effective uid was
    // switched away from it, then setgroups, setresgid, setresuid, then checks the result. Meant for a child
    // between fork and exec: it makes system calls only and allocates nothing. 0, or -1 with errno (EINVAL
    // for an invalid identity, EPERM when the check finds the switch incomplete). *step (when given) names
    // the step that failed: "setgroups", "setgid", "setuid" or "check".
    int apply(const char** step = nullptr) const;

private:
    bool valid_ = false;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    string name_;
    std::vector<gid_t> groups_;
};

// Switches the calling thread's effective uid to uid (going through root when it is neither root nor uid
// now). The thread's effective uid before its first switch is remembered for unsetEuid. 0, or -1 with
// errno (the effective uid is then unchanged).
int setEuid(uid_t uid);
// Switches the calling thread back to the effective uid it had before setEuid; nothing when it made no
// switch. 0, or -1 with errno.
int unsetEuid();
