// SyncBatch: makes files and the directories that name them durable for many threads at once.
//
// A caller names its files and their directory and waits. One of the waiting callers, the leader, takes
// every request made until it began, starts the write-back of all their files together
// (sync_file_range), then fsyncs each file and each distinct directory once, several at a time, and tells
// each caller its result; requests made meanwhile wait for the next leader. So concurrent callers share the
// waits for the disk: on a journalling file system the first fsync of a batch commits the names and sizes
// of all its files, and the flushes of the disk's cache that the fsyncs ask for at the same time are one. A
// caller whose file cannot be opened or synced gets that error; a directory that fails fails every caller
// that named it. Callers give up the global control lock while they wait.
//
// A batch may also carry a record file (a job queue's data file) whose updates its callers wrote before they
// asked: the leader then runs the record's commit once, beside the files' syncs and in the same round, for
// the newest update any of them wrote, so that the files, their names and the records of the whole batch
// cost one wait for the disk. A failed commit fails every caller that named the record.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class SyncBatch {
public:
    // Makes a record file's updates up to a generation durable: given the file's descriptor and the newest
    // generation of the batch's callers; 0, or -1 with errno.
    using Commit = std::function<int(int fd, unsigned long long generation)>;
    // An update of the record file a caller wrote: the file's descriptor (the same for every caller of a
    // batch: the caller keeps it open until sync returns) and the update's generation. failed tells the
    // caller afterwards that the record's commit was what failed.
    struct Record {
        int fd = -1;
        unsigned long long generation = 0;
        bool failed = false;
    };

    explicit SyncBatch(Commit commit = nullptr) : commit_(std::move(commit)) {}
    SyncBatch(const SyncBatch&) = delete;
    SyncBatch& operator=(const SyncBatch&) = delete;

    // Returns once the files (their data: fdatasync), the directory (when not empty) and, when given, the
    // record's update have been synced: 0, or -1 with errno.
    int sync(const std::vector<std::string>& files, const std::string& directory, Record* record = nullptr);

private:
    struct Request {
        const std::vector<std::string>* files;
        const std::string* directory;
        Record* record = nullptr;
        bool done = false;
        int rc = 0;
        int error = 0;
    };

    // The leader's work on one batch, without the lock.
    void run(std::vector<Request*>& batch);

    const Commit commit_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Request*> pending_;
    bool leading_ = false;
};
