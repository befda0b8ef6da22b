/*
 * Records where a configuration came from, hashes the files involved and tells whether two such
 * records differ. add_file and isMasterFileChanged both go through file_hash, which reads the file
 * and passes its text to bytes_hash. For transport, encode routes seven consecutive item numbers,
 * and fetch and do_insert map the same numbers to fields, so the three must change together.
 */
#include "kzrapi/config/KzConfigStats.h"

#include <cstdio>
#include <cstdlib>

#include "kzrapi/base/Clock.h"
#include "kzrapi/config/ConfigFile.h"
#include "kzrapi/stream/KzStream.h"

KzConfigStats::KzConfigStats() : files(0, 5), file_hashes(0, 5), taken(kz_time()) {}

KzConfigStats::~KzConfigStats() = default;

// Each byte is XORed in before the multiplication, so the order of bytes matters. Zero length
// skips the loop and returns the start value, which differs from file_hash's 0 for an unreadable
// file.
unsigned long long KzConfigStats::bytes_hash(const void* data, unsigned long long length) {
    unsigned long long h = 1469598103934665603ULL;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (unsigned long long i = 0; i < length; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

unsigned long long KzConfigStats::file_hash(const char* path) {
    std::string text;
    std::string why;
    if (path == nullptr || !kz_read_config_file(path, KZ_CONFIG_FILE_LIMIT, text, why)) {
        return 0;
    }
    return bytes_hash(text.data(), text.size());
}

// Pads to 16 digits, so 255 becomes 00000000000000ff; the 24-byte buffer leaves room for the
// ending zero.
static string hex(unsigned long long v) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", v);
    return string(text);
}

// One insert into each list keeps them parallel: differs reads both with the same index. An
// unreadable file is still recorded, with sixteen zeros as its hash.
void KzConfigStats::add_file(const string& path) {
    files.insert(path);
    file_hashes.insert(hex(file_hash(path.data())));
}

int KzConfigStats::isMasterFileChanged() const {
    return file_hash(master_path.data()) != master_hash ? 1 : 0;
}

// The time taken is left out, so records of the same state made at different times are equal.
// Files are compared by position.
int KzConfigStats::differs(const KzConfigStats& other) const {
    if (source_flags != other.source_flags || master_path != other.master_path ||
        master_hash != other.master_hash || generation != other.generation ||
        files.size() != other.files.size()) {
        return 1;
    }
    for (int i = 0; i < files.size(); ++i) {
        if (files[i] != other.files[i] || file_hashes[i] != other.file_hashes[i]) {
            return 1;
        }
    }
    return 0;
}

int KzConfigStats::encode(KzStream& stream) {
    for (int i = 0; i < 7; ++i) {
        if (!route_variable(stream, KZ_CFG_STATS_FIRST + i)) {
            return 0;
        }
    }
    return 1;
}

Element* KzConfigStats::fetch(KZ_Specification specification) {
    switch (specification - KZ_CFG_STATS_FIRST) {
        case 0:
            return Element::allocate_int(source_flags);
        case 1:
            return Element::allocate_string(master_path);
        case 2:
            // The hash travels as a signed number and do_insert casts it back, which keeps all 64
            // bits: a hash with every bit set travels as -1.
            return Element::allocate_int64(static_cast<long long>(master_hash));
        case 3:
            return Element::allocate_array(files);
        case 4:
            return Element::allocate_array(file_hashes);
        case 5:
            return Element::allocate_int64(taken);
        case 6:
            return Element::allocate_int64(generation);
        default:
            return nullptr;
    }
}

int KzConfigStats::do_insert(KZ_Specification specification, Element* value) {
    if (value == nullptr) {
        return 0;
    }
    long long v = 0;
    switch (specification - KZ_CFG_STATS_FIRST) {
        case 0:
            return value->type() == KZ_INTEGER && value->to_int(source_flags);
        case 1:
            if (value->type() != KZ_STRING) {
                return 0;
            }
            value->to_string(master_path);
            return 1;
        case 2:
            if (!value->to_int64(v)) {
                return 0;
            }
            master_hash = static_cast<unsigned long long>(v);
            return 1;
        case 3:
            return value->type() == KZ_ARRAY && value->to_vector(files);
        case 4:
            return value->type() == KZ_ARRAY && value->to_vector(file_hashes);
        case 5:
            return value->to_int64(taken);
        case 6:
            return value->to_int64(generation);
        // An unknown item is accepted and ignored.
        default:
            return 1;
    }
}
