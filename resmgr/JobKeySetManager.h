// JobKeySetManager: the job key ranges the resource manager assigns, one range of 0x10000 keys per job
// manager by its machine name, kept for good in the spool file "keys" (SpoolRecordFile: version 210, then
// the ContextList<JobKeySet> fast form). A job manager asks when it resets its link (ScheddReset, 22) and
// gets the same range every time, also after restarts of either daemon; ranges are never taken back, and
// range 0 is never assigned.
//
// The in-memory list holds a reference on each key set and owns none. Callers hold the manager's lock for
// writing around loadJobKeySets and getJobKeySet; it is taken alone (no other lock of the daemon inside or
// around it). The file's advisory lock is taken inside, with up to lock_attempts seconds of retries.
//
// An assignment reads the file back first, under its lock, so that it never hands out a range the file
// records for another name (another resource manager sharing the spool, or a load at start-up that could
// not read the file): when the file cannot be read, nothing is assigned. The new key set is kept only when
// the file holding it (and every other known key set) could be written.
#pragma once

#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/model/ContextList.h"
#include "resmgr/JobKeySet.h"
#include "resmgr/SpoolRecordFile.h"

class JobKeySetManager {
public:
    static constexpr int kRangeSize = 0x10000;
    static constexpr int kFirstStart = 0x10000;
    static constexpr int kLastStart = 0x7fff0000;

    JobKeySetManager();
    virtual ~JobKeySetManager();
    JobKeySetManager(const JobKeySetManager&) = delete;
    JobKeySetManager& operator=(const JobKeySetManager&) = delete;

    // The manager's lock, traced with the caller's lock name ("job_key_set_manager", "job_keys"); taken here
    // and released by the caller's unlock.
    void writeLock(const char* fn, const char* name) KZ_NO_THREAD_SAFETY_ANALYSIS {
        lock_.lock_write(fn, name);
    }
    void unlock(const char* fn, const char* name) KZ_NO_THREAD_SAFETY_ANALYSIS { lock_.release(fn, name); }

    void spoolDirectory(const string& dir) { file_.directory(dir); }
    const string& spoolDirectory() const { return file_.directory(); }
    SpoolRecordFile& file() { return file_; }

    // The key set of that name (found, or assigned now and recorded); null when none can be assigned. The
    // manager keeps it: no reference for the caller.
    virtual JobKeySet* getJobKeySet(const string& name);
    virtual void addJobKeySet(JobKeySet* set);
    // The in-memory list becomes the key sets of list, which is left empty.
    virtual void replaceJobKeySets(ContextList<JobKeySet>& list);
    virtual void destroyJobKeySets();

    // Replaces the in-memory key sets by the file's (a new file is written holding none); when the file
    // cannot be read the in-memory list stays.
    void loadJobKeySets();
    int count() const { return sets_.count(); }

private:
    int doLoadJobKeySets(ContextList<JobKeySet>& list);
    int doSaveJobKeySets(ContextList<JobKeySet>& list);
    void printJobKeySets(ContextList<JobKeySet>& list);
    JobKeySet* find(const string& name);
    // The lowest start not in use, 0 when every range is taken.
    int freeStart();

    Semaphore lock_{LockClass::named("job_key_set_manager")};
    SpoolRecordFile file_{"JobKeySetManager", "keys"};
    ContextList<JobKeySet> sets_;
};
