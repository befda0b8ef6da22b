// The checkpoint clean-up timer of the job manager (declared in schedd/ScheddTimers.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/process/ArgList.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/stream/FileDesc.h"
#include "schedd/KeldaProcess.h"
#include "schedd/ProgramOutput.h"
#include "schedd/ScheddTimers.h"

namespace {

// A name the clean-up program may be given: no control character, no ".." component.
bool safe_path(const string& path) {
    // The first pass over the bytes refuses control characters, newline among them:
    // recordCkptFileName writes one record per line, so a newline inside a name would split its
    // record in two.
    const char* p = path.data();
    for (int i = 0; i < path.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    std::string s(p, path.length());
    // Each component between slashes is compared as a whole, so "..x" passes while "/a/../b" is
    // refused: the components are "", "a", then "..". The bound is <= because at may equal the
    // size after a trailing slash; the last component is then empty and at moves past the end.
    for (size_t at = 0; at <= s.size();) {
        size_t end = s.find('/', at);
        if (end == std::string::npos) {
            end = s.size();
        }
        if (s.compare(at, end - at, "..") == 0) {
            return false;
        }
        at = end + 1;
    }
    return true;
}

const char* err_text(int e) {
    return std::strerror(e);
}

}  // namespace

// The three values change under one lock, so a record or a pass works with a matching set. An
// interval of 0 or less turns off both the recording and the pass.
void CkptCleanupTimer::configure(const string& spool, const string& program, int interval) {
    std::lock_guard<std::mutex> lk(config_lock_);
    spool_ = spool;
    program_ = program;
    interval_ = interval;
}

// Reads spool_ without locking, so the caller must hold config_lock_.
string CkptCleanupTimer::listPath() const {
    return spool_ + "/ckpt_file_list";
}

void CkptCleanupTimer::recordCkptFileName(const Step& step) {
    const StepVars* vars = step.stepVars();
    string list;
    {
        // config_lock_ covers only the settings and is released before lock_ is taken; the two are
        // not held together here or in IntervalAction. Keep it so, or the lock order starts to
        // matter.
        std::lock_guard<std::mutex> lk(config_lock_);
        if (vars == nullptr || vars->checkpoint() == StepVars::CKPT_NOT_ENABLED || interval_ <= 0) {
            return;
        }
        list = listPath();
    }
    const Job* job = step.job();
    const Credential* owner = job != nullptr ? job->credential() : nullptr;
    // Without an owner "/" stands in for the home directory just to form a name; the owner check
    // below still drops such a step.
    string path = ckpt_file_path(*vars, step.id(), owner != nullptr ? owner->homeDir() : string("/"));
    if (!safe_path(path) || path.data()[0] != '/') {
        dprintfx(D_ALWAYS,
                 "%s: The checkpoint file name of the step is not recorded: it is not a plain absolute "
                 "path.\n",
                 step.id().data());
        return;
    }
    if (owner == nullptr || owner->uid() < 0) {
        dprintfx(D_ALWAYS,
                 "%s: The checkpoint file name of the step is not recorded: the step has no owner.\n",
                 step.id().data());
        return;
    }
    // The record is the owner's uid, one space, the path and a newline: uid 501 with /u/a/ck gives
    // "501 /u/a/ck".
    std::string line = std::to_string(owner->uid()) + " " + std::string(path.data(), path.length()) + "\n";
    // Held from open to write, because IntervalAction renames the list under the same lock. A
    // rename between the two calls would send this line into the file already handed to the
    // program.
    std::lock_guard<std::mutex> lk(lock_);
    // O_CREAT makes a new list when a pass has just moved the old one away, and O_NOFOLLOW makes
    // the open fail if the list's name is a symbolic link. Mode 0600 applies only when the file is
    // created.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(list.data(), flags, 0600);
    if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", step.id().data(),
                 list.data(), O_WRONLY | O_CREAT | O_APPEND, e, err_text(e));
        return;
    }
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) {
        dprintfx(D_CKPT, "%s: Wrote checkpoint basename, %s, to file %s.\n", step.id().data(), path.data(),
                 list.data());
    } else {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n",
                 step.id().data(), path.data(), list.data(), e, err_text(e));
    }
    ::close(fd);
}

// Appends the contents of temporary to list, destination first in the arguments. It appends
// instead of renaming back because recordCkptFileName may have started a new list in the meantime,
// and a rename would replace those lines.
bool CkptCleanupTimer::copyList(const string& list, const string& temporary) {
    std::lock_guard<std::mutex> lk(lock_);
    int in = ::open(temporary.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 temporary.data(), 0, e, err_text(e));
        return false;
    }
    int out = ::open(list.data(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", list.data(),
                 O_WRONLY | O_CREAT | O_APPEND, e, err_text(e));
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[256];
    // Chunks need not end at a line end: lock_ is held for the whole loop, so no record can land
    // between two chunks. A 600-byte file goes over as 256, 256 and 88 bytes, and the read that
    // returns 0 ends the loop.
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            int e = errno;
            dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", temporary.data(), e,
                     err_text(e));
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        if (::write(out, buf, static_cast<size_t>(n)) != n) {
            int e = errno;
            dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.data(), e, err_text(e));
            ok = false;
            break;
        }
    }
    ::close(in);
    ::close(out);
    return ok;
}

