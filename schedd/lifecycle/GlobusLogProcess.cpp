/*
 * Appends the line with plain system calls and ends the child through _exit.
 */
#include "schedd/lifecycle/GlobusLogProcess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int GlobusLogProcess::execIt() {
    // In the child, already running as the owner: system calls only.
    int fd = ::open(path_.data(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        ::_exit(1);
    }
    // The check is made on the open descriptor, so the file tested is the file written.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::_exit(1);
    }
    const char* p = line_.data();
    size_t left = static_cast<size_t>(line_.length());
    // write may take part of the data: if 60 of 100 bytes go out, the next pass writes the other
    // 40.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            ::_exit(2);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::_exit(::close(fd) == 0 ? 0 : 2);
}
