/*
 * Keeps the record stream's wire form in memory: encoded values reach the end of bytes_ through
 * write_bytes, and decoding takes them from read_pos_ through read_bytes. Turning to reading goes
 * through start_decoding, so a record must be ended first or its buffered part is lost.
 */
#include "kzrapi/stream/MemoryStream.h"

#include <cstdlib>
#include <cstring>

MemoryStream::MemoryStream() {
    encode();
    create_record_stream(kBufferSize, kBufferSize, this, read_bytes, write_bytes);
}

MemoryStream::MemoryStream(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {
    start_decoding();
}

MemoryStream::~MemoryStream() = default;

void MemoryStream::rewind() {
    start_decoding();
}

void MemoryStream::start_decoding() {
    read_pos_ = 0;
    // A fresh record stream drops whatever the old one had buffered in either direction.
    create_record_stream(kBufferSize, kBufferSize, this, read_bytes, write_bytes);
    decode();
    // A record stream can decode only after it has been moved to the start of a record.
    xdrrec_skiprecord(&xdr_);
}

int MemoryStream::flush_to(datum* d) {
    // The order matters: endofrecord pushes the buffered rest into bytes_, and only then is the
    // size final. On failure d is left untouched.
    if (d == nullptr || !encoding() || !endofrecord(1) || bytes_.size() > NetStream::kMaxDatumLength) {
        return 0;
    }
    char* copy = nullptr;
    if (!bytes_.empty()) {
        copy = static_cast<char*>(std::malloc(bytes_.size()));
        if (copy == nullptr) {
            return 0;
        }
        std::memcpy(copy, bytes_.data(), bytes_.size());
    }
    // The caller receives its own malloc'ed copy, so later changes to bytes_ do not affect it.
    d->dptr = copy;
    d->dsize = static_cast<int>(bytes_.size());
    return 1;
}

int MemoryStream::route_and_flush(Element* e, datum* d) {
    return route(e) && flush_to(d);
}

int MemoryStream::read_bytes(void* handle, void* buf, int len) {
    auto* self = static_cast<MemoryStream*>(handle);
    std::size_t left = self->bytes_.size() - self->read_pos_;
    if (left == 0 || len <= 0) {
        // The end of the buffer is the end of the stream: the record stream must fail, not wait for more.
        return -1;
    }
    // A short count is normal: asked for 4000 bytes with 10 left, it gives 10, and the next call
    // fails.
    std::size_t n = static_cast<std::size_t>(len) < left ? static_cast<std::size_t>(len) : left;
    std::memcpy(buf, self->bytes_.data() + self->read_pos_, n);
    self->read_pos_ += n;
    return static_cast<int>(n);
}

int MemoryStream::write_bytes(void* handle, void* buf, int len) {
    auto* self = static_cast<MemoryStream*>(handle);
    if (len < 0) {
        return -1;
    }
    const auto* p = static_cast<const unsigned char*>(buf);
    self->bytes_.insert(self->bytes_.end(), p, p + len);
    return len;
}

std::vector<unsigned char> MemoryStream::payload(const std::vector<unsigned char>& bytes) {
    std::vector<unsigned char> out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (bytes.size() - pos >= 4) {
        const unsigned char* h = bytes.data() + pos;
        // Each fragment starts with a four-byte big-endian mark whose top bit flags the last
        // fragment and is masked off: 80 00 00 08 means 8 bytes.
        std::size_t length = (static_cast<std::size_t>(h[0] & 0x7f) << 24) |
                             (static_cast<std::size_t>(h[1]) << 16) | (static_cast<std::size_t>(h[2]) << 8) |
                             h[3];
        pos += 4;
        // A fragment cut short yields what is there: a length of 8 with 5 bytes left takes 5.
        std::size_t take = length < bytes.size() - pos ? length : bytes.size() - pos;
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                   bytes.begin() + static_cast<std::ptrdiff_t>(pos + take));
        pos += take;
    }
    return out;
}
