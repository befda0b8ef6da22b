/*
 * Resolves an account into ids and a group list, takes that identity for good in a process, or
 * switches one thread's effective uid for a while. Both lookups end in set(), which alone marks an
 * identity valid, and apply() refuses one that is not. setEuid and unsetEuid share two per-thread
 * variables, so a switch has to be undone on the thread that made it.
 */
#include "kzrapi/process/UserIdentity.h"

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kzrapi/process/LookupCache.h"

namespace {

// Sets the calling thread's effective uid alone (the other threads keep theirs).
int set_thread_euid(uid_t euid) {
    // An id of -1 tells setresuid to leave that id alone; the real and saved uids therefore stay
    // as they are, which is what lets a thread come back to root later.
    const long keep = static_cast<long>(static_cast<uid_t>(-1));
#ifdef SYS_setresuid32
    return static_cast<int>(::syscall(SYS_setresuid32, keep, static_cast<long>(euid), keep));
#else
    return static_cast<int>(::syscall(SYS_setresuid, keep, static_cast<long>(euid), keep));
#endif
}

thread_local bool tl_switched = false;
thread_local uid_t tl_saved_euid = 0;

}  // namespace

int UserIdentity::lookup(const char* name) {
    valid_ = false;
    lookup_cache::Account found;
    if (lookup_cache::account(name, found) != 0) {
        return -1;
    }
    return set(found.uid, found.gid, found.groups.data(), static_cast<int>(found.groups.size()),
               found.name.data());
}

int UserIdentity::lookup(uid_t uid) {
    valid_ = false;
    lookup_cache::Account found;
    if (lookup_cache::account(uid, found) != 0) {
        return -1;
    }
    return set(found.uid, found.gid, found.groups.data(), static_cast<int>(found.groups.size()),
               found.name.data());
}

int UserIdentity::set(uid_t uid, gid_t gid, const gid_t* groups, int count, const char* name) {
    valid_ = false;
    if (uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1) || count < 0 ||
        (count > 0 && groups == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    uid_ = uid;
    gid_ = gid;
    name_ = name != nullptr ? name : "";
    groups_.assign(groups, groups + count);
    // unique drops only neighbouring duplicates, hence the sort first: {54322, 54323, 54322}
    // becomes {54322, 54323}.
    std::sort(groups_.begin(), groups_.end());
    groups_.erase(std::unique(groups_.begin(), groups_.end()), groups_.end());
    valid_ = true;
    return 0;
}

int UserIdentity::apply(const char** step) const {
    const char* ignored;
    const char*& at = step != nullptr ? *step : ignored;
    at = "check";
    if (!valid_) {
        errno = EINVAL;
        return -1;
    }
    if (::geteuid() != 0) {
        // Only the effective uid was switched away; the switches below need root.
        (void)::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
    }
    at = "setgroups";
    // Groups and gid go before the uid, because setresuid to an ordinary user takes away the right
    // to change them.
    if (::setgroups(groups_.size(), groups_.data()) != 0) {
        return -1;
    }
    at = "setgid";
    if (::setresgid(gid_, gid_, gid_) != 0) {
        return -1;
    }
    at = "setuid";
    if (::setresuid(uid_, uid_, uid_) != 0) {
        return -1;
    }
    at = "check";
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0) {
        return -1;
    }
    bool ok = ru == uid_ && eu == uid_ && su == uid_ && rg == gid_ && eg == gid_ && sg == gid_;
    ok = ok && ::getgroups(0, nullptr) == static_cast<int>(groups_.size());
    // Here the call is meant to fail. uid 0 is left out, since root may take effective uid 0
    // anyway.
    if (ok && uid_ != 0 && ::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0) {
        // Root could be taken back: the switch did not hold.
        ok = false;
    }
    if (!ok) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int setEuid(uid_t uid) {
    if (uid == static_cast<uid_t>(-1)) {
        errno = EINVAL;
        return -1;
    }
    const uid_t current = ::geteuid();
    // Only the first switch records the uid to return to: going from 0 to 65534 to 1 keeps 0, so
    // one unsetEuid undoes both.
    if (!tl_switched) {
        tl_saved_euid = current;
    }
    if (current == uid) {
        tl_switched = true;
        return 0;
    }
    if (current != 0 && uid != 0 && set_thread_euid(0) != 0) {
        return -1;
    }
    if (set_thread_euid(uid) != 0) {
        // Going back may overwrite errno, so the error of the failed switch is kept for the
        // caller.
        const int err = errno;
        if (::geteuid() != current) {
            (void)set_thread_euid(current);
        }
        errno = err;
        return -1;
    }
    tl_switched = true;
    return 0;
}

int unsetEuid() {
    if (!tl_switched) {
        return 0;
    }
    const uid_t target = tl_saved_euid;
    const uid_t current = ::geteuid();
    if (current != target) {
        if (current != 0 && target != 0 && set_thread_euid(0) != 0) {
            return -1;
        }
        if (set_thread_euid(target) != 0) {
            return -1;
        }
    }
    // Cleared only after the switch back has worked, so a failed call can be repeated.
    tl_switched = false;
    return 0;
}

bool UserIdentity::keepOnlyRealIds() {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::geteuid() == uid && ::getegid() == gid) {
        return true;
    }
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        return false;
    }
    return ::geteuid() == uid && ::getegid() == gid;
}
