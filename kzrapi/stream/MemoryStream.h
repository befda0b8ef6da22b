// An XDR record stream over a byte buffer in memory: libtirpc's xdrrec with callbacks that append to the
// buffer and read it back. The buffer holds the record marks, exactly as they would travel on a socket.
#pragma once

#include <cstddef>
#include <vector>

#include "kzrapi/stream/NetStream.h"

class MemoryStream : public NetStream {
public:
    // An empty buffer, encoding.
    MemoryStream();
    // Decoding these bytes (record marks included), positioned at the first record.
    explicit MemoryStream(std::vector<unsigned char> bytes);
    ~MemoryStream() override;

    // Everything written so far, record marks included (complete after endofrecord(1)).
    const std::vector<unsigned char>& bytes() const { return bytes_; }
    // Switches to decoding what was written, positioned at the first record. A record not yet ended with
    // endofrecord(1) is not part of the bytes.
    void rewind();

    // Ends the record being written (endofrecord(1)) and hands a malloc'ed copy of all bytes written so far,
    // record marks included, to d (which a decoding MemoryStream reads back); 1, or 0 on failure.
    int flush_to(datum* d);
    // Routes e as the body of the record being written, then flush_to(d): one buffered record of one
    // object. 1, or 0 when either fails; d is left as it was on failure, so that no record cut short is
    // kept.
    int route_and_flush(Element* e, datum* d);

    // The bytes of all records with the 4-byte record marks removed (a fragment cut short keeps what is
    // there).
    static std::vector<unsigned char> payload(const std::vector<unsigned char>& bytes);

private:
    static int read_bytes(void* handle, void* buf, int len);
    static int write_bytes(void* handle, void* buf, int len);
    void start_decoding();

    std::vector<unsigned char> bytes_;
    std::size_t read_pos_ = 0;
};