// One pass: the list is renamed to a unique hand-over file, the program works on that file while
// new names go to a fresh list, and what the program leaves in it is appended to the list again.
// The settings are copied first, so a configure during the pass takes effect at the next one.
void CkptCleanupTimer::IntervalAction() {
    string spool;
    string configured;
    int interval = 0;
    {
        std::lock_guard<std::mutex> lk(config_lock_);
        spool = spool_;
        configured = program_;
        interval = interval_;
    }
    // The program's path starts at the first slash of the configured value, so " /opt/clean" gives
    // "/opt/clean". A value without a slash means no pass.
    const char* slash = std::strchr(configured.data(), '/');
    if (slash == nullptr || interval <= 0 || spool.length() == 0) {
        return;
    }
    string program(slash);
    // The program acts for the owners the list names: it runs as the administrator account, never as root.
    KeldaProcess child;
    const std::string admin = KeldaProcess::administratorAccount();
    // The account is checked before the list is touched, so a pass that stops here leaves the list
    // where it was.
    if (child.uid() < 0) {
        dprintfx(D_ALWAYS,
                 "CkptFileCleanup: The administrator account %s does not exist: no clean-up pass.\n",
                 admin.c_str());
        return;
    }
    if (child.uid() == 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: The administrator account %s is root: no clean-up pass.\n",
                 admin.c_str());
        return;
    }
    const string list = spool + "/ckpt_file_list";
    // The hand-over file is made beside the list because rename cannot cross file systems. mkstemp
    // replaces the six X in place and creates an empty file, which reserves the name until the
    // rename replaces it.
    std::string handover = std::string(list.data(), list.length()) + "_XXXXXX";
    int hfd = ::mkstemp(handover.data());
    if (hfd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot make a file %s. errno=%d [%s]\n", handover.c_str(), e,
                 err_text(e));
        return;
    }
    ::close(hfd);
    const string moved(handover.c_str());
    {
        std::lock_guard<std::mutex> lk(lock_);
        // If no list exists yet the rename fails too, and the empty placeholder is removed.
        if (::rename(list.data(), moved.data()) != 0) {
            int e = errno;
            dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.data(),
                     moved.data(), e, err_text(e));
            ::unlink(moved.data());
            return;
        }
    }
    // The hand-over file is the administrator's, for the program to rewrite.
    if (::chown(moved.data(), static_cast<uid_t>(child.uid()), static_cast<gid_t>(child.gid())) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot give %s to %s. errno=%d [%s]\n", moved.data(),
                 admin.c_str(), e, err_text(e));
        // From the rename on, the hand-over file holds the recorded names, so each early exit
        // copies them back before removing it.
        copyList(list, moved);
        ::unlink(moved.data());
        return;
    }
    ArgList args;
    // The arguments are the program's own path, the hand-over file and the interval in decimal.
    if (args.add(program) < 0 || args.add(moved) < 0 || args.addf("%d", interval) < 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Error preparing arguments for checkpoint cleanup program\n");
        copyList(list, moved);
        ::unlink(moved.data());
        return;
    }
    FileDesc* fds[3] = {nullptr, nullptr, nullptr};
    if (child.open(nullptr, fds, program.data(), args.argv()) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
                 program.data(), e, err_text(e));
        copyList(list, moved);
        ::unlink(moved.data());
        return;
    }
    dprintfx(D_CKPT, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", program.data());
    delete fds[0];
    delete fds[1];
    // The error output is read before wait: a child blocked on a full pipe would not exit. The
    // descriptors that open put into fds are deleted here.
    log_program_output(*fds[2], "Output from checkpoint cleanup program:\n", D_CKPT, D_CKPT | D_ERROR);
    delete fds[2];
    int status = child.wait();
    // The wait status is split by hand: 256 gives retcode 1 and termsig 0, while 139 gives termsig
    // 11 and coredump 128, the raw bit and not 1.
    dprintfx(D_ALWAYS,
             "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, retcode "
             "= %d\n",
             program.data(), status & 0x7f, status & 0x80, (status >> 8) & 0xff);
    // Done whatever the exit status. Names recorded during the run are already in the list, so the
    // remaining ones follow them.
    copyList(list, moved);
    ::unlink(moved.data());
}
