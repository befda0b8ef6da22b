// Helpers the plain benchmark programs share: elapsed time, settings from the environment, the rival
// figure of durable work (the raw fsync rate of a disk), and the rows of the table scripts/bench prints.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The resident memory of a process in kB (VmRSS), 0 when it cannot be read.
inline long long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atoll(line.c_str() + 6);
        }
    }
    return 0;
}

// User and system CPU seconds of a process so far; with_children adds those of the children it has waited
// for (and of theirs in turn): a daemon's figure then holds the programs it ran and reaped.
inline double cpu_seconds(pid_t pid, bool with_children) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // After the command come the state (field 3) and fields 4 to 13; then utime, stime, cutime, cstime.
    std::istringstream rest(stat.substr(close + 2));
    std::string skip;
    for (int field = 3; field <= 13; ++field) {
        rest >> skip;
    }
    unsigned long long ticks[4] = {};
    rest >> ticks[0] >> ticks[1] >> ticks[2] >> ticks[3];
    unsigned long long sum = ticks[0] + ticks[1] + (with_children ? ticks[2] + ticks[3] : 0);
    return static_cast<double>(sum) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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

// With KELDA_BENCH_SPOOL set, puts the spool directory (made empty) on that file system: a directory
// "<name>-<pid>" made there, the spool a link to it. False when the link cannot be made.
inline bool spool_elsewhere(const std::string& spool, const char* name) {
    const char* where = std::getenv("KELDA_BENCH_SPOOL");
    if (where == nullptr) {
        return true;
    }
    std::string dir = std::string(where) + "/" + name + "-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0755);
    ::rmdir(spool.c_str());
    if (::symlink(dir.c_str(), spool.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot put the spool into %s\n", name, where);
        return false;
    }
    return true;
}

// The p-th quantile (0 to 1) of the values, the nearest rank below; 0 for none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// printf into a string.
inline std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string text(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// One row of the table scripts/bench prints after all the benchmarks: what was measured, the figure, its
// rival measured in the same run and the ratio of the two (both empty where there is no rival). The line
// starts with "bench-row|", which scripts/bench looks for in each program's output.
inline void row(const std::string& what, const std::string& figure, const std::string& rival = "",
                const std::string& ratio = "") {
    std::printf("bench-row|%s|%s|%s|%s\n", what.c_str(), figure.c_str(), rival.c_str(), ratio.c_str());
}

}  // namespace bench
