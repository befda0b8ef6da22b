#include "kzrapi/base/LogTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kMaxLine = 8191;
constexpr size_t kChunk = 8192;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

bool read_log_tail(const std::string& path, int lines, std::vector<std::string>& out, std::string& error) {
    // O_NONBLOCK: a FIFO in the log's place must not block the master; it is refused below.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (lines <= 0) {
        return true;
    }
    // Read backwards from the end until lines + 1 line ends are seen (the last line's own end counts) or
    // the start of the file is reached; the excerpt holds at most lines * kMaxLine bytes.
    off_t end = st.st_size;
    off_t at = end;
    std::string tail;
    const size_t limit = static_cast<size_t>(lines) * (kMaxLine + 1) + kChunk;
    int seen = 0;
    while (at > 0 && tail.size() < limit) {
        size_t n = at >= static_cast<off_t>(kChunk) ? kChunk : static_cast<size_t>(at);
        at -= static_cast<off_t>(n);
        std::string chunk(n, '\0');
        ssize_t got = ::pread(f.fd, chunk.data(), n, at);
        if (got < 0) {
            error = std::strerror(errno);
            return false;
        }
        chunk.resize(static_cast<size_t>(got));
        tail.insert(0, chunk);
        seen = 0;
        for (size_t i = 0; i + 1 < tail.size(); ++i) {
            if (tail[i] == '\n') {
                ++seen;
            }
        }
        if (seen >= lines) {
            break;
        }
    }
    // Split into lines and keep the last ones.
    std::vector<std::string> all;
    size_t start = 0;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (tail[i] == '\n') {
            all.push_back(tail.substr(start, i - start + 1));
            start = i + 1;
        }
    }
    if (start < tail.size()) {
        all.push_back(tail.substr(start));
    }
    // The first piece may be the end of a line that began before what was read.
    if (at > 0 && !all.empty()) {
        all.erase(all.begin());
    }
    size_t first = all.size() > static_cast<size_t>(lines) ? all.size() - static_cast<size_t>(lines) : 0;
    for (size_t i = first; i < all.size(); ++i) {
        std::string& line = all[i];
        if (line.size() > kMaxLine) {
            line = line.substr(0, kMaxLine) + (line.back() == '\n' ? "\n" : "");
        }
        out.push_back(line);
    }
    return true;
}
