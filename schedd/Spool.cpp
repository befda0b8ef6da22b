#include "schedd/Spool.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/file/FairShareQueue.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/file/ReservationQueue.h"
#include "kzrapi/model/Job.h"
#include "schedd/DaemonControlTransactions.h"
#include "schedd/DrainControl.h"
#include "schedd/JobStore.h"
#include "kzrapi/mail/AdminMail.h"
#include "schedd/KwJob.h"
#include "kzrapi/file/SpoolFiles.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddStep.h"

string Spool::spoolFile(int number, const char* kind, int index) const {
    return spool_file_name(spool_, number, kind, index);
}

FileDesc* Spool::initReceiveExecutable(Step* step, string& temporary, string& final_name) {
    if (step != nullptr) {
        Job* job = step->job();
        int number = job != nullptr ? job->number() : 0;
        int index = 0;
        if (job != nullptr) {
            JobStep::cursor_t c = nullptr;
            for (Step* s = job->getFirstStep(c); s != nullptr && s != step; s = job->getNextStep(c)) {
                ++index;
            }
        }
        final_name = spoolFile(number, "ickpt", index);
        struct stat st;
        if (::lstat(final_name.data(), &st) == 0) {
            final_name = spoolFile(number, "ckpt", index);
        }
        temporary = final_name;
        temporary += ".tmp";
    }
    dprintfx(D_SCHEDULER, "initReceiveExecutable: fname =%s\n", temporary.data());
    // Made (or emptied) with mode 0700 whatever the umask, never through a symbolic link.
    FileDesc* f = FileDesc::open(temporary.data(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0700);
    if (f != nullptr) {
        ::fchmod(f->fd(), 0700);
    }
    return f;
}

KzError* Spool::openQueue(JobQueue*& queue, const char* file, const char* noun, int type, const char* fn) {
    string path = spool_;
    path += "/";
    path += file;
    // The mode of the queue files is exact: no umask while they are made.
    mode_t old_mask = ::umask(0);
    try {
        JobQueue::SpoolErrorFn on_error = [this, path](const char* function) {
            setSpoolError(function, path.data());
        };
        // The fair-share file keeps its entries by name, the reservation file its reservations by id.
        if (type == JobQueue::FAIRSHARE_QUEUE) {
            queue = new FairShareQueue(path.data(), O_RDWR | O_CREAT, 0660, std::move(on_error));
        } else if (type == JobQueue::RESERVATION_QUEUE) {
            queue = new ReservationQueue(path.data(), O_RDWR | O_CREAT, 0660, std::move(on_error));
        } else {
            queue = new JobQueue(path.data(), O_RDWR | O_CREAT, 0660, std::move(on_error), type);
        }
    } catch (KzError* e) {
        ::umask(old_mask);
        queue = nullptr;
        return new KzError(1, 1, e, "%s: Cannot create %s.", fn, noun);
    }
    ::umask(old_mask);
    queues_.push_back(QueueFile{type, queue, path});
    return nullptr;
}

const string& Spool::queueFileName(int type) const {
    static const string none;
    for (const QueueFile& q : queues_) {
        if (q.type == type) {
            return q.name;
        }
    }
    return none;
}

void Spool::closeQueues() {
    for (QueueFile& q : queues_) {
        q.queue->close();
    }
}

namespace {

// The job number of a spool file name: the letters j, o and b at its front are skipped and the decimal
// digits after them read ("job000123.ickpt.0" gives 123; a name without digits there gives 0).
int spool_file_number(const char* base) {
    const char* p = base;
    while (*p == 'j' || *p == 'o' || *p == 'b') {
        ++p;
    }
    long long n = 0;
    while (*p >= '0' && *p <= '9' && n < 2147483647LL) {
        n = n * 10 + (*p - '0');
        ++p;
    }
    return n > 2147483647LL ? 2147483647 : static_cast<int>(n);
}

}  // namespace

int Spool::removeJobFilesFromSpool(const UiList<Job>& owners) {
    static const char* fn = "int KwDaemon::removeJobFilesFromSpool()";
    string pattern = spool_;
    pattern += "/job*";
    glob_t g{};
    int rc = ::glob(pattern.data(), 0, nullptr, &g);
    if (rc == GLOB_NOMATCH) {
        dprintfx(0x800020000ULL, "%s: No job files were found in the %s directory.\n", fn, spool_.data());
        ::globfree(&g);
        return 0;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: glob system call failed. glob_rc=%d\n", fn, rc);
        ::globfree(&g);
        return -1;
    }
    // The owners' numbers in a hash set: the spool holds a few files per job, and walking the list of
    // jobs for each file made the restart quadratic in the number of stored jobs.
    std::unordered_set<int> owned;
    UiLink<Job>* cursor = nullptr;
    for (Job* j = owners.next(cursor); j != nullptr; j = owners.next(cursor)) {
        owned.insert(j->number());
    }
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        const char* path = g.gl_pathv[i];
        const char* slash = std::strrchr(path, '/');
        const char* base = slash != nullptr ? slash + 1 : path;
        if (std::strcmp(base, "job_queue.dir") == 0 || std::strcmp(base, "job_queue.pag") == 0 ||
            std::strncmp(base, "job_queue.", 10) == 0) {
            // The queue's own files (and the temporary file of its compression) are never job files.
            continue;
        }
        dprintfx(D_SCHEDULER, "%s: Processing file %s \n", fn, base);
        if (owned.count(spool_file_number(base)) == 0) {
            dprintfx(D_SCHEDULER, "%s: Found job file that isn't owned by a current job, removing file %s.\n",
                     fn, path);
            ::unlink(path);
        }
    }
    ::globfree(&g);
    return 0;
}

