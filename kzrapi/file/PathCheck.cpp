/*
 * Decides from stat and faccessat alone, opening and creating nothing, and returns the errno value
 * instead of leaving it for the caller to read.
 */
#include "kzrapi/file/PathCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

int checkParentDirectory(const char* path, mode_t) {
    if (path == nullptr || *path == '\0') {
        return ENOENT;
    }
    struct stat st;
    if (::stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return EISDIR;
        }
        return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 0 : errno;
    }
    // Only a missing path moves on to the parent check.
    if (errno != ENOENT) {
        return errno;
    }
    const std::string p(path);
    const size_t slash = p.find_last_of('/');
    // "/a/job" gives "/a", "/job" gives "/", and "job" gives ".".
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    if (::stat(parent.c_str(), &st) != 0) {
        return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ENOTDIR;
    }
    return ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}
