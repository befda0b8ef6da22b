// JobQueue: the job manager's persistent queue of jobs in its spool, on GDBM.
//
// A queue named <name> (the spool directory and "/job_queue", say) is kept as two files: <name>.pag, the
// GDBM database that holds every record, and <name>.dir, a small header that marks the pair as a Kelda
// queue and names its format version and queue type. kzrapi/file/README.md gives the layout and records.
//
// Every write (store, update, terminate, getCluster, setCluster, clearJobQueueKey) is synced to the disk
// before the call returns, so what a caller acknowledges after a successful call survives a crash. A call
// that fails answers a negative result with errno set; nothing is reported as success that was not written.
// A failure of the file itself (an I/O error, a full or vanished file system) also calls the spool-error
// callback with the name of the access that failed, once per failing call, after the queue's lock has been
// released. error() tells whether the file works again.
//
// Records are encoded on a stream whose command word is Step::UNLOCKED_ROUTE: no step lock is taken while
// a job or step is written, so the caller holds what it writes (the job manager holds the step it updates,
// and the job it stores). Encoding happens before the queue's lock is taken, so no step lock is ever
// waited for while the queue is locked.
//
// The queue's lock (lock()) is taken by every operation for the time it uses the file; operations of
// several threads are therefore serialized. A caller takes it only to keep every operation out, as the
// shutdown does before it deletes the queue; an operation called while the same thread holds it deadlocks.
//
// The constructor throws a KzError* naming the file and the reason when the queue cannot be opened.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/file/QueueRecord.h"
#include "kzrapi/file/SyncBatch.h"
#include "kzrapi/thread/Semaphore.h"

class Context;
class Job;
class Step;
struct gdbm_file_info;

class JobQueue {
public:
    // Called with the name of the spool access that failed ("gdbm_store", "gdbm_sync" ...).
    using SpoolErrorFn = std::function<void(const char* function)>;

    // The queue types, kept in the header; a file is opened only as the type it was made as.
    enum QueueType { RESERVATION_QUEUE = 1, JOB_QUEUE = 2, FAIRSHARE_QUEUE = 3 };

    // Opens (with O_CREAT: creates) the queue <path>.dir / <path>.pag. flags are open(2) flags: O_RDONLY
    // reads only, O_RDWR writes, O_CREAT creates a missing queue, O_TRUNC empties it. mode is the mode of
    // files made (the process umask applies). Throws a KzError* when the queue cannot be opened.
    JobQueue(const char* path, int flags, mode_t mode, SpoolErrorFn onSpoolError, int queueType);
    // The same with a callback of the daemon's form, called as callback(arg, function).
    template <class R, class T>
    JobQueue(const char* path, int flags, mode_t mode, R (*callback)(T*, const char*), T* arg, int queueType)
        : JobQueue(path, flags, mode, bind(callback, arg), queueType) {}
    // Closes the file (without taking the lock: the caller may hold it).
    virtual ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // --- Jobs. The key of a job is its number (Job::number()). ---

    // Writes the job with all its steps. replace 1 writes over a stored job of that number, 0 refuses one
    // (-1, EEXIST). The job's number stops being a handed-out number (the job record holds it now), and
    // the counter passes it, so getCluster never hands it out while the job may still be known.
    // 0, or -1 with errno.
    int store(Job& job, int replace);
    // Writes the jobs as store(job, replace) does, one after another, and syncs once after the last: for
    // building a queue of many jobs at once (a filler, an import), where a sync per job would cost one disk
    // flush each. Nothing is durable before the call returns 0; on a failure (-1 with errno, nothing more is
    // written) the jobs before the failing one may or may not have reached the disk.
    int storeAll(const std::vector<Job*>& jobs, int replace);
    // Rewrites a stored job with all its steps; -1 with ENOENT when the job is not stored (a job that was
    // terminated is never written back).
    int update(Job& job);
    // Rewrites one step inside its job's stored record; -1 with EINVAL for a step without a job or with a
    // negative number, ENOENT when its job is not stored, EBADMSG when the stored job cannot be read.
    int update(Step& step);
    int store(Step& step) { return update(step); }
    // Rewrites the step as update(step) does without waiting for the disk: for a change nobody is answered
    // for (a state that a later, synced one follows within a few milliseconds). The next sync of the queue
    // covers it, and the queue's own flusher syncs it kDeferWindowMs after it was written at the latest, so
    // the changes of such a window share one sync. A failure of the flusher's sync goes to the spool-error
    // callback at the next operation. 0, or -1 with errno as update(step).
    int updateSoon(Step& step);
    static constexpr int kDeferWindowMs = 5;
    // Sets the flusher's window for the changes written after it (kDeferWindowMs until set); a flusher
    // already waiting keeps the window it began with.
    void deferWindow(int ms) { defer_window_ms_ = ms > 0 ? ms : kDeferWindowMs; }
    // Removes the job and its number; 0 also when it was not stored.
    int terminate(Job& job);

    // --- The arrival of a job, in two steps (README.md, "Durability"). ---

