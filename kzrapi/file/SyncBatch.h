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
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class SyncBatch {
public:
    SyncBatch() = default;
    SyncBatch(const SyncBatch&) = delete;
    SyncBatch& operator=(const SyncBatch&) = delete;

    // Returns once the files and the directory (when not empty) have been synced: 0, or -1 with errno.
    int sync(const std::vector<std::string>& files, const std::string& directory);

private:
    struct Request {
        const std::vector<std::string>* files;
        const std::string* directory;
        bool done = false;
        int rc = 0;
        int error = 0;
    };

    // The leader's work on one batch, without the lock.
    static void run(std::vector<Request*>& batch);

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Request*> pending_;
    bool leading_ = false;
};
