// XDR record streams: the one wire form of every Kelda program.
//
// A KzStream routes values in the direction of its x_op: 0 (XDR_ENCODE) writes them, 1 (XDR_DECODE) reads
// them into the given variables. Every route returns 1 on success and 0 on failure. Records are framed
// with the ONC RPC record marking of libtirpc's xdrrec streams: endofrecord(1) ends (and sends) the record
// being written, skiprecord() moves a reader to the start of the next record.
//
// Each stream also carries the command word of the transaction being routed (bits 0-23 the transaction
// code, 24-27 the destination daemon kind, 28-31 the source daemon kind) and the protocol version of the
// peer (210, the current version, when none is known), which encoders consult to pick what they write.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>

#include "kzrapi/base/kzstring.h"

class GenericVector;
class Element;

constexpr int KZ_PROTOCOL_VERSION = 210;

class KzStream {
public:
    enum Direction { ENCODE = XDR_ENCODE, DECODE = XDR_DECODE };

    virtual ~KzStream();
    KzStream(const KzStream&) = delete;
    KzStream& operator=(const KzStream&) = delete;

    XDR* xdrs() { return &xdr_; }
    int x_op() const { return static_cast<int>(xdr_.x_op); }
    void encode() { xdr_.x_op = XDR_ENCODE; }
    void decode() { xdr_.x_op = XDR_DECODE; }
    bool encoding() const { return xdr_.x_op == XDR_ENCODE; }
    bool decoding() const { return xdr_.x_op == XDR_DECODE; }

    // The two most frequent items are inline: the XDR long of the stream's own operations, without a call.
    int route(int& v) { return route_word(reinterpret_cast<uint32_t&>(v)); }
    int route(unsigned int& v) { return route_word(reinterpret_cast<uint32_t&>(v)); }
    int route(long& v);  // 64 bits on the wire
    int route(unsigned long& v);
    int route(long long& v);
    int route(unsigned long long& v);
    int route(short& v);
    int route(bool& v);
    int route(float& v);
    int route(double& v);
    int route(string& v);
    // A C string: on decode a malloc'ed buffer is stored (a null pointer is sent as the empty text).
    int route(char*& v);
    // Opaque bytes of a fixed length.
    int route_bytes(void* data, unsigned int length);
    int route(GenericVector& v);
    // One framework Element (its type, then its value); defined by the model module.
    int route(Element* const& e);

    // Longest text a stream accepts (16 MiB); a longer length on the wire is treated as corruption.
    static constexpr unsigned int kMaxTextLength = 16u << 20;

    // The most elements a received list, vector or sequence may hold; more is treated as a corrupt body
    // (a receiver must not build millions of objects because a body says so).
    static constexpr int kMaxListCount = 1 << 20;

    // Objects nested deeper than this inside one another fail their decode: the decoders recurse once per
    // level, and a hostile body must not be able to exhaust the thread's stack. The deepest object the
    // programs send (a job's task instance inside its task, node, step, step list and job) lies well above.
    static constexpr int kMaxDecodeDepth = 100;
    // One level of nesting for the time of a decoder: every decoder that reads an object (or a list of
    // objects) inside another holds one while it reads. ok() is false beyond kMaxDecodeDepth.
    class DecodeLevel {
    public:
        explicit DecodeLevel(KzStream& stream) : stream_(stream) { ++stream_.decode_depth_; }
        ~DecodeLevel() { --stream_.decode_depth_; }
        DecodeLevel(const DecodeLevel&) = delete;
        DecodeLevel& operator=(const DecodeLevel&) = delete;
        bool ok() const { return stream_.decode_depth_ <= kMaxDecodeDepth; }

    private:
        KzStream& stream_;
    };
    int decodeDepth() const { return decode_depth_; }

    virtual int endofrecord(int now);
    virtual int skiprecord();

    // The command word of the transaction being routed.
    unsigned int command() const { return command_; }
    void set_command(unsigned int word) { command_ = word; }
    int transaction_code() const { return static_cast<int>(command_ & 0xffffff); }

    // The peer's protocol version (KZ_PROTOCOL_VERSION when none is known).
    int peer_version() const { return peer_version_; }
    void set_peer_version(int version) { peer_version_ = version; }

    // Settings of the lists routed on this stream. listMode is the mode list encoders send (0 replace,
    // 1 update and add, 2 update only) and list decoders set; locateOverride and ownsOverride, when 0 or
    // 1, replace the flag every list would send (2: each list sends its own). Only the thread routing on
    // the stream touches them.
    int listMode = 1;
    int locateOverride = 2;
    int ownsOverride = 2;

protected:
    KzStream();
    XDR xdr_{};

private:
    // One 32-bit word as an XDR int or unsigned int (the same four bytes on the wire), inline: the stream's
    // own long operations without the call of xdr_int. Decoding never reads v, so a decode target needs no
    // initial value; GCC cannot see that through the direction test, hence the pragma.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    int route_word(uint32_t& v) {
        long w;
        switch (xdr_.x_op) {
            case XDR_ENCODE:
                w = static_cast<long>(static_cast<int32_t>(v));
                return XDR_PUTLONG(&xdr_, &w) ? 1 : 0;
            case XDR_DECODE:
                if (!XDR_GETLONG(&xdr_, &w)) {
                    return 0;
                }
                v = static_cast<uint32_t>(w);
                return 1;
            case XDR_FREE:
                return 1;
        }
        return 0;
    }
#pragma GCC diagnostic pop

    unsigned int command_ = 0;
    int peer_version_ = KZ_PROTOCOL_VERSION;
    int decode_depth_ = 0;
};