    // Writes the job as store(job, 0) does, marked as arriving and not synced: read back before its
    // arrival finished, it is handed to scan's unfinished callback, never as a stored job.
    int storeArriving(Job& job);
    // Finishes the arrival: replaces the record's arriving mark by the list of the job's files with their
    // sizes, then makes the files' data, the directory that names them and the record durable in one round
    // shared by every concurrent arrival. Read back, such a record is a stored job only when every file it
    // lists is there with its size, and an unfinished one otherwise (the machine went down inside the
    // round); the list goes at the record's next rewrite once the round is over. 0, or -1 with errno (the
    // record has its mark again).
    int completeArrival(Job& job, const std::vector<std::string>& files, const std::string& directory);

    // The stored job of that number as a new object (reference count 0), or null (errno ENOENT when there is
    // none, EBADMSG when its record cannot be read).
    Job* fetch(int number);
    // Reads the stored form of the step (found by its job's number and its own number) into the step.
    int fetch(Step& step);

    // Every stored job, each a new object with reference count 0 that the caller owns. A record that cannot
    // be read back is logged and set aside (kept in the file under another key, never handed out again);
    // the other jobs still load. The callback form hands each job to the callback (its result is not
    // examined) after the queue's lock has been released, and answers the number of jobs, or -1 with errno
    // when the file cannot be read. Jobs whose arrival never finished go to unfinished (or to
    // unfinished_jobs) instead; without one they are passed over.
    int scan(int (*callback)(Job*), int (*unfinished)(Job*) = nullptr);
    std::vector<Job*> scan(std::vector<Job*>* unfinished_jobs = nullptr);

    // --- Numbers. ---

    // The next free number (1 to 2147483647; after the largest it starts at 1 again, passing over numbers
    // that are stored or handed out). Numbers are persisted in blocks before they are returned (README.md,
    // "Numbers"), so no number is handed out twice, also across restarts. -1 with errno when none can be
    // given.
    int getCluster();
    // Makes sure no number up to n is handed out from now on (the counter never goes back). 0 or -1.
    int setCluster(int number);
    // 1 when the number was handed out by getCluster since the queue was opened and no job is stored under
    // it yet, 0 when not, -1 with errno when the file cannot be read.
    int handedOut(int number);
    // Closes the file for good (the shutdown): operations afterwards fail with EBADF. The object stays, so a
    // thread still in an operation finds a closed queue rather than freed memory.
    void close();
    // Releases a handed-out number that no job was stored under (a submit that never came). A stored job
    // keeps its number: only terminate() frees it. 0 (also when nothing was to release), -1 with errno.
    int clearJobQueueKey(int key);

    // --- The file. ---

    // Bytes of live records (keys and values).
    long long dataSize();
    // Bytes of the data file.
    long long fileSize();
    // Percentage of the data file that holds live records, 0 to 100.
    int efficiency();
    // Rewrites the data file without its free space: a new file beside it, synced, renamed over the old one.
    // 0, or -1 with errno (the old file is kept when the copy fails).
    int compress();
    // 0 when the file can be written and synced now, otherwise a code whose low byte is not 0 (errno when
    // it has one). A file that failed, or that is no longer the one under the queue's name, is opened again
    // first. A probe: it does not call the spool-error callback.
    int error();

    Semaphore& lock() { return lock_; }
    // The queue's name as given (without .dir / .pag) and its two files.
    const char* name() const { return path_.c_str(); }
    const char* dataFile() const { return pag_.c_str(); }
    const char* headerFile() const { return dir_.c_str(); }
    int queueType() const { return type_; }

    // A copy of the error of the last queue that failed to open (the caller deletes it), or null.
    static KzError* lastError();

protected:
    // Named objects (the reservation and fair-share queues): each stored under its name. replace 1 writes
    // over a stored object of that name, 0 refuses one (EEXIST), 2 writes only over one (else ENOENT).
    int storeObject(const string& name, Context& object, int replace);
    int updateObject(const string& name, Context& object);
    int eliminateObject(const string& name);
    int eliminateAllObjects();
    // Appends every stored object, made by the factory for the type it was written as; unreadable records
    // are set aside as in scan(). 0, or -1 with errno when the file cannot be read.
    int scanObjects(std::vector<Context*>& objects);

private:
    using Bytes = queue_record::Bytes;
    class Access;
    struct RawRecord {
        std::string key;
        Bytes value;
    };

    template <class R, class T>
    static SpoolErrorFn bind(R (*callback)(T*, const char*), T* arg) {
        if (callback == nullptr) {
            return nullptr;
        }
        return [callback, arg](const char* function) { callback(arg, function); };
    }

    const char* noun() const;
    [[noreturn]] void openFailure(const std::string& file, const std::string& reason);
    void openHeaderFile(bool& present);
    void writeHeaderFile();
    void openDatabase();
    void loadHeaderRecord();
    // Opens the data file again (never creating it); announce logs that a failed file works again.
    int reopen(bool announce);

