// Credential's identity steps (declared in kzrapi/model/Credential.h): a root process takes on the owner of
// a job. The account comes from this machine's password and group databases; the credential only names it.
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/process/LookupCache.h"
#include "kzrapi/process/UserIdentity.h"

namespace {

// Root again for the next privileged step: the real and saved uid are still 0 until the last step.
bool regain_root() {
    // The kernel permits this change while 0 is still the real or saved uid; -1 leaves an id as it
    // is.
    return ::geteuid() == 0 || ::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0;
}

// Back to the owner's effective uid after a privileged step.
bool drop_to(uid_t uid) {
    return ::setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0 && ::geteuid() == uid;
}

}  // namespace

// Runs one step with effective uid 0 and goes back to the owner's uid whether or not the step
// worked. The step must return 0, or nonzero with errno set.
int Credential::as_root(const char* call, const std::function<int()>& step) {
    const uid_t uid = static_cast<uid_t>(switch_uid_);
    if (!regain_root() || step() != 0) {
        // Saved before drop_to(), whose own system calls can overwrite errno.
        switch_errno_ = errno;
        switch_call_ = call;
        drop_to(uid);
        return SWITCH_SYSTEM;
    }
    if (!drop_to(uid)) {
        switch_errno_ = errno;
        switch_call_ = "setresuid";
        return SWITCH_SYSTEM;
    }
    return 0;
}

// Comes first: resolves the account and takes on its effective uid. setCredentials() and
// setGroups() follow, and setProcessCredentials() ends the sequence. switch_uid_ stays -1 until
// the last line here, so after a failure the later steps answer SWITCH_ORDER.
int Credential::setUserEuid() {
    switch_uid_ = -1;
    switch_errno_ = 0;
    switch_call_ = "";
    if (user_.empty()) {
        return SWITCH_NO_USER;
    }
    UserIdentity account;
    if (account.lookup(user_.data()) != 0) {
        switch_errno_ = errno;
        return switch_errno_ == ESRCH ? SWITCH_UNKNOWN_USER : SWITCH_SYSTEM;
    }
    // Tested before the mismatch below: a credential with uid 0 for an account with uid 1001 gives
    // SWITCH_ROOT, not SWITCH_UID_MISMATCH.
    if (account.uid() == 0 || uid_ == 0) {
        return SWITCH_ROOT;
    }
    // A negative uid_ means that the credential gives no uid to compare. The account's uid is kept
    // for errorMsg().
    if (uid_ >= 0 && static_cast<uid_t>(uid_) != account.uid()) {
        switch_account_uid_ = static_cast<int>(account.uid());
        return SWITCH_UID_MISMATCH;
    }
    switch_gid_ = static_cast<int>(account.gid());
    switch_groups_.assign(account.groups().begin(), account.groups().end());
    lookup_cache::Account entry;
    if (lookup_cache::account(account.uid(), entry) == 0) {
        switch_home_ = entry.home;
    }
    // Root is needed first because an unprivileged process can set its effective uid just to one
    // of its current ids.
    if (!regain_root() || !drop_to(account.uid())) {
        switch_errno_ = errno;
        switch_call_ = "setresuid";
        return SWITCH_SYSTEM;
    }
    switch_uid_ = static_cast<int>(account.uid());
    return 0;
}

int Credential::setCredentials() {
    if (switch_uid_ < 0) {
        return SWITCH_ORDER;
    }
    gid_t gid = static_cast<gid_t>(switch_gid_);
    // With primary group 100 and groups {100, 200}, a gid_ of 200 is taken, 300 gives
    // SWITCH_BAD_GROUP, and -1 keeps 100.
    if (gid_ >= 0) {
        const auto wanted = static_cast<unsigned int>(gid_);
        if (std::find(switch_groups_.begin(), switch_groups_.end(), wanted) == switch_groups_.end() &&
            wanted != static_cast<unsigned int>(switch_gid_)) {
            return SWITCH_BAD_GROUP;
        }
        gid = static_cast<gid_t>(gid_);
    }
    const int rc = as_root("setresgid", [gid] { return ::setresgid(gid, gid, gid); });
    // Changed on success alone, because setProcessCredentials() compares the process's gids with
    // this value.
    if (rc == 0) {
        switch_gid_ = static_cast<int>(gid);
    }
    return rc;
}

// Replaces the supplementary groups inherited from the root process with the account's. This needs
// root, so it has to come before setProcessCredentials().
int Credential::setGroups() {
    if (switch_uid_ < 0) {
        return SWITCH_ORDER;
    }
    std::vector<gid_t> groups(switch_groups_.begin(), switch_groups_.end());
    return as_root("setgroups", [&groups] { return ::setgroups(groups.size(), groups.data()); });
}

// Gives up root for good by setting the real, effective and saved uid together. Group changes must
// be done by now, since they need the privilege that is lost here.
int Credential::setProcessCredentials(int) {
    if (switch_uid_ < 0) {
        return SWITCH_ORDER;
    }
    const uid_t uid = static_cast<uid_t>(switch_uid_);
    const gid_t gid = static_cast<gid_t>(switch_gid_);
    if (!regain_root() || ::setresuid(uid, uid, uid) != 0) {
        switch_errno_ = errno;
        switch_call_ = "setresuid";
        return SWITCH_SYSTEM;
    }
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    // The ids are read back from the kernel, so a gid that setCredentials() did not set shows up
    // here as a failure.
    bool ok = ::getresuid(&ru, &eu, &su) == 0 && ::getresgid(&rg, &eg, &sg) == 0 && ru == uid && eu == uid &&
              su == uid && rg == gid && eg == gid && sg == gid;
    // A refusal is the wanted result: once 0 is gone from the three uids, an unprivileged process
    // cannot set it again.
    if (ok && ::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0) {
        // Root could be taken back: the switch did not hold.
        ok = false;
    }
    if (!ok) {
        // No failed call need lie behind this result, so errno may be unrelated; a fixed code and
        // name give errorMsg() something to print.
        switch_errno_ = EPERM;
        switch_call_ = "the identity check";
        return SWITCH_SYSTEM;
    }
    return 0;
}

// Appends to text and returns it; code 0 adds nothing.
string& Credential::errorMsg(int code, const char* program, string& text) const {
    const char* who = program != nullptr ? program : "";
    switch (code) {
        case 0:
            break;
        case SWITCH_NO_USER:
            text += kz_format("%s: the credential names no user.", who);
            break;
        case SWITCH_UNKNOWN_USER:
            text += kz_format("%s: the user %s is not known on this machine.", who, user_.data());
            break;
        case SWITCH_ROOT:
            text += kz_format("%s: the user %s would run as root, which is refused.", who, user_.data());
            break;
        case SWITCH_UID_MISMATCH:
            text += kz_format("%s: the user %s has the uid %d on this machine, the credential names %d.", who,
                              user_.data(), switch_account_uid_, uid_);
            break;
        case SWITCH_BAD_GROUP:
            text += kz_format("%s: the group %d is not one of the groups of the user %s.", who, gid_,
                              user_.data());
            break;
        case SWITCH_ORDER:
            text += kz_format("%s: the user's account was not resolved first.", who);
            break;
        default:
            // An empty switch_call_ means that the account look-up in setUserEuid() failed, as
            // that path sets just the errno. A setgroups() refused with EPERM reads "prog:
            // setgroups failed for the user job1: Operation not permitted (1)."
            text += kz_format("%s: %s failed for the user %s: %s (%d).", who,
                              *switch_call_ != '\0' ? switch_call_ : "a lookup", user_.data(),
                              std::strerror(switch_errno_), switch_errno_);
            break;
    }
    return text;
}
