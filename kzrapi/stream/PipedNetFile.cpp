#include "kzrapi/stream/PipedNetFile.h"

#include <cerrno>
#include <cstring>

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
    NetFile transfer(path_.data(), *output_, file_);
    long long n = transfer.send();
    if (n < 0) {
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
    if (file_->sync() != 0) {
        const int err = errno;
        throw new KzError(kFileError, 1, nullptr, "Cannot write the file %s to disk: %s.\n", path_.data(),
                          std::strerror(err));
    }
    return n;
}