    // File access; the caller holds the lock. get: 1 found, 0 absent, -1 error. remove: 1 removed,
    // 0 absent, -1 error. put, sync: 0 or -1. Failures of the file record the spool error.
    int get(const std::string& key, Bytes& value);
    int put(const std::string& key, const Bytes& value);
    int remove(const std::string& key);
    int exists(const std::string& key);
    // Called holding the queue's lock, which it gives up while it waits for the disk.
    int sync() KZ_NO_THREAD_SAFETY_ANALYSIS;
    // The group commit of sync(): returns once an fsync that began after update `generation` was written
    // has succeeded (0), or with that fsync's failure (-1, errno).
    int commit(unsigned long long generation, int fd);
    // Closes the database once no fsync runs on it.
    void close_database();
    int writeHeaderRecord();
    int keys(std::vector<std::string>& out);
    int ensureSizes();
    // Records a failure of the file (errno from GDBM) for the callback; answers -1.
    int fileFailure(const char* function);
    int usable();
    // usable(), and the file open for writing: 0, or -1 with errno (EBADF for a read-only queue).
    int writableNow();

    // Collects the records whose keys start with prefix; -1 with errno when the file cannot be read.
    int collect(const char* prefix, std::vector<RawRecord>& out);
    // Moves an unreadable record aside (when it is still the same value) and logs it.
    void setAside(const RawRecord& record, const std::string& why);

    // The chunks of a stored job's record (the caller holds the lock): 0, or -1 with ENOENT when there is
    // none, EBADMSG (logged, with consequence after the reason) when it does not parse.
    int readJobRecord(int number, std::vector<queue_record::Chunk>& chunks, const char* consequence);
    // Job records: the job and its step updates (and, while it arrives, the arriving mark).
    // An arriving job, and one of storeAll's, is written without a sync (sync false).
    int writeJob(Job& job, bool create, bool replace, bool arriving, bool synced = true);
    int scanJobs(std::vector<Job*>& jobs, std::vector<Job*>* unfinished);
    Job* decodeJob(const RawRecord& record, std::string& why, bool* arriving);
    // update(step), synced before it returns or left to the flusher.
    int writeStep(Step& step, bool synced);
    // The flusher's loop: syncs what updateSoon wrote once its window is over.
    void flushLoop();
    // True when every file a finished arrival's record lists is there with its size; otherwise false, with
    // what is missing in why.
    bool filesWhole(const Bytes& listed, std::string& why) const;
    // The directory of the queue's files (for the names an arrival lists relative to it).
    std::string directory() const;

    std::string path_;
    std::string pag_;
    std::string dir_;
    int open_flags_ = 0;
    mode_t mode_ = 0;
    bool writable_ = false;
    int type_ = JOB_QUEUE;
    SpoolErrorFn on_spool_error_;
    gdbm_file_info* db_ = nullptr;
    // Set when the open file can no longer be used; the next access opens it again.
    bool broken_ = false;
    Semaphore lock_{LockClass::named("JobQueue")};

    // The last number handed out or stored, and the highest number the header covers (at opening both are
    // the header's): a number above it is made durable in the header before it is handed out.
    int last_number_ = 0;
    int reserved_ = 0;
    // Numbers handed out since the queue was opened whose job has not been stored yet.
    std::set<int> handed_out_;
    // The syncs of the arriving jobs' files and records, and the jobs whose round runs now (their records
    // keep the list of their files through a rewrite).
    SyncBatch files_{[this](int fd, unsigned long long generation) { return commit(generation, fd); }};
    std::set<int> rounds_;
    // Sizes of the records by key, once known (the first scan or size query reads them).
    std::map<std::string, long long> sizes_;
    bool sizes_known_ = false;
    long long data_size_ = 0;
    // The failing access for the callback, reported when the lock is released.
    const char* pending_spool_error_ = nullptr;

    // Order of writes: every encoding takes a stamp before it reads the object. For each job, the stamps of
    // the step updates written since the job record was last written whole, so that a job written from an
    // older encoding keeps a step update that is newer than it.
    std::atomic<unsigned long long> stamp_{0};

    // The group commit: updates written (counted under lock_) and those an fsync has made durable.
    std::atomic<unsigned long long> written_{0};
    std::mutex commit_m_;
    std::condition_variable commit_cv_;
    bool committing_ = false;
    unsigned long long committed_ = 0;
    // Updates up to this generation were covered by an fsync that failed, and its errno.
    unsigned long long failed_through_ = 0;
    int failed_errno_ = 0;
    bool closed_ = false;
    std::shared_mutex fd_guard_;
    // The data file's descriptor (-1 when closed), for the flusher, which reads it holding fd_guard_.
    std::atomic<int> db_fd_{-1};
    // The flusher (started by the first updateSoon): the newest generation written unsynced, the newest it
    // has taken up, and a failure of its sync not reported yet.
    std::thread flusher_;
    std::mutex defer_m_;
    std::condition_variable defer_cv_;
    unsigned long long deferred_ = 0;
    unsigned long long flushed_ = 0;
    bool stop_flusher_ = false;
    std::atomic<bool> deferred_failed_{false};
    std::atomic<int> defer_window_ms_{kDeferWindowMs};
    std::map<int, std::map<int, unsigned long long>> step_stamps_;
};
