/*
 * Keeps one XDR record in a file that several processes share. A caller runs open, then read or
 * replace, then close. The lock covers the file behind fd_, while replace writes a separate file
 * and renames it into place; fd_ then still refers to the old file, so the new record is seen only
 * after a close and another open. A process that was waiting for the old file's lock notices the
 * swap through sameFileAsPath and opens again.
 */
#include "resmgr/SpoolRecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/thread/Timer.h"

int SpoolRecordFile::lock_attempts = 5;
int SpoolRecordFile::lock_retry_ms = 1000;

namespace {

constexpr mode_t kMode = 0660;

// F_SETLK fails at once when another process holds the lock, which leaves the waiting and its
// limit to lockOpenFile. Start 0 with length 0 covers the file to its end, however far it grows.
// The lock belongs to the process, so closing any other descriptor of this file in the process
// would drop it too.
bool lock_whole_file(int fd, short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;
    l.l_pid = ::getpid();
    return ::fcntl(fd, F_SETLK, &l) == 0;
}

}  // namespace

SpoolRecordFile::SpoolRecordFile(const char* owner, const char* name) : owner_(owner), name_(name) {}

SpoolRecordFile::~SpoolRecordFile() {
    close();
}

string SpoolRecordFile::path() const {
    string p = directory_;
    p += "/";
    p += name_;
    return p;
}