void Spool::clearSpoolDirectory(Job* job, int all) {
    static const char* fn = "void KwDaemon::clearSpoolDirectory(Job*, int)";
    if (job == nullptr) {
        return;
    }
    int number = job->number();
    JobStep::cursor_t cursor = nullptr;
    Step* first = job->getFirstStep(cursor);
    bool keep_files = all == 0 && first != nullptr && first->boundToReservation();
    int i = 0;
    cursor = nullptr;
    for (Step* s = job->getFirstStep(cursor); s != nullptr; s = job->getNextStep(cursor), ++i) {
        Ref<ScheddStep> ss = Ref<ScheddStep>::adopt(store_.findStep(s->id(), fn), fn);
        if (!ss) {
            continue;
        }
        string ckpt = spoolFile(number, "ckpt", i);
        if (::access(ckpt.data(), F_OK) == 0) {
            dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n", job->id().data(), i,
                     ckpt.data());
            ::unlink(ckpt.data());
        }
        if (!keep_files) {
            // The executable's sender to a starter reads the file under the step's executable lock: the file
            // goes only when no transfer of it is under way.
            string exe = spoolFile(number, "ickpt", i);
            auto remove_executable = [&] {
                if (::access(exe.data(), F_OK) == 0) {
                    dprintfx(D_SCHEDULER, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n",
                             job->id().data(), i, exe.data());
                    ::unlink(exe.data());
                }
            };
            if (KwStep* kw = ss->step()) {
                dprintfx(D_LOCKING, "%s: Getting executable lock, value = %d\n", fn,
                         kw->executableLock.value());
                kw->executableLock.p();
                remove_executable();
                dprintfx(D_LOCKING, "%s: Releasing executable lock, value = %d\n", fn,
                         kw->executableLock.value());
                kw->executableLock.v();
            } else {
                remove_executable();
            }
        }
    }
    if (!keep_files) {
        // Executables beyond the steps (a job may send more files than it has steps) go as well: whatever
        // the job's count says, the spool lists what there is.
        remove_spool_files(spool_, number, "ickpt");
        string jcf = spoolFile(number, "jcf", -1);
        if (::access(jcf.data(), F_OK) == 0) {
            dprintfx(D_SCHEDULER, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", job->id().data(),
                     jcf.data());
            ::unlink(jcf.data());
        }
        removeCredentialFile(job);
        // The copies of the job's cluster input files, as its owner.
        if (KwJob* kw = dynamic_cast<KwJob*>(job)) {
            string error;
            if (kw->deleteClusterFiles(error) != 0) {
                dprintfx(D_ALWAYS, "CLEAR_SPOOL: Job %s: %s", job->id().data(), error.data());
            }
        }
    }
}

