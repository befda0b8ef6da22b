// A KzStream that is an XDR record stream (libtirpc xdrrec) over a transport.
//
// The transport is a descriptor (NetRecordStream: a socket, a pipe or a file) or a buffer in memory
// (MemoryStream); subclasses create the record stream with their read and write callbacks. A record is ended
// with endofrecord(1), which also sends it; a decoding stream reads the next record after skiprecord().
#pragma once

#include "kzrapi/stream/KzStream.h"
#include "kzrapi/stream/datum.h"

class NetStream : public KzStream {
public:
    ~NetStream() override;

    using KzStream::route;
    // A counted byte string as XDR variable-length opaque data (length, bytes, padding to 4). Decoding
    // stores a malloc'ed buffer in d->dptr (null for a length of 0); with the XDR_FREE direction the buffer
    // is freed and the datum emptied.
    int route(datum* d);

    // Longest counted byte string accepted from the wire (256 MiB).
    static constexpr unsigned int kMaxDatumLength = 256u << 20;

    // The descriptor of the transport, -1 when there is none.
    virtual int get_fd() const;
    virtual void post_ready();

    // Ends the record (and sends it when now is non-zero); traced "%s, fd = %d.\n" under debug flag 0x40.
    int endofrecord(int now) override;
    // Moves a decoding stream to the start of the next record; traced like endofrecord.
    int skiprecord() override;

    // Bytes of the send and receive buffers of the record streams that the framework creates.
    static constexpr unsigned int kBufferSize = 4096;

    // Debug category of the record traces.
    static constexpr unsigned long long D_STREAM = 0x40;

protected:
    NetStream();
    // Creates the record stream over the transport; handle is passed to the callbacks as their first
    // argument.
    void create_record_stream(unsigned int send_size, unsigned int receive_size, void* handle,
                              int (*readit)(void*, void*, int), int (*writeit)(void*, void*, int));
    // Destroys the record stream (its buffers); nothing pending is sent.
    void destroy_record_stream();
    bool has_record_stream() const { return xdr_.x_ops != nullptr; }
};
