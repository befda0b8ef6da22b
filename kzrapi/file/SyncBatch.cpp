#include "kzrapi/file/SyncBatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "kzrapi/file/FileDesc.h"
#include "kzrapi/thread/Thread.h"

int SyncBatch::sync(const std::vector<std::string>& files, const std::string& directory) {
    Thread::ControlGap gap;
    Request request;
    request.files = &files;
    request.directory = &directory;
    std::unique_lock<std::mutex> lock(m_);
    pending_.push_back(&request);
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
        for (Request* r : batch) {
            r->done = true;
        }
        leading_ = false;
        cv_.notify_all();
    }
    errno = request.error;
    return request.rc;
}

void SyncBatch::run(std::vector<Request*>& batch) {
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
    for (const Open& o : opened) {
        if (FileDesc::sync(o.fd, o.name->c_str()) != 0) {
            fail(o.request, errno);
        }
        ::close(o.fd);
    }
    // Each directory once, for every request that named it.
    std::map<std::string, std::vector<Request*>> directories;
    for (Request* r : batch) {
        if (!r->directory->empty()) {
            directories[*r->directory].push_back(r);
        }
    }
    for (const auto& [name, requests] : directories) {
        if (FileDesc::syncDirectory(name.c_str()) != 0) {
            int error = errno;
            for (Request* r : requests) {
                fail(r, error);
            }
        }
    }
}