// ---- The exported credential of a job.

int Spool::writeCredentialFile(Job* job, std::string& why) {
    Credential* c = job->credential();
    if (c == nullptr || c->exportedBytes().empty()) {
        why = "no exported credential to keep";
        return -1;
    }
    if (c->uid() <= 0) {
        why = "the owner's credential names no ordinary user";
        return -1;
    }
    string path = spoolFile(job->number(), "cred", -1);
    // Made under a temporary name in the spool, complete, owned, with its final mode and synced, then renamed
    // over the final name: a reader of the final name (the starter's side, a restart) sees the whole file or
    // none, and a crash leaves no partial credential under it. A file left under the temporary name goes
    // first: the new one is made, never opened.
    string temporary = path;
    temporary += ".tmp";
    ::unlink(temporary.data());
    int fd = ::open(temporary.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::string("cannot create ") + temporary.data() + ": " + std::strerror(errno);
        return -1;
    }
    const std::string temp_name(temporary.data());
    auto fail = [&](const std::string& what) {
        why = "cannot " + what + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temporary.data());
        return -1;
    };
    // The owner's own file, readable by nobody else whatever the umask.
    if (::fchown(fd, static_cast<uid_t>(c->uid()), static_cast<gid_t>(c->gid())) != 0) {
        return fail("give the owner " + temp_name);
    }
    if (::fchmod(fd, 0600) != 0) {
        return fail("set the mode of " + temp_name);
    }
    const std::vector<unsigned char>& bytes = c->exportedBytes();
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail("write " + temp_name);
        }
        done += static_cast<std::size_t>(n);
    }
    // Durable before it takes the final name, and before the job's record names it.
    if (::fsync(fd) != 0) {
        return fail("sync " + temp_name);
    }
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) {
        return fail("close " + temp_name);
    }
    if (::rename(temporary.data(), path.data()) != 0) {
        return fail("rename " + temp_name + " to " + path.data());
    }
    int dir = ::open(spool_.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    c->discardExportedBytes();
    c->exportedFile(path);
    return 0;
}

void Spool::removeCredentialFile(Job* job) {
    string path = spoolFile(job->number(), "cred", -1);
    // What a write that never reached its rename left behind.
    string temporary = path;
    temporary += ".tmp";
    ::unlink(temporary.data());
    if (::unlink(path.data()) == 0) {
        dprintfx(D_SCHEDULER, "CLEAR_SPOOL: Job %s removing exported credential %s.\n", job->id().data(),
                 path.data());
    }
}

// ---- Spool failures.

bool Spool::spoolError() {
    spoolErrorLock.p();
    bool e = spool_error_;
    spoolErrorLock.v();
    return e;
}

void Spool::setSpoolError(const char* function, const char* file) {
    dprintfx(D_ALWAYS,
             "DrainSchedd: spool access function %s failed, the spool filesytem %s is not available now.\n",
             function, file);
    if (drain_.drainedOrDraining()) {
        dprintfx(D_SCHEDULER, "DrainSchedd: This Kelda_schedd has been drained already.\n");
        return;
    }
    spoolErrorLock.p();
    bool set_now = !spool_error_;
    if (set_now) {
        spool_error_ = true;
        spool_error_text_ = file;
    }
    spoolErrorLock.v();
    if (set_now) {
        sendSpoolFailureMail(file, function);
        spool_self_drain_ = true;
        DrainControl::queueToSelf(new DrainLocalScheddCommand(drain_));
        dprintfx(D_ALWAYS, "DrainSchedd: This Keldl_schedd will be drained now.\n");
    } else {
        dprintfx(D_SCHEDULER, "DrainSchedd: This Kelda_schedd is being drained now.\n");
    }
}