// Device and inode together identify a file. A path that no longer exists counts as different,
// which sends open into another round.
bool SpoolRecordFile::sameFileAsPath() const {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd_->fd(), &held) == 0 && ::stat(path().data(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool SpoolRecordFile::open() {
    if (isOpen()) {
        return true;
    }
    const string p = path();
    // A file replaced by another resource manager while this one waited for its lock is opened again; each
    // round counts among the attempts.
    for (int round = 0; round < lock_attempts; ++round) {
        new_ = false;
        // A plain open first and an exclusive create second show who made the file, so new_ is
        // true only if this round created it. O_NOFOLLOW makes both fail when the last part of the
        // path is a symbolic link.
        FileDesc* f = FileDesc::open(p.data(), O_RDWR | O_NOFOLLOW);
        if (f == nullptr) {
            // The umask narrows the mode given here, for example 0660 to 0640 under 022; the
            // fchmod below sets the full 0660.
            f = FileDesc::open(p.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kMode);
            if (f != nullptr) {
                ::fchmod(f->fd(), kMode);
                new_ = true;
            } else if (errno == EEXIST) {
                // Made by another resource manager meanwhile: open that one.
                continue;
            }
        }
        if (f == nullptr) {
            dprintfx(D_ALWAYS, "Error opening file %s\n", p.data());
            return false;
        }
        fd_.reset(f);
        if (!lockOpenFile()) {
            fd_.reset();
            return false;
        }
        if (sameFileAsPath()) {
            return true;
        }
        fd_.reset();
    }
    dprintfx(D_ALWAYS, "%s::openFile() LOCK: %s keeps being replaced; giving up\n", owner_.data(), p.data());
    return false;
}

bool SpoolRecordFile::lockOpenFile() {
    const string p = path();
    // With the defaults of 5 attempts and 1000 ms a caller can be held up for about five seconds,
    // since the pause follows the last failure too.
    for (int attempt = 1; attempt <= lock_attempts; ++attempt) {
        dprintfx(D_SCHEDULER, "%s::openFile() LOCK: Attempting to lock %s\n", owner_.data(), p.data());
        if (lock_whole_file(fd_->fd(), F_WRLCK)) {
            dprintfx(D_SCHEDULER, "%s::openFile() LOCK: Acquired lock on %s\n", owner_.data(), p.data());
            return true;
        }
        dprintfx(D_SCHEDULER, "%s::openFile() LOCK: Attempt %d out of %d to lock %s did not succeed\n",
                 owner_.data(), attempt, lock_attempts, p.data());
        Timer::delay(lock_retry_ms);
    }
    dprintfx(D_SCHEDULER, "%s::openFile() LOCK: Failed to acquire a lock on %s after %i attempts\n",
             owner_.data(), p.data(), lock_attempts);
    dprintfx(D_SCHEDULER, "%s::openFile() LOCK: Make sure %s is not already locked by some other process\n",
             owner_.data(), p.data());
    return false;
}

void SpoolRecordFile::close() {
    if (!isOpen()) {
        return;
    }
    const string p = path();
    if (!lock_whole_file(fd_->fd(), F_UNLCK)) {
        dprintfx(D_ALWAYS, "%s::closeFile() LOCK: ERROR unlocking %s, reason: %s\n", owner_.data(), p.data(),
                 std::strerror(errno));
    } else {
        dprintfx(D_SCHEDULER, "%s::closeFile() LOCK: Released lock on %s\n", owner_.data(), p.data());
    }
    fd_.reset();
}

int SpoolRecordFile::read(const std::function<int(KzStream&)>& body, const char* what) {
    // An earlier read leaves the offset beyond the record, hence the rewind. A file that open has
    // just created holds no record and fails at the version below; isNew lets a caller tell that
    // case apart.
    if (!isOpen() || ::lseek(fd_->fd(), 0, SEEK_SET) != 0) {
        return 0;
    }
    NetRecordStream stream(fd_.get(), false);
    stream.decode();
    int version = 0;
    if (!stream.skiprecord() || !stream.route(version)) {
        dprintfx(D_ALWAYS, "%s::%s() ERROR routing version\n", owner_.data(), what);
        dprintfx(D_ALWAYS, "%s::%s() ERROR routing registrations\n", owner_.data(), what);
        return 0;
    }
    if (!body(stream)) {
        dprintfx(D_ALWAYS, "%s::%s() ERROR routing registrations\n", owner_.data(), what);
        return 0;
    }
    return 1;
}

int SpoolRecordFile::replace(const std::function<int(KzStream&)>& body, const char* what) {
    const string p = path();
    string temporary = p;
    temporary += ".new";
    // Placed in the same directory because a rename cannot cross file systems. O_TRUNC drops what
    // an interrupted replace may have left behind.
    std::unique_ptr<FileDesc> out(
        FileDesc::open(temporary.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, kMode));
    if (out == nullptr) {
        dprintfx(D_ALWAYS, "%s::%s() ERROR cannot create %s: %s\n", owner_.data(), what, temporary.data(),
                 std::strerror(errno));
        return 0;
    }
    ::fchmod(out->fd(), kMode);
    int ok = 1;
    {
        // Works on the descriptor that out owns, so it must end with this block, before out is
        // reset.
        NetRecordStream stream(out.get(), false);
        stream.encode();
        int version = kVersion;
        if (!stream.route(version)) {
            dprintfx(D_ALWAYS, "%s::%s() ERROR routing version\n", owner_.data(), what);
            ok = 0;
        }
        if (ok && !body(stream)) {
            dprintfx(D_ALWAYS, "%s::%s() ERROR routing registrations\n", owner_.data(), what);
            ok = 0;
        }
        if (ok && !stream.endofrecord(1)) {
            dprintfx(D_ALWAYS, "%s::%s() ERROR writing %s: %s\n", owner_.data(), what, temporary.data(),
                     std::strerror(errno));
            ok = 0;
        }
    }
    // Must precede the rename: otherwise a crash could leave the path naming a file whose data
    // never reached the disk.
    if (ok && out->sync() != 0) {
        dprintfx(D_ALWAYS, "%s::%s() ERROR syncing %s: %s\n", owner_.data(), what, temporary.data(),
                 std::strerror(errno));
        ok = 0;
    }
    out.reset();
    if (ok && ::rename(temporary.data(), p.data()) != 0) {
        dprintfx(D_ALWAYS, "%s::%s() ERROR renaming %s to %s: %s\n", owner_.data(), what, temporary.data(),
                 p.data(), std::strerror(errno));
        ok = 0;
    }
    if (!ok) {
        ::unlink(temporary.data());
        return 0;
    }
    // The rename has already taken effect, so a failure here is logged and the result is still 1;
    // only whether the new name survives a crash is uncertain.
    if (FileDesc::syncDirectory(directory_.data()) != 0) {
        dprintfx(D_ALWAYS, "%s::%s() ERROR syncing the directory %s: %s\n", owner_.data(), what,
                 directory_.data(), std::strerror(errno));
    }
    return 1;
}
