// The fuzzers' input as one XDR record: a last fragment mark, then the bytes, for a decoding MemoryStream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<unsigned char> fuzz_record(const uint8_t* data, size_t size) {
    std::vector<unsigned char> record(4 + size);
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(size);
    record[0] = static_cast<unsigned char>(mark >> 24);
    record[1] = static_cast<unsigned char>(mark >> 16);
    record[2] = static_cast<unsigned char>(mark >> 8);
    record[3] = static_cast<unsigned char>(mark);
    for (size_t i = 0; i < size; ++i) {
        record[4 + i] = data[i];
    }
    return record;
}
