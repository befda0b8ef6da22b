/*
 * Reads a configuration file whole into memory, refusing anything but a regular file within the
 * size limit, and cuts text into logical lines. Under the root_only rule the path is resolved
 * first, its directories are checked up to the root, and the opened descriptor is then checked for
 * file system, owner and mode before its content is read. Callers that pass no rule get the
 * process-wide one, so setProcess() has to run before the first read that should obey it.
 */
#include "kzrapi/config/ConfigFile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Atomic, so that one thread may read the rule while another sets it.
std::atomic<bool> g_root_only{false};

// File systems whose files show root as their owner while their content is another process's, the
// kernel's, or a user's choice.
bool borrowed_file_system(long type) {
    // Compared as unsigned, because where long has 32 bits the larger magic numbers would be
    // negative and match no case.
    switch (static_cast<unsigned long>(type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case BPF_FS_MAGIC:
        case DEVPTS_SUPER_MAGIC:
        case EFIVARFS_MAGIC:
        case PSTOREFS_MAGIC:
        case FUSE_SUPER_MAGIC:
        case NSFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case BINFMTFS_MAGIC:
        case 0x62656570:  // configfs
            return true;
        default:
            return false;
    }
}

// Why st could have been written by another user than root, or empty.
std::string not_roots(const struct stat& st) {
    if (st.st_uid != 0) {
        return "it is owned by uid " + std::to_string(st.st_uid) + ", not by root";
    }
    // Mode 0644 passes; 0664 and 0646 do not. Write permission for the group counts even when the
    // group is root's.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "others than root may write it";
    }
    return std::string();
}

// Every directory above path (an absolute path without links): owned by root, writable by nobody else.
bool root_only_directories(const std::string& path, std::string& why) {
    // For /etc/kelda/master.cfg the loop inspects /etc/kelda, then /etc, then /, and stops there.
    // The file itself is left to the caller.
    std::string dir = path;
    for (;;) {
        std::size_t slash = dir.rfind('/');
        if (slash == std::string::npos) {
            return true;
        }
        dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
        struct stat st {};
        // lstat does not follow a link, so a link in the path shows up as something other than a
        // directory and is refused.
        if (::lstat(dir.c_str(), &st) != 0) {
            why = "cannot inspect its directory " + dir + ": " + std::strerror(errno);
            return false;
        }
        std::string fault = !S_ISDIR(st.st_mode) ? std::string("it is not a directory") : not_roots(st);
        if (!fault.empty()) {
            why = "its directory " + dir + " cannot be trusted: " + fault;
            return false;
        }
        if (dir == "/") {
            return true;
        }
    }
}

}  // namespace

KzFileRule KzFileRule::process() {
    KzFileRule rule;
    rule.root_only = g_root_only.load();
    return rule;
}

void KzFileRule::setProcess(const KzFileRule& rule) {
    g_root_only.store(rule.root_only);
}

bool kz_read_config_file(const char* path, std::size_t limit, std::string& text, std::string& why) {
    return kz_read_config_file(path, limit, text, why, KzFileRule::process());
}

bool kz_read_config_file(const char* path, std::size_t limit, std::string& text, std::string& why,
                         const KzFileRule& rule) {
    text.clear();
    std::string target = path != nullptr ? path : "";
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOCTTY keeps a
    // terminal from becoming the process's controlling one. Both kinds are refused after fstat.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (rule.root_only) {
        // The file itself, with every link resolved, and the directories it lies in. Nobody but root can
        // change a directory that passes, so what is opened next is what was checked.
        char real[PATH_MAX];
        if (::realpath(target.c_str(), real) == nullptr) {
            why = std::string("cannot open the file: ") + std::strerror(errno);
            return false;
        }
        target = real;
        if (!root_only_directories(target, why)) {
            return false;
        }
        // realpath left no link at the end of the path, so a link met there now was put in place
        // later, and open fails on it.
        flags |= O_NOFOLLOW;
    }
    int fd = ::open(target.c_str(), flags);
    if (fd < 0) {
        why = std::string("cannot open the file: ") + std::strerror(errno);
        return false;
    }
    // Every refusal after the open goes through here, so the descriptor is closed and no half-read
    // text reaches the caller.
    auto fail = [&](const std::string& reason) {
        why = reason;
        ::close(fd);
        text.clear();
        return false;
    };
    // Inspects the descriptor and not the path, so the answers hold for the very file that is read
    // below.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(std::string("cannot inspect the file: ") + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(S_ISDIR(st.st_mode) ? "it is a directory, not a regular file"
                                        : "it is not a regular file");
    }
    if (rule.root_only) {
        struct statfs fs {};
        if (::fstatfs(fd, &fs) != 0) {
            return fail(std::string("cannot inspect its file system: ") + std::strerror(errno));
        }
        if (borrowed_file_system(fs.f_type)) {
            return fail("it lies on a file system whose files root did not write (/proc, /sys, FUSE ...)");
        }
        std::string fault = not_roots(st);
        if (!fault.empty()) {
            return fail(fault);
        }
    }
    // Refuses a large file before reading it. The loop below counts again, since the file can grow
    // meanwhile.
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        return fail("it is larger than " + std::to_string(limit) + " bytes");
    }
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before it delivered anything, so it is simply
            // repeated.
            if (errno == EINTR) {
                continue;
            }
            return fail(std::string("cannot read the file: ") + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            return fail("it is larger than " + std::to_string(limit) + " bytes");
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

void kz_for_each_logical_line(const std::string& text, const std::function<void(const KzLogicalLine&)>& fn) {
    std::size_t pos = 0;
    int lineno = 0;
    while (pos < text.size()) {
        // The text "A = 1 \", " 2", "B = 3", each with a newline, gives two lines: the first has
        // first 1 and offsets 0 to 11, the second has first 3 and begins at 11.
        KzLogicalLine line;
        line.first = lineno + 1;
        line.begin = pos;
        for (;;) {
            std::size_t nl = text.find('\n', pos);
            std::size_t end = nl == std::string::npos ? text.size() : nl;
            std::string phys = text.substr(pos, end - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            ++lineno;
            if (!phys.empty() && phys.back() == '\r') {
                phys.pop_back();
            }
            // The carriage return is already gone, so a backslash before CR LF joins lines too.
            // With no text left after it, the backslash stays in the line.
            if (!phys.empty() && phys.back() == '\\' && pos < text.size()) {
                phys.pop_back();
                line.text += phys;
                line.text += ' ';
                continue;
            }
            line.text += phys;
            break;
        }
        line.end = pos;
        // Blank lines are passed on as well; the reader has to skip them.
        fn(line);
    }
}
