// The configurator's transactions to a master's configuration service (MasterConfigService): 79 fetches
// the eight raw configuration buffers, 224 deregisters this host. Each runs on one stream connection made
// by the net module (Connection::openStream: the MUNGE handshake) and ends it.
//
// A configuration server is named by its host, optionally followed by ":port"; without a port the
// service's port is 9601 (MASTER_CONFIG_PORT's default).
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/datum.h"
#include "kzrapi/lib/SimpleVector.h"

class ClientStream;

// The number of raw configuration buffers the service sends.
constexpr int KZ_RAW_CONFIG_BUFFERS = 8;
constexpr int KZ_MASTER_CONFIG_PORT = 9601;
constexpr int KZ_RAW_CONFIG_CODE = 79;
constexpr int KZ_DEREGISTER_HOST_CODE = 224;

// Splits a configuration server's name into its host and port.
void splitServerName(const char* server, string& host, int& port);

// Transaction 79. run() fills entries 0 to 7 of the buffer vector from one server. status is 0 when the
// exchange failed (no connection, no answer, a buffer lost: the next server may be asked); an answer
// without buffers (-1, or a count other than 8) leaves it 1 and the buffers empty, so that reading them
// fails. Each failure is logged with the server's name.
class RawConfigOutboundConfiguratorTx {
public:
    explicit RawConfigOutboundConfiguratorTx(SimpleVector<datum>& buffers) : buffers_(buffers) {}
    // Connects to server and runs the exchange; the status.
    int run(const char* server);
    // The exchange itself on a connected stream (for run and the tests).
    void do_command(ClientStream& stream, const char* server);
    int status = 0;

private:
    SimpleVector<datum>& buffers_;
};

// Transaction 224: no body, no reply.
class DeregisterHostTx {
public:
    int run(const char* server);
    void do_command(ClientStream& stream, const char* server);
    int status = 0;
};
