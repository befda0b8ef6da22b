// The job queue file and the spool: job numbers, the restore at start-up and the repair of the spool
// against the stored jobs, the removal of a job's spool files, and the self-drain and self-resume of the
// job manager when its spool file system fails and recovers.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "schedd/DaemonControlTransactions.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/lifecycle/StepLifecycle.h"

string KwDaemon::spoolFile(int number, const char* kind, int index) const {
    char buf[64];
    if (index < 0) {
        std::snprintf(buf, sizeof buf, "/job%06d.%s", number, kind);
    } else {
        std::snprintf(buf, sizeof buf, "/job%06d.%s.%d", number, kind, index);
    }
    string path = spool_;
    path += buf;
    return path;
}

FileDesc* KwDaemon::initReceiveExecutable(Step* step, string& temporary, string& final_name) {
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

int KwDaemon::createCluster() {
    // The job queue hands out each number once under its own lock (and syncs it before answering), so the
    // tree lock is not held across that disk write: lookups and arrivals go on meanwhile.
    int number = writeJobQueue("int KwDaemon::createCluster()", string("Gen cluster ID"),
                               [](JobQueue& q) { return q.getCluster(); });
    if (number == -1) {
        dprintfx(D_ALWAYS, "Error: jobQueue return -1 as the next Job ID.\n");
    }
    return number;
}

int KwDaemon::jobFromSpool(Job* job) {
    if (theKwDaemon != nullptr && job != nullptr) {
        UiLink<Job>* cursor = nullptr;
        theKwDaemon->spool_cleanup_list_.insert_last(job, cursor);
    }
    return 0;
}

int KwDaemon::unfinishedArrivalFromSpool(Job* job) {
    if (theKwDaemon == nullptr || job == nullptr) {
        return 0;
    }
    dprintfx(D_ALWAYS,
             "JOB_ARRIVED: Job %s did not finish arriving (its second acknowledgement was never sent); it is "
             "removed with its spool files.\n",
             job->id().data());
    if (theKwDaemon->jobQueue != nullptr && theKwDaemon->jobQueue->terminate(*job) < 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot remove job %s from the job queue: %s.\n", job->id().data(),
                 std::strerror(errno));
    }
    // Not in the spool clean-up list: removeJobFilesFromSpool removes its files as nobody's.
    kz_discard_received(job);
    return 0;
}

void KwDaemon::readJobQueue() {
    static const char* fn = "void KwDaemon::readJobQueue()";
    dprintfx(D_STEP, "Reading job queue\n");
    spool_cleanup_list_.destroy();
    if (jobQueue != nullptr) {
        jobQueue->scan(&KwDaemon::jobFromSpool, &KwDaemon::unfinishedArrivalFromSpool);
    }
    if (removeJobFilesFromSpool() != 0) {
        dprintfx(D_SCHEDULER, "%s: Error during recovery processing of jcf and executable files.\n", fn);
    }
    while (Job* job = spool_cleanup_list_.delete_first()) {
        doScanQueueJob(job);
    }
    if (jobQueue != nullptr) {
        dprintfx(D_JOBQUEUE, "%s: Job Queue scanned -- Data size = %lld, File size = %lld\n", fn,
                 jobQueue->dataSize(), jobQueue->fileSize());
    }
    dprintfx(D_STEP, "Done reading job queue\n");
    requeueAllSteps();
    dprintfx(D_STEP, "Done requeuing all steps\n");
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

int KwDaemon::removeJobFilesFromSpool() {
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
        int number = spool_file_number(base);
        bool owned = false;
        UiLink<Job>* cursor = nullptr;
        for (Job* j = spool_cleanup_list_.next(cursor); j != nullptr; j = spool_cleanup_list_.next(cursor)) {
            if (j->number() == number) {
                owned = true;
                break;
            }
        }
        if (!owned) {
            dprintfx(D_SCHEDULER, "%s: Found job file that isn't owned by a current job, removing file %s.\n",
                     fn, path);
            ::unlink(path);
        }
    }
    ::globfree(&g);
    return 0;
}

