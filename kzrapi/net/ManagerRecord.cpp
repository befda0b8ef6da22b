/*
 * Stores, removes and reads a one-line file that names a manager host. Writing goes to a temporary
 * file that then replaces the record, so a failed write leaves the previous record in place.
 */
#include "kzrapi/net/ManagerRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "kzrapi/base/dprintf.h"

namespace {

std::string record_path(const char* kind, const string& dir) {
    // Kind "cm" in "/var/log" gives "/var/log/.kelda_cm_manager".
    return std::string(dir.data()) + "/.kelda_" + kind + "_manager";
}

}  // namespace

int write_manager_rec(const char* kind, const string& dir, const string& name) {
    // An empty directory would otherwise yield a path in the root directory.
    if (dir.empty()) {
        return -1;
    }
    const std::string path = record_path(kind, dir);
    const std::string tmp = path + ".new";
    // O_TRUNC clears a temporary file left by an interrupted write; O_NOFOLLOW makes the open fail
    // if that name is a symbolic link.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot write the %s manager record %s: %s\n", kind, tmp.c_str(),
                 std::strerror(errno));
        return -1;
    }
    std::string text = std::string(name.data()) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the expression so that the descriptor is closed even after a short
    // write.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        dprintfx(D_ALWAYS, "Cannot write the %s manager record %s: %s\n", kind, path.c_str(),
                 std::strerror(errno));
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int remove_manager_rec(const char* kind, const string& dir) {
    if (dir.empty()) {
        return -1;
    }
    const std::string path = record_path(kind, dir);
    // A record that is already absent counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        dprintfx(D_ALWAYS, "Cannot remove the %s manager record %s: %s\n", kind, path.c_str(),
                 std::strerror(errno));
        return -1;
    }
    return 0;
}

string read_manager_rec(const char* kind, const string& dir) {
    std::ifstream in(record_path(kind, dir));
    std::string line;
    // A missing, unreadable or empty file all end here.
    if (!std::getline(in, line)) {
        return string();
    }
    return string(line.c_str());
}
