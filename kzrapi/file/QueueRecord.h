// The value of one record of a queue file (kzrapi/file/README.md, "Records"): a fixed header that names
// the record's kind and carries the length and a CRC-32 of the payload, then the payload as a sequence of
// tagged chunks. A value that is cut short, has a wrong magic, format or checksum does not parse, so a torn
// or damaged record is recognised before anything is decoded from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace queue_record {

using Bytes = std::vector<unsigned char>;

// The record kinds.
enum Kind : uint16_t {
    KIND_HEADER = 1,  // the queue's own header: format, queue type, last number handed out
    KIND_JOB = 2,     // a job with its step updates
    KIND_NUMBER = 3,  // a number handed out and not yet used by a stored job
    KIND_OBJECT = 4,  // a named object of the reservation and fair-share queues
};

// The format version written into every record; a record of another version does not parse.
constexpr uint16_t kFormatVersion = 1;
// Size of the fixed header in front of the payload.
constexpr std::size_t kHeaderSize = 16;

// One chunk of a payload: a tag (in a job record -1 for the job, the step number for a step update) and
// its bytes.
struct Chunk {
    int32_t tag = 0;
    Bytes bytes;
};

// The CRC-32 (IEEE 802.3, as zlib computes it) of the bytes.
uint32_t crc32(const unsigned char* data, std::size_t size);

// The record value of a kind with these chunks.
Bytes frame(Kind kind, const std::vector<Chunk>& chunks);

// Parses a record value: true with its kind and chunks, or false with the reason.
bool parse(const unsigned char* data, std::size_t size, Kind& kind, std::vector<Chunk>& chunks,
           std::string& why);

// Big-endian fields inside chunks.
void put_u32(Bytes& out, uint32_t v);
uint32_t get_u32(const unsigned char* p);

}  // namespace queue_record