void KwDaemon::doScanQueueJob(Job* job) {
    static const char* fn = "void KwDaemon::doScanQueueJob(Job*)";
    KwJob* kw = dynamic_cast<KwJob*>(job);
    if (kw == nullptr) {
        return;
    }
    // The trees hold the job from here on; the scan's job has no reference of its own.
    kw->get_ref(fn);
    if (insertJob(kw, 1) != 0) {
        kw->rel_ref(fn);
        return;
    }
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = kw->getFirstStep(cursor); s != nullptr; s = kw->getNextStep(cursor)) {
        if (s->dispatchTime() != 0) {
            time_t t = static_cast<time_t>(s->dispatchTime());
            char text[64];
            std::strftime(text, sizeof text, "%c", std::localtime(&t));
            dprintfx(D_STEP, "doScanQueue: Step %s was dispatched at %s.\n", s->id().data(), text);
        }
        ScheddStep* ss = findStep(s->id(), fn);
        if (ss != nullptr) {
            ss->Lock(fn, __LINE__);
            // The machines whose report was recorded but not yet applied when the job manager stopped get
            // their status command again, each on a thread of its own.
            Step::MachineStatusList::cursor_t mc = nullptr;
            for (KzMachine* m = s->getFirstMachine(mc); m != nullptr; m = s->getNextMachine(mc)) {
                Status* st = s->machineStatus(*m);
                if (st != nullptr && st->flag() != 0) {
                    lifecycle_->startJobStatusCommand(ss, m);
                }
            }
            dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", s->id().data(), s->stateName());
            int state = s->state();
            if ((state >= Step::STATE_PENDING && state <= Step::STATE_VACATE_PENDING) ||
                (state >= Step::STATE_PREEMPTED && state <= Step::STATE_RESUME_PENDING)) {
                // Its fate may have changed while the job manager was away: the execution daemons are asked
                // (the verify order), and their answers come back as status reports.
                verifyJobStatus(ss);
            } else if ((state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED) &&
                       s->machineCount() > 0) {
                // What the execution daemons still keep of a finished step goes.
                Vector<string> nodes(0, 5);
                Step::MachineStatusList::cursor_t nc = nullptr;
                for (KzMachine* m = s->getFirstMachine(nc); m != nullptr; m = s->getNextMachine(nc)) {
                    nodes.insert(m->name());
                }
                sendHierJobCmd(s->id(), 17, nodes, nullptr, s->dispatchTime(), nullptr);
            }
            ss->UnLock(fn, __LINE__);
            ss->rel_stepRef(fn);
        }
        if (s->jobType() == Step::PARALLEL_JOB && kw->schedulerId() != Job::BUILTIN_SCHEDULER) {
            job_keys_.useJobKey(s->jobKey());
        }
    }
    kw->rel_ref(fn);
}

namespace {

void collect_step(ScheddStep* s, void* out) {
    s->get_stepRef("void KwDaemon::requeueAllSteps()");
    static_cast<std::vector<ScheddStep*>*>(out)->push_back(s);
}

}  // namespace

void KwDaemon::requeueAllSteps() {
    static const char* fn = "void KwDaemon::requeueAllSteps()";
    std::vector<ScheddStep*> steps;
    lockTree(fn, false);
    BT_Path::PathVector path;
    for (void* e = step_path_.locate_first(path); e != nullptr; e = step_path_.locate_next(path)) {
        collect_step(static_cast<ScheddStep*>(e), &steps);
    }
    unlockTree(fn);
    for (ScheddStep* s : steps) {
        s->Lock(fn, __LINE__);
        s->flags &= ~ScheddStep::INSERTED_FINISHED;
        if (s->step() != nullptr) {
            requeueStep(s, s->step()->state());
        }
        s->UnLock(fn, __LINE__);
        s->rel_stepRef(fn);
    }
}

