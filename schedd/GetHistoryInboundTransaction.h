// GetHistoryInboundTransaction: GetHistory (49), from the accounting collection command. It hands out the
// job history file (or, kind 1, the reservation history file) whole and empties it once the collector has
// acknowledged the whole file.
//
// Records: (in) the request, with an int kind (0 job history, 1 reservation history) when the peer's
// protocol version is above 89 (older peers always get the job history); (out) an int result: 1 and the
// file (NetFile) follow, -1 the file is empty, -2 there is no such file, -3 the sender is not an
// administrator; after a file, (in) the collector's int acknowledgement: non-zero empties the file.
//
// Only an administrator may fetch (and so empty) a history file: the authenticated sender must be root or
// a user named in KELDA_ADMIN.
#pragma once

#include "kzrapi/net/TransAction.h"

class History;

class GetHistoryInboundTransaction : public InboundTransAction {
public:
    GetHistoryInboundTransaction(NetRecordStream* stream, Machine* peer);
    ~GetHistoryInboundTransaction() override = default;
    // The history whose files it hands out.
    using Component = History;

    void do_command() override;
    int validateFailure() override;

private:
    // Sends one int and ends the record; the route's result.
    int reply(int value);
};
