/*
 * Writes, reads back and acts on small one-line text records that say which keeper process holds
 * which task and how that task ended. writeRecord formats a line in a stack buffer and renames it
 * into place. On the reading side, readAll and read both open the directory through
 * open_trusted_directory, then pass each name to read_at, which checks the file and hands its text
 * to parse. liveKeepers filters those records against /proc, and killAll signals what remains. No
 * state is kept in memory between calls, so makeDirectory has to succeed before a record can be
 * written.
 */
#include "peers/proctrk/TaskKeeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

namespace keeper {

namespace {

// Appends the decimal text of v to buf at *at (no allocation: the keeper calls it after a fork).
void put_number(char* buf, size_t size, size_t* at, long long v) {
    // Digits come out lowest first and are copied backwards: -305 stores '5', '0', '3', then
    // writes "-305". A 64-bit value has at most 20 digits, so the array cannot overflow.
    char digits[24];
    int n = 0;
    bool negative = v < 0;
    // Negating in unsigned arithmetic keeps the most negative value defined, where a signed
    // negation would overflow.
    unsigned long long u =
        negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 && n < 22);
    if (negative && *at < size) {
        buf[(*at)++] = '-';
    }
    while (n > 0 && *at < size) {
        buf[(*at)++] = digits[--n];
    }
}

void put_text(char* buf, size_t size, size_t* at, const char* text) {
    for (; *text != '\0' && *at < size; ++text) {
        buf[(*at)++] = *text;
    }
}

// The directory's descriptor when it is a root-owned directory no one else may write (not a link).
int open_trusted_directory(const std::string& step_dir) {
    // The checks below run on the open descriptor, and callers reach the files relative to it, so
    // swapping the path afterwards does not change which directory they read.
    int fd = ::open(directory(step_dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    // 022 covers the write bits of group and others: mode 0755 passes, 0775 is refused.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool read_at(int dir, const std::string& name, Record& out) {
    // Without O_NONBLOCK, opening a FIFO placed under this name would block until a writer came.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    char buf[512];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
        st.st_nlink == 1) {
        n = ::read(fd, buf, sizeof buf - 1);
    }
    ::close(fd);
    // Covers an empty file, a failed read and a file refused above, where n is still -1.
    if (n <= 0) {
        return false;
    }
    // The reset matters because parse leaves the status and usage fields alone for a "run" record;
    // old values in out would otherwise survive.
    out = Record{};
    out.name = name;
    return parse(std::string(buf, static_cast<size_t>(n)), out);
}

}  // namespace

std::string directory(const std::string& step_dir) {
    return step_dir + "/" + kDirectory;
}

std::string recordPath(const std::string& step_dir, int n) {
    return directory(step_dir) + "/task." + std::to_string(n);
}

bool makeDirectory(const std::string& step_dir, std::string& why) {
    const std::string dir = directory(step_dir);
    // Whatever stands there (the owner may have put it there) goes first: the records' directory is made
    // by root now.
    removeDirectory(step_dir);
    ::unlink(dir.c_str());
    if (::mkdir(dir.c_str(), 0755) != 0) {
        why = "cannot make " + dir + ": " + std::strerror(errno);
        return false;
    }
    int fd = open_trusted_directory(step_dir);
    if (fd < 0) {
        why = "cannot make " + dir + ": it is not root's";
        return false;
    }
    // The mode asked for may have been narrowed by the umask; it is set as it must be.
    ::fchmod(fd, 0755);
    ::close(fd);
    return true;
}

void removeDirectory(const std::string& step_dir) {
    int fd = open_trusted_directory(step_dir);
    if (fd < 0) {
        return;
    }
    // closedir closes the descriptor the stream was given, so the stream gets a duplicate and fd
    // stays usable for unlinkat.
    if (DIR* d = ::fdopendir(::dup(fd))) {
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                ::unlinkat(fd, e->d_name, 0);
            }
        }
        ::closedir(d);
    }
    ::close(fd);
    ::rmdir(directory(step_dir).c_str());
}

