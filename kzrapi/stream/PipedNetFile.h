// PipedNetFile: one whole file over a pair of record streams, the reading and the writing end of a
// conversation (the two pipes between the job manager and kzuserproxy, or a pipe and a socket for a relay).
// The bytes take NetFile's wire form (WIRE.md, "NetFile"): the byte count as the last item of the record
// being written, then one record per chunk.
//
// sendFile writes on the output stream; receiveFile reads from the input stream, which must stand at the
// start of the record that holds the count (the caller has moved it there with skiprecord()). Afterwards
// both streams are at a record boundary.
//
// Failures are thrown as a KzError* (the catcher deletes it), with code kStreamError when the stream failed
// (the peer is gone or sent something else than the file it announced: nothing more can be said to it on
// that stream) and kFileError when the file could not be read or written (the conversation can go on).
//
// The two forwards pass a file in NetFile's form from one stream to another while it arrives, chunk by
// chunk, without a file of their own: forwardFileToSocket from the input stream (a child's standard
// output) to a transaction stream, forwardFileToPipe from a transaction stream to the output stream (a
// child's standard input). The stream read from must stand at the start of the record that holds the count;
// afterwards both are at a record boundary. A failure of the stream read from is kStreamError, one of the
// stream written to kOutputStreamError: each tells which conversation is over.
#pragma once

#include "kzrapi/base/kzstring.h"

class FileDesc;
class NetStream;

class PipedNetFile {
public:
    static constexpr int kStreamError = 1;
    static constexpr int kFileError = 2;
    static constexpr int kOutputStreamError = 3;

    // A transfer of the file at path (used in the messages) through the open file, reading from input and
    // writing to output. None is owned.
    PipedNetFile(const char* path, FileDesc* file, NetStream* input, NetStream* output);
    ~PipedNetFile();
    PipedNetFile(const PipedNetFile&) = delete;
    PipedNetFile& operator=(const PipedNetFile&) = delete;

    // Sends the whole file (a regular file, from its first byte) on the output stream; the bytes sent.
    long long sendFile();
    // Receives a file from the input stream into the file, written from its current position, and syncs it
    // to disk; the bytes received.
    long long receiveFile();
    // The relays; the bytes passed on.
    long long forwardFileToSocket(NetStream& socket);
    long long forwardFileToPipe(NetStream& socket);

    const string& path() const { return path_; }

private:
    long long forward(NetStream& from, NetStream& to);

    string path_;
    FileDesc* file_;
    NetStream* input_;
    NetStream* output_;
};
