/*
 * Moves one whole file over a record stream, as a byte count followed by chunk records. send
 * announces the size found by fstat and then reads the file chunk by chunk. receive and
 * receiveFile share receive_into, which checks each chunk against the announced count before
 * writing it. The count, the bytes moved and the stream-failure flag stay in the object, so a
 * caller can still ask after a failure how far the transfer got and which side failed.
 */
#include "kzrapi/stream/NetFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetStream.h"

namespace {

// errno after a failed stream operation; the record stream's callbacks leave theirs, else EIO.
int stream_errno(int saved) {
    return saved != 0 ? saved : EIO;
}

}  // namespace

NetFile::NetFile(const char* path, NetStream& stream, FileDesc* file)
    : path_(path), stream_(stream), file_(file) {}

NetFile::~NetFile() = default;

long long NetFile::stream_failure() {
    stream_failed_ = true;
    errno = stream_errno(errno);
    return -1;
}

long long NetFile::send() {
    stream_failed_ = false;
    std::unique_ptr<FileDesc> opened;
    FileDesc* file = file_;
    if (file == nullptr) {
        opened.reset(FileDesc::open(path_.data(), O_RDONLY));
        if (!opened) {
            return -1;
        }
        file = opened.get();
    }
    struct stat st;
    if (::fstat(file->fd(), &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // The size is fixed here: bytes appended to the file later are not sent, because the loop
    // stops at count_.
    count_ = static_cast<unsigned long long>(st.st_size);
    bytes_ = 0;
    stream_.encode();
    // Cleared so that a stream failure which sets no errno is reported as EIO and not as some
    // older error.
    errno = 0;
    unsigned long long count = count_;
    if (!stream_.route(count) || !stream_.endofrecord(1)) {
        return stream_failure();
    }
    std::vector<char> chunk(kChunkSize);
    // A file of 150000 bytes goes out as chunks of 65536, 65536 and 18928 bytes, each in its own
    // record after the count's record.
    while (bytes_ < count_) {
        unsigned long long left = count_ - bytes_;
        size_t want = left < kChunkSize ? static_cast<size_t>(left) : kChunkSize;
        ssize_t n;
        do {
            // pread takes its offset from bytes_, so the descriptor's own position neither matters
            // nor moves, and a short read just makes a smaller chunk.
            n = ::pread(file->fd(), chunk.data(), want, static_cast<off_t>(bytes_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            // The file shrank under us: the count announced can no longer be met.
            errno = EIO;
            return -1;
        }
        unsigned int len = static_cast<unsigned int>(n);
        errno = 0;
        if (!stream_.route(len) || !stream_.route_bytes(chunk.data(), len) || !stream_.endofrecord(1)) {
            return stream_failure();
        }
        bytes_ += len;
    }
    return static_cast<long long>(bytes_);
}

long long NetFile::receive() {
    if (file_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    return receive_into(*file_);
}

long long NetFile::receive_into(FileDesc& file) {
    stream_failed_ = false;
    stream_.decode();
    count_ = 0;
    bytes_ = 0;
    errno = 0;
    unsigned long long count = 0;
    if (!stream_.route(count)) {
        return stream_failure();
    }
    count_ = count;
    std::vector<char> chunk;
    while (bytes_ < count_) {
        errno = 0;
        unsigned int len = 0;
        // skiprecord leaves the record read last, at first the one holding the count, and len is
        // then the first item of the chunk's record.
        if (!stream_.skiprecord() || !stream_.route(len)) {
            return stream_failure();
        }
        // A zero length would make no progress, and a larger one would pass the announced count:
        // with 10 announced and 6 received, a chunk of 5 is refused. The subtraction cannot wrap,
        // since the loop runs while bytes_ is below count_.
        if (len == 0 || len > kChunkSize || len > count_ - bytes_) {
            stream_failed_ = true;
            errno = EPROTO;
            return -1;
        }
        chunk.resize(len);
        if (!stream_.route_bytes(chunk.data(), len)) {
            return stream_failure();
        }
        if (file.write(chunk.data(), len) != static_cast<ssize_t>(len)) {
            return -1;
        }
        bytes_ += len;
    }
    return static_cast<long long>(bytes_);
}

long long NetFile::receiveFile(mode_t mode) {
    string temp = path_ + ".XXXXXX";
    // mkostemp replaces the X's in place, so it needs a writable copy including the terminating
    // null.
    std::vector<char> name(temp.data(), temp.data() + temp.length() + 1);
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    FileDesc file(fd);
    long long result = receive_into(file);
    // Kept because the close and unlink below can overwrite errno; the first failure is the one
    // reported.
    int saved = errno;
    if (result >= 0 && ::fchmod(file.fd(), mode) != 0) {
        result = -1;
        saved = errno;
    }
    // Synced before the rename, so that path does not come to name a file whose data is not yet on
    // disk.
    if (result >= 0 && file.sync() != 0) {
        result = -1;
        saved = errno;
    }
    if (file.close() != 0 && result >= 0) {
        result = -1;
        saved = errno;
    }
    if (result >= 0 && ::rename(name.data(), path_.data()) != 0) {
        result = -1;
        saved = errno;
    }
    if (result < 0) {
        ::unlink(name.data());
        errno = saved;
        return -1;
    }
    // The rename is durable once the directory is synced.
    FileDesc::syncDirectoryOf(path_.data());
    return result;
}
