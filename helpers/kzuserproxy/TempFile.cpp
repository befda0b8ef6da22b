/*
 * Makes uniquely named files by drawing random suffixes until an exclusive create succeeds; errno
 * tells the retry loop whether a name was merely taken.
 */
#include "helpers/kzuserproxy/TempFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace userproxy {

int create_exclusive(const std::string& name, mode_t mode) {
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0) {
        return -1;
    }
    // Exactly this mode, whatever the file-creation mask.
    if (::fchmod(fd, mode & 07777) != 0) {
        // close and unlink may overwrite errno, and the caller needs the reason of the failed
        // fchmod.
        const int err = errno;
        ::close(fd);
        ::unlink(name.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

int create_temporary(const std::string& prefix, mode_t mode, std::string& path) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return -1;
        }
        path = prefix;
        for (unsigned char r : random) {
            // The -1 leaves out the terminating NUL, so 62 characters remain: byte 200 gives index
            // 14, the letter 'o'.
            path += kLetters[r % (sizeof kLetters - 1)];
        }
        int fd = create_exclusive(path, mode);
        // Only a taken name is worth another try; a missing directory, say, would fail again.
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace userproxy
