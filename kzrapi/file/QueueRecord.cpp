/*
 * Packs tagged chunks into one checksummed byte record and takes such a record apart again. frame
 * puts a 16-byte header (magic, version, kind, payload length, payload CRC-32) before the chunks,
 * and parse checks that header before it walks them. Numbers are stored high byte first, so the
 * bytes do not depend on the host's order.
 */
#include "kzrapi/file/QueueRecord.h"

#include <array>

namespace queue_record {

namespace {

constexpr unsigned char kMagic[4] = {'K', 'Z', 'Q', 'R'};

// Eight tables of the reflected CRC-32 (polynomial 0xEDB88320): table 0 is the byte-wise one, table k
// the CRC of a byte followed by k zero bytes, so that eight bytes are folded in per step (the restore
// checks every record it reads, and a byte at a time was the larger part of reading a big queue).
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        t[0][i] = c;
    }
    // Each entry carries the previous table's entry over one more zero byte, so k must run
    // upwards.
    for (uint32_t i = 0; i < 256; ++i) {
        for (int k = 1; k < 8; ++k) {
            t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
        }
    }
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 8> kCrc = make_crc_tables();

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
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const unsigned char* p = data + i;
        // The running CRC is folded into the first four bytes, assembled low byte first as the
        // reflected form needs. p[0] has seven bytes after it and uses table 7; p[7] has none and
        // uses table 0.
        uint32_t lo = c ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
        c = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
            kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    }
    // Takes the remaining size % 8 bytes: of 20, the loop above takes 16 and this one 4. Empty
    // data gives 0.
    for (; i < size; ++i) {
        c = kCrc[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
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

// The payload is built first because the header holds its length and checksum. One chunk of 3
// bytes makes a payload of 4 + 4 + 3 = 11 and a record of 27.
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

// On false, kind and chunks may already be partly filled, so they count only after true. An empty
// payload is valid and gives no chunks.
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
    // This must come before the checksum, which reads length bytes. The subtraction cannot wrap,
    // as size was checked above.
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
        // Comparing with the bytes left avoids a sum that could wrap. In an 11-byte payload, at is
        // 8 after the first chunk header, so an n of 4 is refused.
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
