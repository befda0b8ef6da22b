/*
 * Gathers the sync requests of concurrent callers into batches, each carried out by one of the
 * callers. sync queues a Request from its own stack, then either waits or takes the entire queue
 * and calls run without the mutex; run opens the files, starts their write-back, spreads the syncs
 * over threads and puts the outcome into each Request. m_ guards the queue, leading_ and the done
 * flags, while the result fields of a batch belong to its leader until done is set.
 */
#include "kzrapi/file/SyncBatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/thread/Thread.h"

namespace {

// The most fsyncs of one batch that run at once.
constexpr size_t kMaxThreads = 16;

}  // namespace

int SyncBatch::sync(const std::vector<std::string>& files, const std::string& directory, Record* record) {
    // Declared before the lock on m_, so m_ is released before the gap ends.
    Thread::ControlGap gap;
    Request request;
    request.files = &files;
    request.directory = &directory;
    // Without a commit function the record is dropped here, so run never calls an empty commit_.
    request.record = commit_ ? record : nullptr;
    std::unique_lock<std::mutex> lock(m_);
    pending_.push_back(&request);
    // A request stays queued until a leader takes it, so a caller that finds no leader and is not
    // done always has its own request in the batch it takes.
    while (!request.done) {
        if (leading_) {
            cv_.wait(lock);
            continue;
        }
        leading_ = true;
        std::vector<Request*> batch(pending_.begin(), pending_.end());
        pending_.clear();
        lock.unlock();
        run(batch);
        lock.lock();
        // Set under the lock: once it is released, a caller that sees done may return, and its
        // Request is gone.
        for (Request* r : batch) {
            r->done = true;
        }
        leading_ = false;
        cv_.notify_all();
    }
    // errno is per thread, so the leader's error is carried over to this caller.
    errno = request.error;
    return request.rc;
}

void SyncBatch::run(std::vector<Request*>& batch) {
    // Keeps a request's first error; an error of 0 becomes EIO, so -1 never comes without a
    // reason.
    auto fail = [](Request* r, int error) {
        if (r->rc == 0) {
            r->rc = -1;
            r->error = error != 0 ? error : EIO;
        }
    };
    struct Open {
        Request* request;
        const std::string* name;
        int fd;
    };
    std::vector<Open> opened;
    for (Request* r : batch) {
        for (const std::string& name : *r->files) {
            int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                fail(r, errno);
                continue;
            }
            opened.push_back({r, &name, fd});
        }
    }
    // All write-backs start before the first wait, so the disk sees them together.
    for (const Open& o : opened) {
        ::sync_file_range(o.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Each directory once, for every request that named it.
    std::map<std::string, std::vector<Request*>> directories;
    for (Request* r : batch) {
        if (!r->directory->empty()) {
            directories[*r->directory].push_back(r);
        }
    }
    // The record file once, for the newest update of the batch.
    std::vector<Request*> recorded;
    Record newest;
    for (Request* r : batch) {
        if (r->record != nullptr) {
            recorded.push_back(r);
            newest.fd = r->record->fd;
            // Generations 7, 9 and 8 lead to a single commit up to 9.
            newest.generation = std::max(newest.generation, r->record->generation);
        }
    }
    // The syncs run side by side: each may end in a flush of the disk's cache, and flushes asked for at
    // the same time are one flush for the disk. A few threads share them.
    struct Work {
        const Open* file = nullptr;
        const std::string* directory = nullptr;
        const std::vector<Request*>* requests = nullptr;
        int rc = 0;
        int error = 0;
    };
    // The entries point into opened, recorded and directories, which must not change from here
    // until the threads are joined.
    std::vector<Work> work;
    if (!recorded.empty()) {
        work.push_back({nullptr, nullptr, &recorded});
    }
    for (const Open& o : opened) {
        work.push_back({&o, nullptr, nullptr});
    }
    for (const auto& [name, requests] : directories) {
        work.push_back({nullptr, &name, &requests});
    }
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // fetch_add gives each index to one thread, so no two threads write the same Work.
        for (size_t i; (i = next.fetch_add(1)) < work.size();) {
            Work& w = work[i];
            if (w.file != nullptr) {
                w.rc = FileDesc::syncData(w.file->fd, w.file->name->c_str());
            } else if (w.directory != nullptr) {
                w.rc = FileDesc::syncDirectory(w.directory->c_str());
            } else {
                w.rc = commit_(newest.fd, newest.generation);
            }
            w.error = errno;
        }
    };
    std::vector<std::thread> helpers;
    const size_t threads = std::min(work.size(), kMaxThreads);
    // Starts at 1 because the leader works too: 5 items need 4 helpers, 40 items get 15.
    for (size_t t = 1; t < threads; ++t) {
        helpers.emplace_back(worker);
    }
    worker();
    for (std::thread& h : helpers) {
        h.join();
    }
    for (const Work& w : work) {
        if (w.rc == 0) {
            continue;
        }
        if (w.file != nullptr) {
            fail(w.file->request, w.error);
        } else {
            for (Request* r : *w.requests) {
                fail(r, w.error);
                // Neither file nor directory set marks the record's commit.
                if (w.directory == nullptr) {
                    r->record->failed = true;
                }
            }
        }
    }
    for (const Open& o : opened) {
        ::close(o.fd);
    }
}
