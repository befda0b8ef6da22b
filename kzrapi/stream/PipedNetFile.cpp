/*
 * Sends, receives or relays a file between the streams of a conversation and turns each failure
 * into a thrown KzError whose code tells what broke. sendFile and receiveFile hand the open file
 * to a NetFile and translate its result. The two forwards differ just in which end is the caller's
 * stream; both run through forward, which repeats NetFile's wire form record by record without
 * touching file_.
 */
#include "kzrapi/stream/PipedNetFile.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "kzrapi/base/KzError.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetFile.h"
#include "kzrapi/stream/NetStream.h"

PipedNetFile::PipedNetFile(const char* path, FileDesc* file, NetStream* input, NetStream* output)
    : path_(path != nullptr ? path : ""), file_(file), input_(input), output_(output) {}

PipedNetFile::~PipedNetFile() = default;

long long PipedNetFile::sendFile() {
    if (output_ == nullptr || file_ == nullptr) {
        throw new KzError(kStreamError, 1, nullptr, "Cannot send the file %s: no stream or no open file.\n",
                          path_.data());
    }
    // Because the open file is passed along, NetFile uses it and does not open path_, which serves
    // the messages here.
    NetFile transfer(path_.data(), *output_, file_);
    long long n = transfer.send();
    if (n < 0) {
        // Copied at once, because building the error may change errno before strerror is called.
        const int err = errno;
        throw new KzError(transfer.streamFailed() ? kStreamError : kFileError, 1, nullptr,
                          "Cannot send the file %s (%llu of %llu bytes sent): %s.\n", path_.data(),
                          transfer.bytes(), transfer.count(), std::strerror(err));
    }
    return n;
}

long long PipedNetFile::receiveFile() {
    if (input_ == nullptr || file_ == nullptr) {
        throw new KzError(kStreamError, 1, nullptr,
                          "Cannot receive the file %s: no stream or no open file.\n", path_.data());
    }
    NetFile transfer(path_.data(), *input_, file_);
    long long n = transfer.receive();
    if (n < 0) {
        const int err = errno;
        throw new KzError(transfer.streamFailed() ? kStreamError : kFileError, 1, nullptr,
                          "Cannot receive the file %s (%llu of %llu bytes received): %s.\n", path_.data(),
                          transfer.bytes(), transfer.count(), std::strerror(err));
    }
    // By now the last chunk has been read from the stream, so a failed sync is an error of the
    // file and leaves the stream at a record boundary.
    if (file_->sync() != 0) {
        const int err = errno;
        throw new KzError(kFileError, 1, nullptr, "Cannot write the file %s to disk: %s.\n", path_.data(),
                          std::strerror(err));
    }
    return n;
}

long long PipedNetFile::forwardFileToSocket(NetStream& socket) {
    if (input_ == nullptr) {
        throw new KzError(kStreamError, 1, nullptr,
                          "Cannot forward the file %s: no stream to read it from.\n", path_.data());
    }
    return forward(*input_, socket);
}

long long PipedNetFile::forwardFileToPipe(NetStream& socket) {
    if (output_ == nullptr) {
        throw new KzError(kOutputStreamError, 1, nullptr,
                          "Cannot forward the file %s: no stream to write it to.\n", path_.data());
    }
    return forward(socket, *output_);
}

// Reads the count, announces it on the other stream, then passes on one chunk at a time, holding
// no more than kChunkSize bytes of the file. Once the count has been sent, a failure on either
// side leaves the receiver with fewer bytes than announced.
long long PipedNetFile::forward(NetStream& from, NetStream& to) {
    unsigned long long count = 0;
    unsigned long long moved = 0;
    // count and moved are captured by reference, so the message shows their values at the moment
    // of the failure.
    auto lost = [&](int code, int err) {
        return new KzError(code, 1, nullptr,
                           "Cannot forward the file %s (%llu of %llu bytes passed on): %s.\n", path_.data(),
                           moved, count, std::strerror(err != 0 ? err : EIO));
    };
    from.decode();
    errno = 0;
    if (!from.route(count)) {
        throw lost(kStreamError, errno);
    }
    to.encode();
    errno = 0;
    unsigned long long announced = count;
    if (!to.route(announced) || !to.endofrecord(1)) {
        throw lost(kOutputStreamError, errno);
    }
    std::vector<char> chunk;
    while (moved < count) {
        from.decode();
        errno = 0;
        unsigned int len = 0;
        if (!from.skiprecord() || !from.route(len)) {
            throw lost(kStreamError, errno);
        }
        // Checked before anything of the chunk is passed on, so a bad length does not reach the
        // other stream. With a count of 100000 and 65536 moved, 34464 bytes remain and a chunk of
        // 40000 is refused.
        if (len == 0 || len > NetFile::kChunkSize || len > count - moved) {
            throw lost(kStreamError, EPROTO);
        }
        chunk.resize(len);
        if (!from.route_bytes(chunk.data(), len)) {
            throw lost(kStreamError, errno);
        }
        to.encode();
        errno = 0;
        // Ending the record with 1 sends the chunk right away, so the receiver gets the file while
        // it is still arriving here.
        if (!to.route(len) || !to.route_bytes(chunk.data(), len) || !to.endofrecord(1)) {
            throw lost(kOutputStreamError, errno);
        }
        // Raised after the record went out, so a failed chunk is not counted as passed on.
        moved += len;
    }
    return static_cast<long long>(moved);
}
