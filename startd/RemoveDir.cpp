/*
 * Deletes a directory tree depth first, working through open descriptors. removeDir() opens the
 * top, takes on the owner's effective uid where that applies, and hands the descriptor to
 * remove_contents(), which calls itself for subdirectories. Results travel upwards as 0 or -1, and
 * a directory is removed only after its contents returned 0. Below the top, the path strings serve
 * the logs alone.
 */
#include "startd/RemoveDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/process/UserIdentity.h"

namespace {

// Removes the contents of the open directory dir (shown as path in the logs): 0, or -1 after a failure.
int remove_contents(int dir, const std::string& path) {
    // closedir() also closes the descriptor behind its DIR, so the listing runs on a duplicate.
    // dir itself stays open for the calls relative to it and remains the caller's to close.
    int copy = ::dup(dir);
    DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (d == nullptr) {
        if (copy >= 0) {
            ::close(copy);
        }
        dprintfx(D_ALWAYS, "Unable to open %s, errno(%d)\n", path.c_str(), errno);
        return -1;
    }
    int rc = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        const std::string entry = path + "/" + e->d_name;
        struct stat st {};
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished after readdir() returned it is already gone, which is no
            // failure; the ENOENT tests below follow the same rule.
            if (errno == ENOENT) {
                continue;
            }
            dprintfx(D_ALWAYS, "Unable to fetch status on %s, errno(%d)\n", entry.c_str(), errno);
            ::closedir(d);
            return -1;
        }
        int removed;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                removed = errno == ENOENT ? 0 : -1;
                if (removed != 0) {
                    dprintfx(D_ALWAYS, "Unable to open %s, errno(%d)\n", entry.c_str(), errno);
                }
            } else {
                removed = remove_contents(sub, entry);
                ::close(sub);
                if (removed == 0 && ::unlinkat(dir, e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                    dprintfx(D_ALWAYS, "Failed to remove %s, errno(%d)\n", entry.c_str(), errno);
                    removed = -1;
                }
            }
        } else {
            removed = ::unlinkat(dir, e->d_name, 0) == 0 || errno == ENOENT ? 0 : -1;
            if (removed != 0) {
                dprintfx(D_ALWAYS, "Failed to remove %s inode(%d), errno(%d)\n", entry.c_str(),
                         static_cast<int>(st.st_ino), errno);
            }
        }
        // If x/a can be removed and x/b/c cannot, the call for b returns -1 and b is kept. a still
        // goes, but rc for x ends as -1, so removeDir() skips the rmdir() of x.
        if (removed != 0) {
            rc = -1;
        }
    }
    ::closedir(d);
    return rc;
}

}  // namespace

int removeDir(const char* path) {
    dprintfx(D_ALWAYS, "ruid(%d) euid(%d)\n", static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
    int top = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) {
        dprintfx(D_ALWAYS, "Unable to open %s, errno(%d)\n", path, errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(top, &st) != 0) {
        dprintfx(D_ALWAYS, "Unable to fetch status on %s, errno(%d)\n", path, errno);
        ::close(top);
        return -1;
    }
    // With effective uid 0 and a tree owned by 1001, the contents go as 1001. A tree owned by
    // root, or a caller that is not root, needs no switch.
    const bool switched = ::geteuid() == 0 && st.st_uid != 0;
    if (switched && setEuid(st.st_uid) != 0) {
        ::close(top);
        return -1;
    }
    int rc = remove_contents(top, path);
    ::close(top);
    // The empty directory itself goes as the caller: its parent (the execute directory) is not the owner's.
    if (switched) {
        unsetEuid();
    }
    if (rc == 0 && ::rmdir(path) != 0) {
        dprintfx(D_ALWAYS, "Failed to remove %s, errno(%d)\n", path, errno);
        rc = -1;
    }
    return rc;
}
