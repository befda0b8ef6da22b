/*
 * Manages the life of the xdrrec stream inside a KzStream and routes counted byte strings over it.
 * A subclass creates the record stream with its own callbacks; from then on endofrecord and
 * skiprecord move between records, and route follows the current XDR direction. A non-null x_ops
 * marks a live record stream, which creation and destruction both rely on.
 */
#include "kzrapi/stream/NetStream.h"

#include <cstdlib>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/XdrOpaque.h"

NetStream::NetStream() = default;

NetStream::~NetStream() {
    destroy_record_stream();
}

void NetStream::create_record_stream(unsigned int send_size, unsigned int receive_size, void* handle,
                                     int (*readit)(void*, void*, int), int (*writeit)(void*, void*, int)) {
    destroy_record_stream();
    // Saved around the creation so that the stream keeps the direction chosen earlier by encode or
    // decode.
    enum xdr_op op = xdr_.x_op;
    xdrrec_create(&xdr_, send_size, receive_size, handle, readit, writeit);
    xdr_.x_op = op;
}

void NetStream::destroy_record_stream() {
    if (xdr_.x_ops != nullptr) {
        xdr_destroy(&xdr_);
        // Clearing the pointers makes a second call do nothing: a subclass destructor may destroy
        // the stream before the base destructor does so again.
        xdr_.x_ops = nullptr;
        xdr_.x_private = nullptr;
    }
}

int NetStream::get_fd() const {
    return -1;
}

void NetStream::post_ready() {}

int NetStream::endofrecord(int now) {
    // With now at 0 the finished record may stay in the send buffer and go out together with later
    // ones.
    int rc = xdrrec_endofrecord(&xdr_, now ? TRUE : FALSE) ? 1 : 0;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    return rc;
}

int NetStream::skiprecord() {
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    return xdrrec_skiprecord(&xdr_) ? 1 : 0;
}

int NetStream::route(datum* d) {
    if (d == nullptr) {
        return 0;
    }
    switch (xdr_.x_op) {
        case XDR_ENCODE: {
            // A negative size would turn into a huge unsigned length in the cast below.
            if (d->dsize < 0 || (d->dsize > 0 && d->dptr == nullptr)) {
                return 0;
            }
            u_int len = static_cast<u_int>(d->dsize);
            if (!xdr_u_int(&xdr_, &len)) {
                return 0;
            }
            return kz_xdr_opaque(&xdr_, d->dptr, len) ? 1 : 0;
        }
        case XDR_DECODE: {
            u_int len = 0;
            if (!xdr_u_int(&xdr_, &len) || len > kMaxDatumLength) {
                return 0;
            }
            // The buffer grows as the bytes arrive, so a corrupt length costs no more memory than the bytes
            // that really follow it.
            char* buf = nullptr;
            u_int have = 0;
            u_int capacity = 0;
            while (have < len) {
                u_int want = len - have;
                // Reached with the buffer full, as each pass fills it. For a length of 200000 the
                // capacity goes 65536, 131072, 200000; the doubling cannot overflow because len is
                // at most kMaxDatumLength.
                if (capacity < len) {
                    u_int grown = capacity == 0 ? 65536u : capacity * 2;
                    capacity = grown < len ? grown : len;
                    char* bigger = static_cast<char*>(std::realloc(buf, capacity));
                    if (bigger == nullptr) {
                        std::free(buf);
                        return 0;
                    }
                    buf = bigger;
                }
                if (want > capacity - have) {
                    want = capacity - have;
                }
                if (!XDR_GETBYTES(&xdr_, buf + have, want)) {
                    std::free(buf);
                    return 0;
                }
                have += want;
            }
            // A length of 5 gives 3 bytes of padding; for a length of 8 the outer mask turns 4
            // into 0. The padding must be consumed, or the next item would be read from the wrong
            // place.
            u_int pad = (4 - (len & 3)) & 3;
            if (pad != 0) {
                char skip[4];
                if (!XDR_GETBYTES(&xdr_, skip, pad)) {
                    std::free(buf);
                    return 0;
                }
            }
            // The datum is changed only once everything has arrived, so a failed decode leaves it
            // as it was. A buffer it already held is not freed here; the caller must release that
            // first.
            d->dptr = buf;
            d->dsize = static_cast<int>(len);
            return 1;
        }
        case XDR_FREE:
            std::free(d->dptr);
            d->dptr = nullptr;
            d->dsize = 0;
            return 1;
    }
    return 0;
}
