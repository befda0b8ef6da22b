// Spool: the job manager's spool directory and what it keeps there: the queue files (job, reservation and
// fair-share queues), the executables and job command files of the jobs ("job%06d.ickpt.N", "job%06d.jcf",
// checkpoints "job%06d.ckpt.N"), the repair of the spool against the stored jobs at start-up, and the
// removal of a job's files. When a queue file fails the spool counts as unavailable: the administrators
// are mailed and the job manager drains itself; the context timer's check (checkSpool) finds out when it
// takes data again, mails the recovery and resumes the job manager, unless a drain was ordered before the
// failure.
#pragma once

#include <string>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/Semaphore.h"
#include "schedd/ScheddLockOrder.h"
#include "kzrapi/lib/UiList.h"

class DrainControl;
class Job;
class JobQueue;
class JobStore;
class FileDesc;
class KzError;
class Step;

class Spool {
public:
    // store: the steps in the trees (a job's files are removed step by step); drain: the self-drain.
    Spool(JobStore& store, DrainControl& drain) : store_(store), drain_(drain) {}
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    void directory(const string& dir) { spool_ = dir; }
    const string& directory() const { return spool_; }
    // The spool file name of a job: "<spool>/job%06d.<kind>" (index < 0) or "<spool>/job%06d.<kind>.<index>".
    string spoolFile(int number, const char* kind, int index) const;

    // The file a step's executable is received into from the submit command or a starter: "ickpt" by
    // the step's index in its job, "ckpt" when the ickpt file is there already; the file is opened as
    // temporary (final_name with ".tmp") with mode 0700, never through a symbolic link. Null on failure.
    FileDesc* initReceiveExecutable(Step* step, string& temporary, string& final_name);

    // Opens (or creates, mode 0660 exactly) the queue file of that type (JobQueue::JOB_QUEUE ...) in the
    // spool; its failures are the spool's errors. Null, or the error (queue left null).
    KzError* openQueue(JobQueue*& queue, const char* file, const char* noun, int type, const char* fn);
    // The path of the queue file of that type, once opened (empty before).
    const string& queueFileName(int type) const;
    // Closes every queue file it opened (the objects stay: a thread still inside an operation finds a
    // closed queue, not freed memory).
    void closeQueues();

    // Removes every job file of the spool whose job number none of the owners has; -1 when the spool cannot
    // be listed.
    int removeJobFilesFromSpool(const UiList<Job>& owners);
    // Removes the job's spool files: all 1 everything, 0 only the checkpoint files of a job bound to a
    // reservation. Only the files of steps in the step tree.
    void clearSpoolDirectory(Job* job, int all);

    // The exported credential the job's credential holds, written to "<spool>/job%06d.cred": a new file of
    // the owner's (uid and gid of the credential), mode 0600, never opened through a link, synced with its
    // directory; the bytes are then dropped from memory and the credential names the file. 0, or -1 with
    // why (nothing is left behind).
    int writeCredentialFile(Job* job, std::string& why);
    // Removes that file when there is one.
    void removeCredentialFile(Job* job);

    // A queue file failed in function: the spool is unavailable (once), the administrators are mailed and
    // the job manager drains itself (unless it is drained already).
    void setSpoolError(const char* function, const char* file);
    // The context timer's check: when the spool failed and takes data again, the recovery.
    void checkSpool();
    bool spoolError();
    void sendSpoolFailureMail(const char* file, const char* function);
    void sendSpoolRecoveryMail(const char* file);

    Semaphore& errorLock() { return spoolErrorLock; }

private:
    struct QueueFile {
        int type;
        JobQueue* queue;
        string name;
    };

    JobStore& store_;
    DrainControl& drain_;
    string spool_;
    std::vector<QueueFile> queues_;
    bool spool_error_ = false;
    // Set when a spool failure queued the self-drain, cleared at the recovery.
    bool spool_self_drain_ = false;
    string spool_error_text_;
    Semaphore spoolErrorLock{LockClass::named("spoolErrorLock")};
};
