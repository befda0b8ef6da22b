#include "kzrapi/stream/KzStream.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "kzrapi/stream/GenericVector.h"
#include "kzrapi/stream/XdrOpaque.h"

KzStream::KzStream() = default;

KzStream::~KzStream() = default;

int KzStream::route(long& v) {
    int64_t w = v;
    if (!xdr_int64_t(&xdr_, &w)) {
        return 0;
    }
    v = static_cast<long>(w);
    return 1;
}
int KzStream::route(unsigned long& v) {
    uint64_t w = v;
    if (!xdr_uint64_t(&xdr_, &w)) {
        return 0;
    }
    v = static_cast<unsigned long>(w);
    return 1;
}
int KzStream::route(long long& v) {
    int64_t w = v;
    if (!xdr_int64_t(&xdr_, &w)) {
        return 0;
    }
    v = w;
    return 1;
}
int KzStream::route(unsigned long long& v) {
    uint64_t w = v;
    if (!xdr_uint64_t(&xdr_, &w)) {
        return 0;
    }
    v = w;
    return 1;
}
int KzStream::route(short& v) {
    return xdr_short(&xdr_, &v) ? 1 : 0;
}
int KzStream::route(bool& v) {
    bool_t w = v ? TRUE : FALSE;
    if (!xdr_bool(&xdr_, &w)) {
        return 0;
    }
    v = w != FALSE;
    return 1;
}
int KzStream::route(float& v) {
    return xdr_float(&xdr_, &v) ? 1 : 0;
}
int KzStream::route(double& v) {
    return xdr_double(&xdr_, &v) ? 1 : 0;
}

int KzStream::route(string& v) {
    if (encoding()) {
        u_int len = static_cast<u_int>(v.length());
        // The receiver would refuse it: fail here, where the fault is.
        if (len > kMaxTextLength) {
            return 0;
        }
        u_int padded = (len + 3) & ~3u;
        // Fast path: length, text and padding straight into the stream's buffer when they fit there.
        if (auto* out = reinterpret_cast<char*>(XDR_INLINE(&xdr_, static_cast<int>(4 + padded)))) {
            uint32_t word = htonl(len);
            std::memcpy(out, &word, 4);
            std::memcpy(out + 4, v.data(), len);
            std::memset(out + 4 + len, 0, padded - len);
            return 1;
        }
        if (!xdr_u_int(&xdr_, &len)) {
            return 0;
        }
        return kz_xdr_opaque(&xdr_, const_cast<char*>(v.data()), len) ? 1 : 0;
    }
    if (decoding()) {
        u_int len = 0;
        if (!xdr_u_int(&xdr_, &len)) {
            return 0;
        }
        // A text longer than a record could ever hold is a corrupt length, not a reason to allocate.
        if (len > kMaxTextLength) {
            return 0;
        }
        u_int padded = (len + 3) & ~3u;
        // Fast path: the text and its padding lie whole in the stream's buffer.
        if (padded != 0) {
            if (auto* in = reinterpret_cast<const char*>(XDR_INLINE(&xdr_, static_cast<int>(padded)))) {
                v = string(in, static_cast<int>(len));
                return 1;
            }
        }
        // Otherwise the text is read in pieces; it grows with the bytes that really arrive, so a corrupt
        // length in a short record costs no more than the record holds.
        string text;
        text.reserve(static_cast<int>(len < 4096 ? len : 4096));
        char chunk[4096];
        u_int left = len;
        while (left > 0) {
            u_int n = left < sizeof chunk ? left : static_cast<u_int>(sizeof chunk);
            if (!XDR_GETBYTES(&xdr_, chunk, n)) {
                return 0;
            }
            text += string(chunk, static_cast<int>(n));
            left -= n;
        }
        if (padded != len) {
            char pad[4];
            if (!XDR_GETBYTES(&xdr_, pad, padded - len)) {
                return 0;
            }
        }
        v = std::move(text);
        return 1;
    }
    return 0;
}

int KzStream::route(char*& v) {
    if (encoding()) {
        string text(v);
        return route(text);
    }
    if (decoding()) {
        string text;
        if (!route(text)) {
            return 0;
        }
        char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(text.length()) + 1));
        if (copy == nullptr) {
            return 0;
        }
        std::memcpy(copy, text.data(), static_cast<size_t>(text.length()) + 1);
        v = copy;
        return 1;
    }
    return 0;
}

int KzStream::route_bytes(void* data, unsigned int length) {
    return kz_xdr_opaque(&xdr_, static_cast<char*>(data), length) ? 1 : 0;
}

int KzStream::route(GenericVector& v) {
    return v.route(*this);
}

int KzStream::endofrecord(int now) {
    return xdrrec_endofrecord(&xdr_, now ? TRUE : FALSE) ? 1 : 0;
}

int KzStream::skiprecord() {
    return xdrrec_skiprecord(&xdr_) ? 1 : 0;
}
