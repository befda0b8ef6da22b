/*
 * Runs one request per connection against a configuration server. In both transactions run clears
 * status, lets begin connect and send the route word, hands the stream to do_command and closes
 * through endConnection, whatever do_command's outcome. do_command only sets status and never
 * deletes the stream. Received buffers go straight into the vector the caller supplied, which must
 * outlive the transaction object.
 */
#include "configurator/ConfigServerTx.h"

#include <cstdlib>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"

namespace {

const char* kRawFn = "virtual void RawConfigOutboundConfiguratorTx::do_command()";
const char* kDeregFn = "virtual void DeregisterHostTx::do_command()";

// Opens the connection and writes the route word of code: the stream, or null (logged).
ClientStream* begin(const char* server, int code, const char* fn) {
    string host;
    int port = KZ_MASTER_CONFIG_PORT;
    splitServerName(server, host, port);
    string reason;
    ClientStream* stream = Connection::openStream(host.data(), port, nullptr, &reason);
    if (stream == nullptr) {
        dprintfx(D_ALWAYS, "%s: Cannot connect to the configuration service on %s: %s\n", fn, server,
                 reason.data());
        return nullptr;
    }
    unsigned int word = kz_route_word(Connection::localKind(), KIND_MASTER, code);
    // The stream must be in encode mode before the route word is written. The word is not yet
    // followed by an end of record; do_command sends that.
    stream->encode();
    stream->set_command(word);
    if (!stream->route(word)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", fn, server);
        // begin owns the stream until it returns it, so a failed write must delete it here. After
        // a successful return, endConnection deletes it.
        delete stream;
        return nullptr;
    }
    return stream;
}

void endConnection(ClientStream* stream) {
    // End of transmission, so that the service closes its side at once.
    unsigned int eot = kz_route_word(Connection::localKind(), KIND_MASTER, 0);
    // do_command may have left the stream in decode mode, so it is switched back before writing. A
    // stream that has already failed gets no farewell but is still deleted.
    stream->encode();
    if (!stream->failed() && stream->route(eot)) {
        stream->endofrecord(1);
    }
    delete stream;
}

}  // namespace

void splitServerName(const char* server, string& host, int& port) {
    port = KZ_MASTER_CONFIG_PORT;
    // The last colon counts, and only if nothing but digits follows: "cfg1:9700" gives "cfg1" and
    // 9700. "cfg1:" and "cfg1:x" stay whole as host names with the default port, and null gives an
    // empty host.
    const char* colon = server != nullptr ? std::strrchr(server, ':') : nullptr;
    if (colon != nullptr && colon[1] != '\0' &&
        std::strspn(colon + 1, "0123456789") == std::strlen(colon + 1)) {
        host = string(server, static_cast<int>(colon - server));
        port = std::atoi(colon + 1);
    } else {
        host = string(server != nullptr ? server : "");
    }
}

int RawConfigOutboundConfiguratorTx::run(const char* server) {
    status = 0;
    ClientStream* stream = begin(server, KZ_RAW_CONFIG_CODE, kRawFn);
    if (stream == nullptr) {
        return 0;
    }
    do_command(*stream, server);
    endConnection(stream);
    return status;
}

void RawConfigOutboundConfiguratorTx::do_command(ClientStream& stream, const char* server) {
    status = stream.endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", kRawFn, server);
        return;
    }
    dprintfx(D_CONFIG, "%s: ConfigStats transaction sent.\n", kRawFn);
    // The request is complete, so the stream turns to reading. skiprecord has to come first to
    // reach the reply's record; the && skips the read if that fails.
    stream.decode();
    int ack = -1;
    status = stream.skiprecord() && stream.route(ack);
    if (!status) {
        dprintfx(D_ALWAYS, "%s Error receiving acknowledgement from %s.\n", kRawFn, server);
        return;
    }
    dprintfx(D_CONFIG, "%s: ConfigStats acknowledgement, %d, received.\n", kRawFn, ack);
    if (ack == -1) {
        // The exchange itself worked: no other server is asked, and the empty buffers fail the reading.
        dprintfx(D_ALWAYS, "%s Keldane on %s is not configured to use a database.\n", kRawFn, server);
        return;
    }
    if (ack == -2) {
        dprintfx(D_ALWAYS, "%s The master daemon on %s was unable to provide configuration statistics.\n",
                 kRawFn, server);
        status = 0;
        return;
    }
    // Any other nonzero answer also ends the exchange with status 1, and no buffer has been
    // touched.
    if (ack != 0) {
        return;
    }
    int count = 0;
    status = stream.route(count);
    if (!status) {
        dprintfx(D_ALWAYS, "%s: Error receiving buffer_count from %s.\n", kRawFn, server);
        return;
    }
    dprintfx(D_CONFIG, "%s Receiving count of raw buffers = %d from %s.\n", kRawFn, count, server);
    // Checked before anything is read, since the loop below expects exactly that many buffers and
    // indexes the vector by it.
    if (count != KZ_RAW_CONFIG_BUFFERS) {
        dprintfx(D_ALWAYS, "%s: Received buffer cnt %d from %s, expected is %d %s.\n", kRawFn, count, server,
                 KZ_RAW_CONFIG_BUFFERS, "buffers");
        return;
    }
    if (buffers_.size() != KZ_RAW_CONFIG_BUFFERS) {
        buffers_.resize(KZ_RAW_CONFIG_BUFFERS);
    }
    for (int i = 0; i < KZ_RAW_CONFIG_BUFFERS; ++i) {
        // Releases what an earlier exchange left in this entry. The pointer is cleared before the
        // read, so that a failure leaves no pointer to freed memory behind. If buffer 3 is lost,
        // entries 0 to 2 keep their new contents while status is 0.
        std::free(buffers_[i].dptr);
        buffers_[i].dptr = nullptr;
        buffers_[i].dsize = 0;
        status = stream.route(&buffers_[i]);
        if (!status) {
            dprintfx(D_ALWAYS, "%s: Error receiving raw buffer from %s.\n", kRawFn, server);
            return;
        }
        dprintfx(D_CONFIG, "%s: Received raw buffer from %s.\n", kRawFn, server);
    }
}

// As no reply is read, status 1 means only that the request was sent, not that the host has been
// deregistered.
int DeregisterHostTx::run(const char* server) {
    status = 0;
    ClientStream* stream = begin(server, KZ_DEREGISTER_HOST_CODE, kDeregFn);
    if (stream == nullptr) {
        return 0;
    }
    do_command(*stream, server);
    endConnection(stream);
    return status;
}

void DeregisterHostTx::do_command(ClientStream& stream, const char* server) {
    status = stream.endofrecord(1);
    if (status) {
        dprintfx(D_CONFIG, "%s: DeregisterHostTx transaction sent to %s.\n", kDeregFn, server);
    } else {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", kDeregFn, server);
    }
}