namespace {

// 0 when 64 KB can be written to a new file in the spool and synced; the file is removed again.
int spool_takes_data(const string& spool) {
    string path = spool;
    path += "/.spool_probe";
    FileDesc* f = FileDesc::open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (f == nullptr) {
        return -1;
    }
    static const std::vector<char> block(65536, 0);
    ssize_t n = f->write(block.data(), block.size());
    int rc = n == static_cast<ssize_t>(block.size()) && f->sync() == 0 ? 0 : -1;
    delete f;
    ::unlink(path.data());
    return rc;
}

}  // namespace

void Spool::checkSpool() {
    dprintfx(D_SCHEDULER, "%s: check spool for KwDaemon %p.\n", "static void KwDaemon::checkSpool(KwDaemon*)",
             static_cast<void*>(this));
    if (!spoolError()) {
        dprintfx(D_SCHEDULER, "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n");
        return;
    }
    dprintfx(D_SCHEDULER,
             "CheckSpool: The schedd hit spool failure issue, check if spool can be recovered.\n");
    // The queue files answer for their own records (rewritten in place); the spool must also take new data
    // again, which a probe file of some size shows.
    if (spool_takes_data(spool_) != 0) {
        return;
    }
    for (const QueueFile& q : queues_) {
        if ((q.queue->error() & 0xff) != 0) {
            return;
        }
    }
    dprintfx(D_ALWAYS, "ResumeSchedd: the spool file system has been recovered now.\n");
    spoolErrorLock.p();
    string file = spool_error_text_;
    spool_error_text_ = string();
    spool_error_ = false;
    spoolErrorLock.v();
    sendSpoolRecoveryMail(file.data());
    // The drain this job manager gave itself may still wait in its queue; the resume queued behind it on the
    // same queue runs after it. A drain an administrator ordered meanwhile stays.
    if ((drain_.drainedOrDraining() || spool_self_drain_) && !drain_.drainedBeforeSpoolError()) {
        DrainControl::queueToSelf(new ResumeLocalScheddCommand(drain_));
    }
    spool_self_drain_ = false;
}

// The mails' subjects and lines are catalogue messages: the default printer's catalogue texts replace the
// built-in ones where it has them.
void Spool::sendSpoolFailureMail(const char* file, const char* function) {
    dprintfx(D_ALWAYS, "%s: Send Keldane Problem email to Keldane admin.\n", dprintf_command());
    string host = KzConfig::local_host_name();
    std::vector<string> lines;
    string line;
    const char* slash = std::strrchr(file, '/');
    if (slash != nullptr) {
        string dir(file, static_cast<int>(slash - file));
        dprintfToBuf(
            line, D_CATALOG, 29, 54,
            "%1$s: 8394-780 An error occurred in the function %2$s on %3$s while attempting to read or "
            "update the file %4$s in the spool directory %5$s.\n",
            dprintf_command(), function, host.data(), slash + 1, dir.data());
        dprintfx(D_ALWAYS, "%s", line.data());
        lines.push_back(line);
    } else {
        dprintfx(D_ALWAYS, "DrainSchedd: JobQueue path %s is invalid, Ignored.\n", file);
    }
    dprintfToBuf(
        line, D_CATALOG, 20, 54,
        "Cannot access the Keldane spool file system, %1$s, on machine %2$s. The Kelda_schedd daemon "
        "will be drained on the machine.\n\n",
        file, host.data());
    dprintfx(D_ALWAYS, "%s", line.data());
    lines.push_back(line);
    string subject;
    dprintfToBuf(subject, D_CATALOG, 20, 32, "Keldane Problem\n");
    mail_administrators(subject, lines);
}

void Spool::sendSpoolRecoveryMail(const char* file) {
    dprintfx(D_ALWAYS, "%s: Send Keldane Recovery email to Keldane admin.\n", dprintf_command());
    string host = KzConfig::local_host_name();
    string line;
    dprintfToBuf(
        line, D_CATALOG, 20, 55,
        "The Keldane spool file system, %1$s, on machine %2$s can be accessed again. This Kelda_schedd "
        "daemon will be resumed.\n\n",
        file, host.data());
    dprintfx(D_ALWAYS, "%s", line.data());
    string subject;
    dprintfToBuf(subject, D_CATALOG, 20, 53, "Keldane Recovery\n");
    mail_administrators(subject, {line});
}