void KwDaemon::clearSpoolDirectory(Job* job, int all) {
    static const char* fn = "void KwDaemon::clearSpoolDirectory(Job*, int)";
    if (job == nullptr) {
        return;
    }
    int number = job->number();
    JobStep::cursor_t cursor = nullptr;
    Step* first = job->getFirstStep(cursor);
    bool keep_files = all == 0 && first != nullptr && first->reservationBound() == 1;
    int i = 0;
    cursor = nullptr;
    for (Step* s = job->getFirstStep(cursor); s != nullptr; s = job->getNextStep(cursor), ++i) {
        ScheddStep* ss = findStep(s->id(), fn);
        if (ss == nullptr) {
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
        ss->rel_stepRef(fn);
    }
    if (!keep_files) {
        // Executables beyond the steps (a job may send more files than it has steps) go as well: whatever
        // the job's count says, the spool lists what there is.
        string pattern = spoolFile(number, "ickpt", -1);
        pattern += ".*";
        glob_t g{};
        if (::glob(pattern.data(), 0, nullptr, &g) == 0) {
            for (size_t k = 0; k < g.gl_pathc; ++k) {
                ::unlink(g.gl_pathv[k]);
            }
        }
        ::globfree(&g);
        string jcf = spoolFile(number, "jcf", -1);
        if (::access(jcf.data(), F_OK) == 0) {
            dprintfx(D_SCHEDULER, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", job->id().data(),
                     jcf.data());
            ::unlink(jcf.data());
        }
        // The copies of a job's cluster files are deleted here once multicluster file handling exists.
    }
}

void KwDaemon::clearJobQueueKey(int key) {
    if (key > 0 && jobQueue != nullptr) {
        jobQueue->clearJobQueueKey(key);
    }
}

// ---- Spool failures.

void KwDaemon::setJobQueueSpoolError(KwDaemon* d, const char* function) {
    setSpoolError(d, function, d->job_queue_name_.data());
}

void KwDaemon::setReservatiohQueueSpoolError(KwDaemon* d, const char* function) {
    setSpoolError(d, function, d->reservation_queue_name_.data());
}

void KwDaemon::setFairshareQueueSpoolError(KwDaemon* d, const char* function) {
    setSpoolError(d, function, d->fair_share_queue_name_.data());
}

bool KwDaemon::spoolError() {
    spoolErrorLock.p();
    bool e = spool_error_;
    spoolErrorLock.v();
    return e;
}

void KwDaemon::setSpoolError(KwDaemon* d, const char* function, const char* file) {
    dprintfx(D_ALWAYS,
             "DrainSchedd: spool access function %s failed, the spool filesytem %s is not available now.\n",
             function, file);
    int drain = d->drainState();
    if (drain == DRAINED || drain == DRAINING) {
        dprintfx(D_SCHEDULER, "DrainSchedd: This Kelda_schedd has been drained already.\n");
        return;
    }
    d->spoolErrorLock.p();
    bool set_now = !d->spool_error_;
    if (set_now) {
        d->spool_error_ = true;
        d->spool_error_text_ = file;
    }
    d->spoolErrorLock.v();
    if (set_now) {
        d->sendSpoolFailureMail(file, function);
        d->spool_self_drain_ = true;
        d->queueToSelf(new DrainLocalScheddCommand());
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

void KwDaemon::checkSpool(KwDaemon* d) {
    dprintfx(D_SCHEDULER, "%s: check spool for KwDaemon %p.\n", "static void KwDaemon::checkSpool(KwDaemon*)",
             static_cast<void*>(d));
    if (!d->spoolError()) {
        dprintfx(D_SCHEDULER, "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n");
        return;
    }
    dprintfx(D_SCHEDULER,
             "CheckSpool: The schedd hit spool failure issue, check if spool can be recovered.\n");
    // The queue files answer for their own records (rewritten in place); the spool must also take new data
    // again, which a probe file of some size shows.
    if (spool_takes_data(d->spool_) != 0) {
        return;
    }
    for (JobQueue* q : {d->jobQueue, d->reservationQueue, d->fairShareQueue}) {
        if (q != nullptr && (q->error() & 0xff) != 0) {
            return;
        }
    }
    dprintfx(D_ALWAYS, "ResumeSchedd: the spool file system has been recovered now.\n");
    d->spoolErrorLock.p();
    string file = d->spool_error_text_;
    d->spool_error_text_ = string();
    d->spool_error_ = false;
    d->spoolErrorLock.v();
    d->sendSpoolRecoveryMail(file.data());
    // The drain this job manager gave itself may still wait in its queue; the resume queued behind it on the
    // same queue runs after it. A drain an administrator ordered meanwhile stays.
    int drain = d->drainState();
    bool drained = drain == DRAINED || drain == DRAINING;
    if ((drained || d->spool_self_drain_) && !d->drained_before_spool_error_) {
        d->queueToSelf(new ResumeLocalScheddCommand());
    }
    d->spool_self_drain_ = false;
}

// The mails' subjects and lines are catalogue messages: the default printer's catalogue texts replace the
// built-in ones where it has them.
void KwDaemon::sendSpoolFailureMail(const char* file, const char* function) {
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
    mailAdministrators(subject, lines);
}

void KwDaemon::sendSpoolRecoveryMail(const char* file) {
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
    mailAdministrators(subject, {line});
}
