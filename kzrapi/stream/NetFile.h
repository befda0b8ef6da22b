// Sends or receives one whole file over a NetStream.
//
// On the wire (WIRE.md, "NetFile"): the byte count as an XDR unsigned hyper, the last item of the record
// being written, which the sender then ends; then the bytes, one record per chunk of at most kChunkSize
// bytes, each chunk as XDR variable-length opaque data. A count of 0 sends no chunk record. Both ends are at
// a record boundary afterwards (the receiver has read the last chunk record, the sender has ended it).
//
// The results are the bytes moved, or -1 with errno set: the stream's errno when the stream failed, EPROTO
// when the peer sent something other than the chunks it announced, and the file's errno for the file.
#pragma once

#include <sys/types.h>

#include "kzrapi/base/kzstring.h"

class FileDesc;
class NetStream;

class NetFile {
public:
    static constexpr unsigned int kChunkSize = 64u << 10;

    // A transfer of the file at path over stream. A given file is used (not owned) in place of opening path.
    NetFile(const char* path, NetStream& stream, FileDesc* file = nullptr);
    ~NetFile();
    NetFile(const NetFile&) = delete;
    NetFile& operator=(const NetFile&) = delete;

    // Sends the whole file (from its first byte; a regular file only): count, then bytes.
    long long send();
    // Receives a file into the given descriptor, written from its current position.
    long long receive();
    // Receives a file into path without ever leaving a torn file there: the bytes go to a temporary file in
    // the same directory, which is synced and renamed to path only when the whole count arrived; on any
    // failure it is removed. mode is the new file's mode.
    long long receiveFile(mode_t mode = 0600);

    // The byte count announced (sent or received) and the bytes moved so far.
    unsigned long long count() const { return count_; }
    unsigned long long bytes() const { return bytes_; }
    const string& path() const { return path_; }
    // Whether the last failure came from the stream (it failed, timed out, or the peer sent what it had not
    // announced) rather than from the file.
    bool streamFailed() const { return stream_failed_; }

private:
    long long receive_into(FileDesc& file);
    // Marks a failure of the stream and answers -1 with the stream's errno.
    long long stream_failure();

    string path_;
    NetStream& stream_;
    FileDesc* file_;
    unsigned long long count_ = 0;
    unsigned long long bytes_ = 0;
    bool stream_failed_ = false;
};
