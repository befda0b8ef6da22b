#include "kzrapi/file/QueueRecord.h"

#include <array>

namespace queue_record {

namespace {

constexpr unsigned char kMagic[4] = {'K', 'Z', 'Q', 'R'};

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

void put_u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

uint16_t get_u16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

uint32_t crc32(const unsigned char* data, std::size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

void put_u32(Bytes& out, uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

uint32_t get_u32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

Bytes frame(Kind kind, const std::vector<Chunk>& chunks) {
    Bytes payload;
    for (const Chunk& c : chunks) {
        put_u32(payload, static_cast<uint32_t>(c.tag));
        put_u32(payload, static_cast<uint32_t>(c.bytes.size()));
        payload.insert(payload.end(), c.bytes.begin(), c.bytes.end());
    }
    Bytes out(kMagic, kMagic + 4);
    put_u16(out, kFormatVersion);
    put_u16(out, kind);
    put_u32(out, static_cast<uint32_t>(payload.size()));
    put_u32(out, crc32(payload.data(), payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bool parse(const unsigned char* data, std::size_t size, Kind& kind, std::vector<Chunk>& chunks,
           std::string& why) {
    chunks.clear();
    if (size < kHeaderSize || data[0] != kMagic[0] || data[1] != kMagic[1] || data[2] != kMagic[2] ||
        data[3] != kMagic[3]) {
        why = "not a queue record";
        return false;
    }
    uint16_t version = get_u16(data + 4);
    if (version != kFormatVersion) {
        why = "record format " + std::to_string(version) + " is not known";
        return false;
    }
    kind = static_cast<Kind>(get_u16(data + 6));
    uint32_t length = get_u32(data + 8);
    if (length != size - kHeaderSize) {
        why = "record length " + std::to_string(length) + " does not match its " +
              std::to_string(size - kHeaderSize) + " bytes";
        return false;
    }
    const unsigned char* p = data + kHeaderSize;
    if (crc32(p, length) != get_u32(data + 12)) {
        why = "record checksum does not match";
        return false;
    }
    std::size_t at = 0;
    while (at < length) {
        if (length - at < 8) {
            why = "chunk header cut short";
            return false;
        }
        Chunk c;
        c.tag = static_cast<int32_t>(get_u32(p + at));
        uint32_t n = get_u32(p + at + 4);
        at += 8;
        if (n > length - at) {
            why = "chunk cut short";
            return false;
        }
        c.bytes.assign(p + at, p + at + n);
        at += n;
        chunks.push_back(std::move(c));
    }
    return true;
}

}  // namespace queue_record
