// Helpers the plain benchmark programs share: elapsed time, settings from the environment, and the rival
// figure of durable work, the raw fsync rate of a disk.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

// Raw fsync rate of the disk that holds path: 4 KB appended and synced, for about two seconds.
inline double fsync_rate(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char block[4096] = {};
    int n = 0;
    auto start = Clock::now();
    while (seconds_since(start) < 2.0) {
        if (::write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block) || ::fsync(fd) != 0) {
            break;
        }
        ++n;
    }
    double rate = n / seconds_since(start);
    ::close(fd);
    ::unlink(path.c_str());
    return rate;
}

}  // namespace bench