std::vector<Record> readAll(const std::string& step_dir) {
    std::vector<Record> out;
    int fd = open_trusted_directory(step_dir);
    if (fd < 0) {
        return out;
    }
    if (DIR* d = ::fdopendir(::dup(fd))) {
        while (struct dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            // The search for a second dot starts after the five characters of "task.", so "task.3"
            // is taken and the temporary "task.3.new" is skipped.
            if (name.rfind("task.", 0) != 0 || name.find('.', 5) != std::string::npos) {
                continue;
            }
            Record r;
            if (read_at(fd, name, r)) {
                out.push_back(r);
            }
        }
        ::closedir(d);
    }
    ::close(fd);
    return out;
}

bool read(const std::string& step_dir, const std::string& name, Record& out) {
    int fd = open_trusted_directory(step_dir);
    if (fd < 0) {
        return false;
    }
    bool ok = read_at(fd, name, out);
    ::close(fd);
    return ok;
}

bool parse(const std::string& text, Record& out) {
    std::istringstream in(text);
    std::string word;
    if (!(in >> word) || (word != "run" && word != "end")) {
        return false;
    }
    out.ended = word == "end";
    // killAll negates the keeper's pid, and a keeper of 1 would become kill(-1), which addresses
    // every process root may signal.
    if (!(in >> out.keeper >> out.task) || out.keeper <= 1 || out.task <= 1) {
        return false;
    }
    if (out.ended && !(in >> out.status >> out.utime_sec >> out.utime_usec >> out.stime_sec >>
                       out.stime_usec >> out.maxrss)) {
        return false;
    }
    return true;
}

bool isKeeper(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (pid <= 1 || ::stat(base.c_str(), &st) != 0 || st.st_uid != 0) {
        return false;
    }
    std::ifstream in(base + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) {
        return false;
    }
    // The process name may itself hold spaces and parentheses, so the fields are counted from the
    // last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = -1;
    pid_t group = -1;
    pid_t session = -1;
    // Leading its own group is also what makes the negated pid in killAll name the keeper's group.
    return static_cast<bool>(rest >> state >> parent >> group >> session) && session == pid && group == pid;
}

std::vector<pid_t> liveKeepers(const std::string& step_dir) {
    std::vector<pid_t> out;
    for (const Record& r : readAll(step_dir)) {
        if (!r.ended && isKeeper(r.keeper)) {
            out.push_back(r.keeper);
        }
    }
    return out;
}

int killAll(const std::string& step_dir) {
    int killed = 0;
    for (pid_t keeper : liveKeepers(step_dir)) {
        // Counts process groups that were signalled, not single processes.
        killed += ::kill(-keeper, SIGKILL) == 0 ? 1 : 0;
    }
    return killed;
}

// Readers see either the previous record or the whole new one, because the rename happens only
// after a complete write. For a task that exited with code 1 the line could be "end 900 901 256 0
// 1500 0 700 3400"; a null usage gives zeros after the status.
void writeRecord(const char* path, const char* temp, bool ended, pid_t keeper, pid_t task, int status,
                 const struct rusage* usage) {
    char buf[256];
    size_t at = 0;
    // One byte is held back so the final newline always fits.
    const size_t size = sizeof buf - 1;
    put_text(buf, size, &at, ended ? "end " : "run ");
    put_number(buf, size, &at, keeper);
    put_text(buf, size, &at, " ");
    put_number(buf, size, &at, task);
    if (ended) {
        const long long fields[] = {status,
                                    usage != nullptr ? usage->ru_utime.tv_sec : 0,
                                    usage != nullptr ? usage->ru_utime.tv_usec : 0,
                                    usage != nullptr ? usage->ru_stime.tv_sec : 0,
                                    usage != nullptr ? usage->ru_stime.tv_usec : 0,
                                    usage != nullptr ? usage->ru_maxrss : 0};
        for (long long f : fields) {
            put_text(buf, size, &at, " ");
            put_number(buf, size, &at, f);
        }
    }
    buf[at++] = '\n';
    ::unlink(temp);
    // O_EXCL makes the open fail if something reappears under the temporary name after the unlink.
    int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    bool ok = ::write(fd, buf, at) == static_cast<ssize_t>(at);
    ok = ::fchmod(fd, 0644) == 0 && ok;
    ::close(fd);
    if (!ok || ::rename(temp, path) != 0) {
        ::unlink(temp);
    }
}

}  // namespace keeper
