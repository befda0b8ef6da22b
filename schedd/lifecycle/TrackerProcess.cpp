#include "schedd/lifecycle/TrackerProcess.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

void TrackerProcess::exec_failure() {
    // In the child between fork and exec: a system call only.
    int e = errno;
    char text[256];
    int n = std::snprintf(text, sizeof text, "Error: exec of monitor process failed. errno = %d (%s)\n", e,
                          std::strerror(e));
    if (n > 0) {
        ssize_t ignored = ::write(2, text, static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1);
        (void)ignored;
    }
}
